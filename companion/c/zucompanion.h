/* SPDX-License-Identifier: MIT */
/*
 * The companion's side of a ZuSocket connection, in C99 for POSIX, with no
 * dependency beyond libc. Copy zucompanion.h and zucompanion.c into a program,
 * or link the installed library (pkg-config ZuCompanion).
 *
 * The host's library writes UTF-8 lines ending in "\n"; the companion answers
 * with frames "FCS<length>#<payload>" whose length counts the bytes of the
 * whole frame. A connection opens with "SYN" / "SYN-ACK" / "ACK", answered
 * here. How the companion was started chooses its role:
 *
 *   ZUC_LISTEN   it listens, the host's ZuSocketClient connects; every line is
 *                a request "IIII#TEXT" and the answer repeats "IIII#";
 *   ZUC_CONNECT  it connects to the host's ZuSocketServer; lines and answers
 *                carry no envelope.
 *
 * Whole use, answering every request with the text it brought:
 *
 *     static int answer(void *user, const zuc_request *request, zuc_buf *out)
 *     {
 *         (void)user;
 *         return zuc_buf_append(out, request->text, request->len);
 *     }
 *
 *     int main(void)
 *     {
 *         zuc_endpoint endpoint;
 *         zuc_options options;
 *         if (zuc_endpoint_from_env(&endpoint) != 0)
 *             return 2;
 *         zuc_options_init(&options);
 *         options.handler = answer;
 *         return zuc_run(&endpoint, &options) == 0 ? 0 : 1;
 *     }
 *
 * Functions return 0 (or a count) on success and a negative ZUC_ERR_* code on
 * failure; zuc_strerror() names it, and after ZUC_ERR_SYSTEM errno tells the
 * cause. Nothing here keeps global state: separate companions may run in
 * separate threads, each object used by one thread at a time.
 */
#ifndef ZUCOMPANION_H
#define ZUCOMPANION_H

#include <signal.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Failures; every one is negative. */
#define ZUC_ERR_SYSTEM (-1)        /* a system call failed; errno tells why */
#define ZUC_ERR_NOMEM (-2)         /* out of memory */
#define ZUC_ERR_LINE_TOO_LONG (-3) /* a line exceeded the reader's maximum */
#define ZUC_ERR_USAGE (-4)         /* a bad argument or environment value */
#define ZUC_ERR_NO_ENDPOINT (-5)   /* neither ZUSOCKET_PORT nor ZUSOCKET_SOCKET is set */
#define ZUC_ERR_PATH_TOO_LONG (-6) /* a local socket path does not fit sockaddr_un */
#define ZUC_ERR_IN_USE (-7)        /* the port or local socket is served by another process */
#define ZUC_ERR_CLOSED (-8)        /* the peer closed the connection */
#define ZUC_ERR_TIMEOUT (-9)       /* connecting or writing took longer than allowed */
#define ZUC_ERR_PEER (-10) /* the listener reached belongs to another user, or to nobody known */

/* A handler's return values besides 0 (send the answer). */
#define ZUC_NO_ANSWER 1 /* send nothing for this line */
#define ZUC_STOP 2      /* send nothing and end zuc_run() */

/* A line longer than this (without its "\n") ends its connection by default. */
#define ZUC_DEFAULT_MAX_LINE ((size_t)64 * 1024 * 1024)

/* A connection accepted that has not completed a line this long after it
 * came is dropped by default; the host's library writes "SYN" at once. */
#define ZUC_DEFAULT_HANDSHAKE_TIMEOUT_MS 30000

/* The longest frame header "FCS<digits>#" zuc_frame_header() writes. */
#define ZUC_FRAME_HEADER_MAX 32

/* A growable byte buffer; zero-initialise it or use zuc_buf_init(). */
typedef struct zuc_buf {
    char *data; /* NUL-terminated after every successful append; NULL when empty */
    size_t len; /* bytes held, the terminator not counted */
    size_t cap; /* bytes allocated */
} zuc_buf;

/* Makes b empty without freeing anything. */
void zuc_buf_init(zuc_buf *b);
/* Frees b's memory and makes it empty. */
void zuc_buf_free(zuc_buf *b);
/* Appends n bytes; returns 0, or ZUC_ERR_NOMEM leaving b as it was. */
int zuc_buf_append(zuc_buf *b, const void *data, size_t n);
/* Appends a NUL-terminated string; returns 0 or ZUC_ERR_NOMEM. */
int zuc_buf_append_str(zuc_buf *b, const char *s);
/* Appends text as a JSON string with quotes, escaping '"', '\\' and control
 * characters; other bytes (UTF-8 included) are copied. Returns 0 or ZUC_ERR_NOMEM. */
int zuc_buf_append_json_string(zuc_buf *b, const char *text, size_t n);

/* Cuts a byte stream into lines at "\n", whatever the reads' boundaries. It
 * holds at most max_line + 1 bytes: only the line not yet complete. */
typedef struct zuc_line_reader {
    char *buf;
    size_t len;
    size_t cap;
    size_t max_line;
    int failed; /* ZUC_ERR_LINE_TOO_LONG or ZUC_ERR_NOMEM once a push has failed */
} zuc_line_reader;

/* Called once per complete line with its bytes, without the "\n", followed by
 * a NUL (the line itself may hold NUL bytes, so len is the length). Nonzero
 * stops zuc_line_reader_push(), which then returns that value. */
typedef int (*zuc_line_fn)(void *user, const char *line, size_t len);

/* Makes an empty reader; max_line 0 means ZUC_DEFAULT_MAX_LINE. */
void zuc_line_reader_init(zuc_line_reader *r, size_t max_line);
/* Frees the reader's memory. */
void zuc_line_reader_free(zuc_line_reader *r);
/* Feeds n bytes and calls fn for every line they complete. Returns 0; fn's
 * nonzero value; or ZUC_ERR_LINE_TOO_LONG as soon as a line exceeds the
 * maximum, ZUC_ERR_NOMEM when memory runs out. After such a failure the
 * reader stays failed and every later push returns the same code. */
int zuc_line_reader_push(zuc_line_reader *r, const void *data, size_t n, zuc_line_fn fn,
                         void *user);

/* Writes the header "FCS<length>#" of a frame carrying payload_len bytes into
 * out (at least ZUC_FRAME_HEADER_MAX bytes, NUL-terminated) and returns the
 * header's length; the length field counts the header and the payload. */
size_t zuc_frame_header(char *out, size_t payload_len);
/* The whole frame's length for a payload of payload_len bytes. */
size_t zuc_frame_length(size_t payload_len);

/* Splits a request line "IIII#TEXT": sets *body and *body_len to TEXT and
 * returns 1 when the line has four characters and "#" before it, else 0. The
 * id is the line's first four bytes, to be copied back as they are. */
int zuc_split_envelope(const char *line, size_t len, const char **body, size_t *body_len);

typedef enum zuc_role {
    ZUC_LISTEN = 0, /* request role: listen for a ZuSocketClient */
    ZUC_CONNECT = 1 /* server role: connect to a ZuSocketServer */
} zuc_role;

/* Where to listen or connect: TCP on 127.0.0.1:port when path is empty, else
 * the local socket at path. */
typedef struct zuc_endpoint {
    zuc_role role;
    unsigned short port;
    char path[108];
} zuc_endpoint;

/* A TCP endpoint on 127.0.0.1. */
void zuc_endpoint_tcp(zuc_endpoint *e, zuc_role role, unsigned short port);
/* A local socket endpoint: a name without "/" lives in $XDG_RUNTIME_DIR when
 * that is set, else in $TMPDIR or /tmp; a name with "/" is a path used as
 * given. Returns 0, ZUC_ERR_USAGE for an empty name or ZUC_ERR_PATH_TOO_LONG. */
int zuc_endpoint_local(zuc_endpoint *e, zuc_role role, const char *name);
/* Reads the start convention: ZUSOCKET_PORT or ZUSOCKET_SOCKET, and
 * ZUSOCKET_ROLE ("listen", "connect" or unset). Unset, port 0 and a socket
 * mean listen and a nonzero port means connect. Returns 0,
 * ZUC_ERR_NO_ENDPOINT when neither variable is set, or ZUC_ERR_USAGE (or
 * ZUC_ERR_PATH_TOO_LONG) for a value that cannot be used. */
int zuc_endpoint_from_env(zuc_endpoint *e);

/* One connection; opaque. */
typedef struct zuc_conn zuc_conn;

/* A line the handler answers. */
typedef struct zuc_request {
    const char *text; /* the host's text (request role: after "IIII#"), NUL-terminated */
    size_t len;       /* its length in bytes */
    const char *id;   /* request role: the four id characters (not terminated); else NULL */
    zuc_role role;
    zuc_conn *conn; /* for zuc_send() */
} zuc_request;

/* Called once per line that is neither "SYN" nor "ACK". Append the answer's
 * body to out (it arrives empty; the id is added for you) and return 0 to send
 * it as one frame, ZUC_NO_ANSWER, ZUC_STOP, or a negative value to close this
 * connection. A request-role answer body is "raw:" text or a JSON object or
 * array. */
typedef int (*zuc_handler_fn)(void *user, const zuc_request *request, zuc_buf *out);

/* Called once when zuc_run() listens, with the endpoint it bound (the port
 * filled in for port 0). */
typedef void (*zuc_ready_fn)(void *user, const zuc_endpoint *bound);

typedef struct zuc_options {
    zuc_handler_fn handler;      /* required */
    void *user;                  /* passed to handler and ready */
    zuc_ready_fn ready;          /* NULL: print {"listening":P} or {"listening":"PATH"} */
    size_t max_line;             /* 0: ZUC_DEFAULT_MAX_LINE */
    int max_connections;         /* listening: served at once (see zuc_run); 0: no bound */
    int connect_timeout_ms;      /* connecting: how long to retry; 0: 10000 */
    int write_timeout_ms;        /* a peer that takes no byte for this long is dropped; 0: 30000 */
    int verbose;                 /* print every line received on standard error */
    volatile sig_atomic_t *stop; /* optional: zuc_run() returns soon after *stop turns nonzero */
    /* Listening: a connection that completes no line within this many ms of
     * being accepted is dropped; 0: ZUC_DEFAULT_HANDSHAKE_TIMEOUT_MS,
     * negative: never. */
    int handshake_timeout_ms;
    /* Listening: after its first line, a connection that completes no line
     * for this many ms is dropped; 0: never (a host may stay quiet for hours). */
    int idle_timeout_ms;
    /* Nonzero: serve, and connect to, peers of every local user. 0: only
     * peers owned by this process's effective uid; one whose owner cannot be
     * learned (another platform, a kernel that refuses to tell) is refused. */
    int any_local_user;
    /* Listening: end zuc_run() (returning 0) once a connection has been
     * admitted and none is open any more, the host that started this process
     * having closed its end. 0: only when the endpoint is the one
     * zuc_endpoint_from_env() reads and ZUSOCKET_ROLE=listen is set, the
     * start convention of a host that connects once; positive: always;
     * negative: never (serve until stopped). */
    int end_with_host;
} zuc_options;

/* Fills in the defaults (all zero). */
void zuc_options_init(zuc_options *o);

/* Sends one frame with payload on conn at any time (server role: a message
 * the host did not ask for). Returns 0, ZUC_ERR_TIMEOUT or ZUC_ERR_SYSTEM. */
int zuc_send(zuc_conn *conn, const void *payload, size_t len);

/* Serves the endpoint until stopped. Listening, it serves any number of
 * connections until a handler returns ZUC_STOP or *stop is set (or, see
 * end_with_host, the host's connection has closed), and removes its local
 * socket file when it ends; connecting, it retries for
 * connect_timeout_ms and serves that one connection until the host closes it.
 * A connection whose line exceeds max_line is closed.
 *
 * Every connection accepted is first checked against any_local_user (on
 * Linux the kernel names the peer's user: SO_PEERCRED on a local socket, a
 * socket-diagnostics query, or the /proc/net/tcp tables, on TCP); a refused
 * one is closed before a byte is read or written. Connections that complete
 * no line within handshake_timeout_ms, or none for idle_timeout_ms after
 * that, are dropped. With max_connections set, or when the process runs out
 * of descriptors, the oldest connection that has not completed a line yet is
 * dropped to admit a new one; with none such, new ones wait (out of
 * descriptors: accepting pauses for 100 ms). Refusals, drops and the want of
 * descriptors are reported on standard error, a few lines a second at most
 * of each kind, then a count of those left out.
 *
 * Returns 0, or a ZUC_ERR_* code when it could not listen or connect
 * (ZUC_ERR_IN_USE: another process serves that endpoint; ZUC_ERR_SYSTEM with
 * EPERM: its socket file is another user's; ZUC_ERR_PEER: the listener it
 * connected to is not its user's). */
int zuc_run(const zuc_endpoint *endpoint, const zuc_options *options);

/* A short English description of a ZUC_ERR_* code. */
const char *zuc_strerror(int code);

#ifdef __cplusplus
}
#endif

#endif /* ZUCOMPANION_H */
