/* SPDX-License-Identifier: MIT */
/* The companion's side of a ZuSocket connection; see zucompanion.h. */
#if !defined(_POSIX_C_SOURCE) || _POSIX_C_SOURCE < 200809L
#  undef _POSIX_C_SOURCE
/* Must be set before the first include: the system headers read it as they are pulled in, and a
   strict C mode would otherwise hide calls such as clock_gettime, nanosleep and lstat. */
#  define _POSIX_C_SOURCE 200809L
#endif
#if defined(__linux__) && !defined(_GNU_SOURCE)
#  define _GNU_SOURCE /* struct ucred, for SO_PEERCRED */
#endif

#include "zucompanion.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#ifdef __linux__
#  include <linux/inet_diag.h>
#  include <linux/netlink.h>
#  include <linux/sock_diag.h>
#endif

#ifndef MSG_NOSIGNAL
/* With no such flag on the platform, sendmsg gets plain 0, and keeping SIGPIPE away is left to the
   SO_NOSIGPIPE option that prepare_socket sets where it exists. */
#  define MSG_NOSIGNAL 0
#endif

/* Size of the one receive buffer that serve() allocates and all its connections share. It does not
   bound a line: longer lines are put together by the line reader over several reads. */
#define ZUC_READ_CHUNK 65536
/* Length of the id that leads an enveloped line. The '#' follows at this index, so the prefix sent
   back with an answer is ZUC_ID_LEN + 1 = 5 bytes. */
#define ZUC_ID_LEN 4

/* ---- buffers ---------------------------------------------------------- */

void zuc_buf_init(zuc_buf *b)
{
    /* Nothing is allocated until the first append, so data stays NULL for a buffer that was never
       written to. */
    b->data = NULL;
    b->len = 0;
    b->cap = 0;
}

void zuc_buf_free(zuc_buf *b)
{
    /* Freeing NULL does nothing and the fields are reset afterwards, so a second free is harmless
       and the buffer can be filled again. */
    free(b->data);
    zuc_buf_init(b);
}

/* Makes room for need bytes in total (terminator included), doubling but
 * never beyond limit (need <= limit). */
static int reserve(char **data, size_t *cap, size_t need, size_t limit)
{
    size_t next;
    char *grown;
    if (need <= *cap)
        return 0;
    /* Starts at 64 and doubles: with a capacity of 64 and a need of 200, it goes to 128 and then
       256. */
    next = *cap ? *cap : 64;
    while (next < need) {
        /* One more doubling would wrap around size_t, so the exact need is taken instead. */
        if (next > ((size_t)-1) / 2) {
            next = need;
            break;
        }
        next *= 2;
    }
    /* Still enough, because need <= limit. With a limit of 101 and a need of 90, doubling gives
       128 and this cuts it to 101. */
    if (next > limit)
        next = limit;
    /* Kept in a variable of its own, so that on failure *data still points to the old block, which
       the caller goes on owning. */
    grown = (char *)realloc(*data, next);
    if (grown == NULL)
        return ZUC_ERR_NOMEM;
    *data = grown;
    *cap = next;
    return 0;
}

/* Appends n bytes and keeps a terminator behind them that len does not count. When it fails, the
   contents are as they were before the call. */
int zuc_buf_append(zuc_buf *b, const void *data, size_t n)
{
    /* The comparison is >= and not >, to leave one byte for the terminator: b->len + n + 1 below
       cannot wrap. */
    if (n >= ((size_t)-1) - b->len)
        return ZUC_ERR_NOMEM;
    if (reserve(&b->data, &b->cap, b->len + n + 1, (size_t)-1) != 0)
        return ZUC_ERR_NOMEM;
    /* data may be NULL when n is 0, and memcpy must not be given NULL even for no bytes. An empty
       append still allocates and terminates the buffer. */
    if (n > 0)
        memcpy(b->data + b->len, data, n);
    b->len += n;
    b->data[b->len] = '\0';
    return 0;
}

int zuc_buf_append_str(zuc_buf *b, const char *s)
{
    return zuc_buf_append(b, s, strlen(s));
}

/* Writes text as a quoted JSON string. Bytes that need no escape are copied in whole runs, with
   start marking the first byte not copied yet. After a failure the buffer may hold part of the
   string, so the caller should discard it. */
int zuc_buf_append_json_string(zuc_buf *b, const char *text, size_t n)
{
    static const char hex[] = "0123456789abcdef";
    size_t i;
    size_t start = 0;
    if (zuc_buf_append(b, "\"", 1) != 0)
        return ZUC_ERR_NOMEM;
    if (n == 0) /* text may be NULL then, and NULL + 0 is not defined in C */
        return zuc_buf_append(b, "\"", 1);
    for (i = 0; i < n; ++i) {
        /* Taken as unsigned, so that bytes from 0x80 up compare above 0x20 and pass through
           unchanged; UTF-8 text stays as it is and is not validated. */
        const unsigned char c = (unsigned char)text[i];
        char escape[6];
        size_t escape_len = 2;
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        escape[0] = '\\';
        switch (c) {
        case '"':
            escape[1] = '"';
            break;
        case '\\':
            escape[1] = '\\';
            break;
        case '\n':
            escape[1] = 'n';
            break;
        case '\r':
            escape[1] = 'r';
            break;
        case '\t':
            escape[1] = 't';
            break;
        default:
            escape[1] = 'u';
            escape[2] = '0';
            escape[3] = '0';
            escape[4] = hex[c >> 4];
            escape[5] = hex[c & 0xf];
            escape_len = 6;
            break;
        }
        /* First the run before this byte, then its escape. For a"b the run is a, the escape is \"
           and start moves on to b, which the append after the loop writes. */
        if (zuc_buf_append(b, text + start, i - start) != 0
            || zuc_buf_append(b, escape, escape_len) != 0)
            return ZUC_ERR_NOMEM;
        start = i + 1;
    }
    if (zuc_buf_append(b, text + start, n - start) != 0 || zuc_buf_append(b, "\"", 1) != 0)
        return ZUC_ERR_NOMEM;
    return 0;
}

/* ---- lines ------------------------------------------------------------ */

void zuc_line_reader_init(zuc_line_reader *r, size_t max_line)
{
    r->buf = NULL;
    r->len = 0;
    r->cap = 0;
    /* Halved at most, so that max_line + 1 cannot wrap. */
    r->max_line = max_line == 0 ? ZUC_DEFAULT_MAX_LINE
                                : (max_line > ((size_t)-1) / 2 ? ((size_t)-1) / 2 : max_line);
    /* Holds the code of the first failure. It is sticky: once set, zuc_line_reader_push returns it
       and looks at no more data. */
    r->failed = 0;
}

/* Leaves failed and max_line alone, so a reader that frees itself after an error still refuses
   further input. */
void zuc_line_reader_free(zuc_line_reader *r)
{
    free(r->buf);
    r->buf = NULL;
    r->len = 0;
    r->cap = 0;
}

/* Cuts a byte stream into lines however it was split up: after "SY", a push of "N\nAC" calls fn
   with "SYN" and keeps "AC" for the next push. fn gets the line terminated and without its
   newline, in a buffer that is reused afterwards, so it must copy what it wants to keep. */
int zuc_line_reader_push(zuc_line_reader *r, const void *data, size_t n, zuc_line_fn fn, void *user)
{
    const char *p = (const char *)data;
    if (r->failed)
        return r->failed;
    while (n > 0) {
        const char *newline = (const char *)memchr(p, '\n', n);
        /* The bytes up to the newline, or all that is left when the line is not finished yet. */
        const size_t segment = newline ? (size_t)(newline - p) : n;
        int rc;
        /* r->len never exceeds max_line, so the subtraction cannot wrap. */
        if (segment > r->max_line - r->len) {
            r->failed = ZUC_ERR_LINE_TOO_LONG;
            zuc_line_reader_free(r);
            return r->failed;
        }
        /* The extra byte is for the terminator, and the limit is one above max_line for the same
           reason, so a line of exactly max_line bytes fits. */
        if (reserve(&r->buf, &r->cap, r->len + segment + 1, r->max_line + 1) != 0) {
            r->failed = ZUC_ERR_NOMEM;
            zuc_line_reader_free(r);
            return r->failed;
        }
        if (segment > 0)
            memcpy(r->buf + r->len, p, segment);
        r->len += segment;
        /* The unfinished line stays in r->buf and r->len, and the next push continues it. */
        if (newline == NULL)
            return 0;
        r->buf[r->len] = '\0';
        rc = fn(user, r->buf, r->len);
        /* Reset before the result is looked at, so the reader starts a new line even when fn asked
           to stop. */
        r->len = 0;
        p = newline + 1;
        n -= segment + 1;
        /* Whatever follows this line in data is dropped. In this program a nonzero result ends the
           connection, so those bytes are not missed. */
        if (rc != 0)
            return rc;
    }
    return 0;
}

/* ---- frames and the envelope ------------------------------------------ */

static size_t decimal_digits(size_t value)
{
    /* Starts at 1, so that 0 counts as one digit. */
    size_t digits = 1;
    while (value >= 10) {
        value /= 10;
        ++digits;
    }
    return digits;
}

size_t zuc_frame_length(size_t payload_len)
{
    /* "FCS", "#" and the payload, then as many digits as the total needs:
     * adding a digit can itself add one (95 + 2 = 97, 99 + 2 = 101). */
    const size_t other = 3 + 1 + payload_len;
    /* Looks for the smallest count that agrees with itself. For a payload of 7, other is 11: one
       digit gives 12, which has two, and two give 13, which fits. For 95, other is 99: 100 and 101
       both have three digits, so the count goes up to 3 and the length is 102. */
    size_t digits = 1;
    while (decimal_digits(other + digits) != digits)
        ++digits;
    return other + digits;
}

/* Writes the header for a payload of that length, such as "FCS13#" for the 7 bytes of "SYN-ACK",
   and returns its length without the terminator. out must have room for the terminator as well. */
size_t zuc_frame_header(char *out, size_t payload_len)
{
    char digits[24];
    size_t value = zuc_frame_length(payload_len);
    size_t count = 0;
    size_t i;
    /* The digits come out with the lowest first, and the loop below writes them in reverse.
       do-while, so that the digit is produced before the value is tested. */
    do {
        digits[count++] = (char)('0' + value % 10);
        value /= 10;
    } while (value > 0);
    memcpy(out, "FCS", 3);
    for (i = 0; i < count; ++i)
        out[3 + i] = digits[count - 1 - i];
    out[3 + count] = '#';
    out[4 + count] = '\0';
    return 4 + count;
}

/* Splits "0001#hello" into its id and the body "hello" of 5 bytes. The body points into line and
   lives only as long as it does. On 0 the outputs are not written. */
int zuc_split_envelope(const char *line, size_t len, const char **body, size_t *body_len)
{
    /* The length is tested first, so line[ZUC_ID_LEN] is read only if it exists. A line of just
       the id and '#' is accepted, with an empty body. */
    if (len < ZUC_ID_LEN + 1 || line[ZUC_ID_LEN] != '#')
        return 0;
    *body = line + ZUC_ID_LEN + 1;
    *body_len = len - ZUC_ID_LEN - 1;
    return 1;
}

/* ---- endpoints -------------------------------------------------------- */

void zuc_endpoint_tcp(zuc_endpoint *e, zuc_role role, unsigned short port)
{
    e->role = role;
    e->port = port;
    /* The empty path is what marks an endpoint as TCP: connect_once, run_connect and run_listen
       all choose by it. */
    e->path[0] = '\0';
}

/* Makes a local socket endpoint. A bare name goes into a directory from the environment, while a
   name with a slash in it is used as the path itself. Role and port are set once the path is known
   to fit. */
int zuc_endpoint_local(zuc_endpoint *e, zuc_role role, const char *name)
{
    const char *dir = NULL;
    int written;
    if (name == NULL || name[0] == '\0')
        return ZUC_ERR_USAGE;
    if (strchr(name, '/') == NULL) {
        dir = getenv("XDG_RUNTIME_DIR");
        /* A variable that is set but empty counts as not set, which also keeps dir_len - 1 below
           from wrapping. */
        if (dir == NULL || dir[0] == '\0')
            dir = getenv("TMPDIR");
        if (dir == NULL || dir[0] == '\0')
            dir = "/tmp";
    }
    if (dir != NULL) {
        const size_t dir_len = strlen(dir);
        /* Avoids a doubled slash: "/tmp/" and "zu" give "/tmp/zu", just as "/tmp" and "zu" do. */
        const char *separator = dir[dir_len - 1] == '/' ? "" : "/";
        written = snprintf(e->path, sizeof e->path, "%s%s%s", dir, separator, name);
    } else {
        written = snprintf(e->path, sizeof e->path, "%s", name);
    }
    /* snprintf returns the length it would have needed, so a value at or above the size means the
       path was cut off. A cut path would name a different file, hence an error. */
    if (written < 0 || (size_t)written >= sizeof e->path) {
        e->path[0] = '\0';
        return ZUC_ERR_PATH_TOO_LONG;
    }
    e->role = role;
    e->port = 0;
    return 0;
}

/* Takes decimal digits alone, with no sign, space or suffix, which strtoul would let through. The
   port is written only on success. */
static int parse_port(const char *text, unsigned short *port)
{
    unsigned long value = 0;
    const char *p = text;
    if (*p == '\0')
        return ZUC_ERR_USAGE;
    for (; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return ZUC_ERR_USAGE;
        value = value * 10 + (unsigned long)(*p - '0');
        /* Tested after each digit, so the value cannot overflow however long the text is: "65536"
           fails at its last digit. */
        if (value > 65535)
            return ZUC_ERR_USAGE;
    }
    *port = (unsigned short)value;
    return 0;
}

/* Builds the endpoint from ZUSOCKET_PORT or ZUSOCKET_SOCKET; an empty variable counts as unset.
   Without ZUSOCKET_ROLE, a socket name or port 0 means listening and another port means
   connecting, so ZUSOCKET_PORT=5000 alone connects to port 5000. */
int zuc_endpoint_from_env(zuc_endpoint *e)
{
    const char *port_text = getenv("ZUSOCKET_PORT");
    const char *socket_name = getenv("ZUSOCKET_SOCKET");
    const char *role_text = getenv("ZUSOCKET_ROLE");
    int role = -1; /* -1: by the value */
    if (port_text != NULL && port_text[0] == '\0')
        port_text = NULL;
    if (socket_name != NULL && socket_name[0] == '\0')
        socket_name = NULL;
    if (role_text != NULL && role_text[0] != '\0') {
        if (strcmp(role_text, "listen") == 0)
            role = ZUC_LISTEN;
        else if (strcmp(role_text, "connect") == 0)
            role = ZUC_CONNECT;
        else
            return ZUC_ERR_USAGE;
    }
    /* Both set is refused rather than letting one silently win over the other. */
    if (port_text != NULL && socket_name != NULL)
        return ZUC_ERR_USAGE;
    if (socket_name != NULL)
        return zuc_endpoint_local(e, role == ZUC_CONNECT ? ZUC_CONNECT : ZUC_LISTEN, socket_name);
    if (port_text != NULL) {
        unsigned short port = 0;
        if (parse_port(port_text, &port) != 0)
            return ZUC_ERR_USAGE;
        /* Port 0 asks the system to pick a port, which makes sense for a listener alone; a port
           that is given is taken as the host's. */
        if (role == -1)
            role = port == 0 ? ZUC_LISTEN : ZUC_CONNECT;
        /* Reached when the role says connect but the port is 0, where there is nothing to connect
           to. */
        if (role == ZUC_CONNECT && port == 0)
            return ZUC_ERR_USAGE;
        zuc_endpoint_tcp(e, (zuc_role)role, port);
        return 0;
    }
    return ZUC_ERR_NO_ENDPOINT;
}

/* ---- connections ------------------------------------------------------ */

struct zuc_conn {
    /* Owned by the connection and closed in conn_close. */
    int fd;
    zuc_role role;
    /* Holds the start of a line between two reads, so a line may arrive in pieces while other
       connections are served. */
    zuc_line_reader reader;
    /* Borrowed from the caller of zuc_run, not copied, so the options must stay in place until it
       returns. */
    const zuc_options *options;
    long long opened_ms;    /* when it was accepted or connected */
    long long last_line_ms; /* when it last completed a line; 0: never yet */
};

/* Uses the monotonic clock, so that setting the wall clock neither fires nor delays a timeout. The
   values are good for comparing with each other, not as a time of day. */
static long long now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static void sleep_ms(long ms)
{
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (ms % 1000) * 1000000L;
    /* An interrupted nanosleep writes the time left into its second argument; passing ts for both
       makes the loop sleep only the remainder. */
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

static int set_nonblocking(int fd)
{
    /* The flags are read first, so that adding O_NONBLOCK does not clear the others. */
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return ZUC_ERR_SYSTEM;
    return 0;
}

/* Each connection's socket: no SIGPIPE, no Nagle delay (TCP), non-blocking. */
static int prepare_socket(int fd, int tcp)
{
    const int on = 1;
#ifdef SO_NOSIGPIPE
    setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
    if (tcp)
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    (void)on;
    /* The one step here whose failure counts. One thread serves all connections, and a blocking
       recv or sendmsg would hold up the others and get round the write timeout. */
    return set_nonblocking(fd);
}

/* Lets 0, as left by zuc_options_init, and negative values stand for the default. */
static int timeout_or_default(int value, int fallback)
{
    return value > 0 ? value : fallback;
}

/* Writes all iov parts, waiting for a slow peer up to the write timeout. */
static int send_all(const zuc_conn *conn, struct iovec *iov, int count)
{
    /* Bounds each wait for room, not the whole message: a peer that takes a few bytes in time
       starts the count again. */
    const int timeout_ms = timeout_or_default(conn->options->write_timeout_ms, 30000);
    while (count > 0) {
        struct msghdr message;
        ssize_t sent;
        memset(&message, 0, sizeof message);
        message.msg_iov = iov;
        message.msg_iovlen = count;
        /* sendmsg sends all the parts in one call, as writev would, but also takes the flag that
           stops a closed peer from raising SIGPIPE. */
        sent = sendmsg(conn->fd, &message, MSG_NOSIGNAL);
        if (sent < 0) {
            struct pollfd waiting;
            int ready;
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return ZUC_ERR_SYSTEM;
            waiting.fd = conn->fd;
            waiting.events = POLLOUT;
            waiting.revents = 0;
            ready = poll(&waiting, 1, timeout_ms);
            if (ready == 0)
                return ZUC_ERR_TIMEOUT;
            /* A poll broken off by a signal is no error; the loop tries to send again. */
            if (ready < 0 && errno != EINTR)
                return ZUC_ERR_SYSTEM;
            continue;
        }
        /* A write may stop anywhere. With parts of 6 and 7 bytes and 9 sent, the first part is
           passed over, leaving 3, and the second then starts 3 bytes further on with 4 to go. This
           changes the caller's iov array. */
        while (count > 0 && (size_t)sent >= iov->iov_len) {
            sent -= (ssize_t)iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = (char *)iov->iov_base + sent;
            iov->iov_len -= (size_t)sent;
        }
    }
    return 0;
}

/* One frame whose payload is prefix (may be empty) followed by body. */
static int send_frame(const zuc_conn *conn, const char *prefix, size_t prefix_len, const char *body,
                      size_t body_len)
{
    char header[ZUC_FRAME_HEADER_MAX];
    struct iovec iov[3];
    int count = 0;
    iov[count].iov_base = header;
    /* The length in the header covers prefix and body together, so the receiver sees one payload. */
    iov[count++].iov_len = zuc_frame_header(header, prefix_len + body_len);
    /* Empty parts are left out, so prefix and body may be NULL when their length is 0. */
    if (prefix_len > 0) {
        iov[count].iov_base = (void *)prefix;
        iov[count++].iov_len = prefix_len;
    }
    if (body_len > 0) {
        iov[count].iov_base = (void *)body;
        iov[count++].iov_len = body_len;
    }
    return send_all(conn, iov, count);
}

/* Sends payload as one frame just as it is, with no id put in front, and returns once it is
   written or has failed. Two threads must not send on one connection at the same time, since
   send_all may write a frame in several pieces that would then mix. */
int zuc_send(zuc_conn *conn, const void *payload, size_t len)
{
    return send_frame(conn, NULL, 0, (const char *)payload, len);
}

/* Shows a received line on standard error with control bytes as \x0a and the like, so that one
   line stays one line in the log. It goes by len, so a zero byte inside does not end it. */
static void print_line(const char *line, size_t len)
{
    size_t i;
    fputs("companion received \"", stderr);
    for (i = 0; i < len; ++i) {
        const unsigned char c = (unsigned char)line[i];
        if (c < 0x20 || c == 0x7f)
            fprintf(stderr, "\\x%02x", c);
        else
            fputc(c, stderr);
    }
    fputs("\"\n", stderr);
}

/* Answers one line; nonzero closes the connection. */
static int on_line(void *user, const char *line, size_t len)
{
    zuc_conn *conn = (zuc_conn *)user;
    const zuc_options *options = conn->options;
    zuc_request request;
    zuc_buf out;
    int rc;
    /* Set before the line is looked at, so even an ignored line counts. From here on the idle
       timeout applies in place of the handshake timeout, and the connection is no longer a
       candidate for shedding. */
    conn->last_line_ms = now_ms();
    if (options->verbose)
        print_line(line, len);
    /* "SYN" may come again on the same connection; each one is answered. */
    if (len == 3 && memcmp(line, "SYN", 3) == 0)
        return send_frame(conn, NULL, 0, "SYN-ACK", 7);
    /* Ends the handshake and needs no answer. Like "SYN", it is matched before the envelope is
       split and so does not reach the handler. */
    if (len == 3 && memcmp(line, "ACK", 3) == 0)
        return 0;
    request.role = conn->role;
    request.conn = conn;
    if (conn->role == ZUC_LISTEN) {
        /* A request client only sends enveloped lines; anything else has no
         * id to answer with. */
        if (!zuc_split_envelope(line, len, &request.text, &request.len)) {
            if (options->verbose)
                fputs("companion: line without an id ignored\n", stderr);
            return 0;
        }
        /* Points at the start of the line, where the id and its '#' stand, and those 5 bytes
           become the prefix of the answer. The id is not terminated after its 4 bytes, and text
           and id are valid only while the handler runs, because they lie in the reader's buffer. */
        request.id = line;
    } else {
        request.text = line;
        request.len = len;
        request.id = NULL;
    }
    zuc_buf_init(&out);
    /* 0 sends what is in out, even if it is empty; ZUC_NO_ANSWER sends nothing and keeps the
       connection. Another value closes the connection, and ZUC_STOP also ends serve(). */
    rc = options->handler(options->user, &request, &out);
    if (rc == 0) {
        /* The id goes back in front of the answer: "0001#ping" answered with "pong" is sent as
           "FCS15#0001#pong". */
        rc = send_frame(conn, request.id, request.id ? ZUC_ID_LEN + 1 : 0, out.data, out.len);
    } else if (rc == ZUC_NO_ANSWER) {
        rc = 0;
    }
    /* Freed whatever the result, since a handler may have appended something before it failed. */
    zuc_buf_free(&out);
    return rc;
}

/* Takes over fd: on failure it is closed here, so the caller must not close it again. */
static zuc_conn *conn_open(int fd, zuc_role role, int tcp, const zuc_options *options)
{
    zuc_conn *conn;
    if (prepare_socket(fd, tcp) != 0) {
        close(fd);
        return NULL;
    }
    conn = (zuc_conn *)malloc(sizeof *conn);
    if (conn == NULL) {
        close(fd);
        return NULL;
    }
    conn->fd = fd;
    conn->role = role;
    conn->options = options;
    conn->opened_ms = now_ms();
    /* 0 marks a connection that has not completed a line; oldest_unproven and silence_deadline
       both rely on it. */
    conn->last_line_ms = 0;
    zuc_line_reader_init(&conn->reader, options->max_line);
    return conn;
}

static void conn_close(zuc_conn *conn)
{
    close(conn->fd);
    zuc_line_reader_free(&conn->reader);
    free(conn);
}

/* Reads once and answers what came; nonzero: close the connection. One read
 * per wake-up, so that a peer that keeps sending cannot starve the others. */
static int conn_readable(zuc_conn *conn, char *chunk)
{
    ssize_t got;
    int rc;
    do {
        got = recv(conn->fd, chunk, ZUC_READ_CHUNK, 0);
    } while (got < 0 && errno == EINTR);
    /* recv returning 0 means the peer has ended its side. An unfinished line in the reader is
       dropped with the connection. */
    if (got == 0)
        return ZUC_ERR_CLOSED;
    /* A wake-up with nothing to read is possible on a non-blocking socket and is no reason to
       close. */
    if (got < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : ZUC_ERR_SYSTEM;
    /* Calls on_line for each complete line in the chunk, in order, and hands back its first
       nonzero result. That is how a ZUC_STOP from the handler gets up to serve(). */
    rc = zuc_line_reader_push(&conn->reader, chunk, (size_t)got, on_line, conn);
    if (rc == ZUC_ERR_LINE_TOO_LONG && conn->options->verbose)
        fputs("companion: line longer than the maximum, connection closed\n", stderr);
    return rc;
}

/* ---- rate-limited reports -------------------------------------------- */

#define ZUC_LOG_LINES_PER_SECOND 3

/* One kind of report on standard error, so that a flood of one event prints
 * a few lines a second and then the count of those left out. */
typedef struct log_limit {
    /* Start of the current one-second window on the monotonic clock. A log_limit filled with zeros
       is ready for use. */
    long long window_ms;
    int printed;
    unsigned long skipped;
} log_limit;

/* Tells how many reports were left out since the last flush: of 10 in one second, 3 are printed
   and this says 7 more. */
static void log_flush(log_limit *limit)
{
    if (limit->skipped > 0)
        fprintf(stderr, "companion: %lu more like the last one\n", limit->skipped);
    limit->skipped = 0;
}

static void log_limited(log_limit *limit, const char *format, ...)
{
    const long long now = now_ms();
    va_list args;
    /* There is no timer behind this: the count of a finished window comes out with the next report
       of its kind, or when serve() ends. */
    if (now - limit->window_ms >= 1000) {
        log_flush(limit);
        limit->window_ms = now;
        limit->printed = 0;
    }
    if (limit->printed >= ZUC_LOG_LINES_PER_SECOND) {
        ++limit->skipped;
        return;
    }
    ++limit->printed;
    fputs("companion: ", stderr);
    /* The caller's values go in as arguments to its own format, and the line end is added here, so
       formats are passed without one. */
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
}

/* ---- whose peer -------------------------------------------------------- */

/* Learns who owns the other end of a connection. The netlink socket is kept
 * open, so that a check still works when descriptors have run out. */
typedef struct peer_check {
    int netlink;         /* -1 until opened */
    int netlink_missing; /* the kernel has no socket diagnostics: the text tables answer */
    /* Number of the last request sent, by which diag_lookup tells its answer from a late one to an
       earlier request. */
    unsigned seq;
} peer_check;

#ifdef __linux__

/* What both lookups, netlink and the text tables, find out about one socket. */
typedef struct sock_entry {
    unsigned uid;
    /* 0 when no process holds the socket, as with a connection that its listener has not accepted
       yet; tcp_peer_uid treats that case separately. */
    unsigned long long inode;
    unsigned state;
} sock_entry;

/* The kernel's number for a connection still being set up by its listener. */
#  define ZUC_TCP_NEW_SYN_RECV 12
/* These follow the kernel's own numbering, which netlink answers and the st column of the text
   tables share, so the state compares alike from either source. */
#  define ZUC_TCP_ESTABLISHED 1
#  define ZUC_TCP_SYN_RECV 3
#  define ZUC_TCP_CLOSE_WAIT 8
#  define ZUC_TCP_LISTEN 10

/* Codes that mean this system or its policy offers no socket diagnostics, so asking again is
   pointless and the tables are read instead. Passing failures such as EMFILE or a timeout are left
   out on purpose: they do not switch to the slow path. */
static int netlink_unavailable(int code)
{
    return code == EAFNOSUPPORT || code == EPROTONOSUPPORT || code == EACCES || code == EPERM
        || code == EINVAL || code == EOPNOTSUPP || code == ENOSYS;
}

/* May be called again at no cost. If opening fails for a passing reason, both fields stay as they
   were, and the next lookup tries once more. */
static void peer_check_open(peer_check *check)
{
    struct timeval bound;
    if (check->netlink >= 0 || check->netlink_missing)
        return;
    check->netlink = socket(AF_NETLINK, SOCK_DGRAM, NETLINK_SOCK_DIAG);
    if (check->netlink < 0) {
        check->netlink_missing = netlink_unavailable(errno);
        return;
    }
    /* Keeps the socket from being passed on to programs that a handler may start. */
    fcntl(check->netlink, F_SETFD, FD_CLOEXEC);
    /* The kernel answers while the request is sent; the bound only guards
     * against one that never does. */
    bound.tv_sec = 1;
    bound.tv_usec = 0;
    setsockopt(check->netlink, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
}

/* Whether an address the kernel reports for a socket of family is the IPv4
 * address: a dual-stack IPv6 socket reports it mapped. */
static int same_address(unsigned family, const unsigned *words, unsigned address)
{
    if (family == AF_INET)
        return words[0] == address;
    return family == AF_INET6 && words[0] == 0 && words[1] == 0 && words[2] == htonl(0xffffu)
        && words[3] == address;
}

/* The socket whose own end is local and other end remote; remote's port 0
 * asks for the listener on local. 1: found; 0: none such; -1: the query
 * failed, errno says why. */
static int diag_lookup(peer_check *check, const struct sockaddr_in *local,
                       const struct sockaddr_in *remote, sock_entry *entry)
{
    /* Header and request must lie one after the other, since they are sent as a single netlink
       message. */
    struct {
        struct nlmsghdr header;
        struct inet_diag_req_v2 request;
    } message;
    /* The union gives the byte buffer the alignment that reading it as an nlmsghdr needs. */
    union {
        struct nlmsghdr header;
        char bytes[8192];
    } reply;
    struct sockaddr_nl kernel;
    const unsigned seq = ++check->seq;
    memset(&message, 0, sizeof message);
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = seq;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    /* All states, so that listeners and connections still being set up are found too. */
    message.request.idiag_states = ~0u;
    /* Ports and addresses are passed on in network byte order, as the sockaddr structures hold
       them, so nothing is converted. */
    message.request.id.idiag_sport = local->sin_port;
    message.request.id.idiag_dport = remote->sin_port;
    message.request.id.idiag_src[0] = local->sin_addr.s_addr;
    message.request.id.idiag_dst[0] = remote->sin_addr.s_addr;
    /* No cookie is known, so the socket is looked up by its addresses and ports alone. */
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    memset(&kernel, 0, sizeof kernel);
    kernel.nl_family = AF_NETLINK;
    if (sendto(check->netlink, &message, sizeof message, 0, (struct sockaddr *)&kernel,
               sizeof kernel)
        != (ssize_t)sizeof message)
        return -1;
    for (;;) {
        struct sockaddr_nl sender;
        socklen_t sender_len = sizeof sender;
        const struct inet_diag_msg *answer;
        const ssize_t got = recvfrom(check->netlink, &reply, sizeof reply, 0,
                                     (struct sockaddr *)&sender, &sender_len);
        /* The one-second receive bound ends up here as EAGAIN. That is not one of the codes of
           netlink_unavailable, so the peer counts as unknown. */
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        /* Only the kernel (port 0) speaks for the socket table; an answer to
         * an earlier question that timed out is skipped. */
        if (sender.nl_pid != 0 || !NLMSG_OK(&reply.header, (size_t)got)
            || reply.header.nlmsg_seq != seq)
            continue;
        if (reply.header.nlmsg_type == NLMSG_ERROR) {
            const struct nlmsgerr *failure = (const struct nlmsgerr *)NLMSG_DATA(&reply.header);
            /* The kernel sends the error as a negative errno value. An answer too short to hold
               one becomes EPROTO. */
            errno = reply.header.nlmsg_len >= NLMSG_LENGTH(sizeof *failure) ? -failure->error
                                                                            : EPROTO;
            return errno == ENOENT ? 0 : -1;
        }
        /* Set ahead of the checks, so that a malformed answer returns -1 with a code that does not
           send tcp_lookup to the text tables. */
        errno = EPROTO;
        if (reply.header.nlmsg_type != SOCK_DIAG_BY_FAMILY
            || reply.header.nlmsg_len < NLMSG_LENGTH(sizeof *answer))
            return -1;
        answer = (const struct inet_diag_msg *)NLMSG_DATA(&reply.header);
        if (answer->id.idiag_sport != local->sin_port)
            return 0;
        /* The kernel may answer with a less exact match, such as the listener on that port, so
           ports and addresses are compared once more. For a listener the addresses are not
           compared, since it may be bound to the wildcard address. */
        if (remote->sin_port != 0
            && (answer->id.idiag_dport != remote->sin_port
                || !same_address(answer->idiag_family, answer->id.idiag_src,
                                 local->sin_addr.s_addr)
                || !same_address(answer->idiag_family, answer->id.idiag_dst,
                                 remote->sin_addr.s_addr)))
            return 0;
        if (remote->sin_port == 0 && answer->idiag_state != ZUC_TCP_LISTEN)
            return 0;
        entry->uid = answer->idiag_uid;
        entry->inode = answer->idiag_inode;
        entry->state = answer->idiag_state;
        return 1;
    }
}

/* "0100007F:1F90" (tcp) or 32 hex digits and a port (tcp6), each word in the
 * kernel's byte order. */
static int parse_table_address(const char *text, int words, unsigned *address, unsigned *port)
{
    int i;
    char *end = NULL;
    for (i = 0; i < words; ++i) {
        char word[9];
        /* The callers pass buffers of 64 bytes, so copying up to 32 stays inside even if the text
           is shorter; a short word is then caught by the test of end. */
        memcpy(word, text + i * 8, 8);
        word[8] = '\0';
        /* The table prints the raw word as a number, so reading it back gives a value that
           compares directly with s_addr. On a little-endian machine "0100007F" is 127.0.0.1. */
        address[i] = (unsigned)strtoul(word, &end, 16);
        if (end != word + 8)
            return 0;
    }
    if (text[words * 8] != ':')
        return 0;
    *port = (unsigned)strtoul(text + words * 8 + 1, &end, 16);
    /* The port must be exactly four hex digits with nothing after them. It is a plain number, 1F90
       being 8080, which is why proc_lookup compares it with ntohs(). */
    return end == text + words * 8 + 5;
}

/* The slow path, for kernels without socket diagnostics: the same question
 * put to /proc/net/tcp and /proc/net/tcp6, where an IPv4 connection on a
 * dual-stack socket shows mapped. */
static int proc_lookup(const struct sockaddr_in *local, const struct sockaddr_in *remote,
                       sock_entry *entry)
{
    static const char *const tables[2] = {"/proc/net/tcp", "/proc/net/tcp6"};
    int t;
    int found = 0;
    for (t = 0; t < 2 && !found; ++t) {
        /* An address is one 32-bit word in the first table and four in the second. */
        const int words = t == 0 ? 1 : 4;
        FILE *file = fopen(tables[t], "r");
        char line[512];
        /* A table may be absent, for instance tcp6 on a system without IPv6; the other one is
           still read. */
        if (file == NULL)
            continue;
        while (!found && fgets(line, sizeof line, file) != NULL) {
            /* Large enough for the %63s fields below with their terminator. The heading line of
               the table does not yield the five values and is passed over like a row that does not
               match. */
            char own_text[64];
            char other_text[64];
            unsigned own[4];
            unsigned other[4];
            unsigned own_port;
            unsigned other_port;
            unsigned state;
            unsigned uid;
            unsigned long long inode;
            /* sl local rem st tx:rx tr:when retrnsmt uid timeout inode */
            if (sscanf(line, " %*s %63s %63s %x %*s %*s %*s %u %*s %llu", own_text, other_text,
                       &state, &uid, &inode)
                    != 5
                || !parse_table_address(own_text, words, own, &own_port)
                || !parse_table_address(other_text, words, other, &other_port)
                || own_port != ntohs(local->sin_port)
                || !same_address(words == 1 ? AF_INET : AF_INET6, own, local->sin_addr.s_addr))
                continue;
            if (remote->sin_port != 0)
                found = other_port == ntohs(remote->sin_port)
                     && same_address(words == 1 ? AF_INET : AF_INET6, other,
                                     remote->sin_addr.s_addr);
            else
                found = state == ZUC_TCP_LISTEN;
            if (found) {
                entry->uid = uid;
                entry->inode = inode;
                entry->state = state;
            }
        }
        fclose(file);
    }
    return found;
}

/* Returns 1 with entry filled in, or 0 when the socket is not there or could not be asked for; the
   caller treats both as an unknown peer. */
static int tcp_lookup(peer_check *check, const struct sockaddr_in *local,
                      const struct sockaddr_in *remote, sock_entry *entry)
{
    peer_check_open(check);
    if (check->netlink >= 0) {
        const int rc = diag_lookup(check, local, remote, entry);
        /* A socket netlink does not know is unknown to the tables too, and
         * reading them costs time in proportion to every connection here. */
        if (rc >= 0 || !netlink_unavailable(errno))
            return rc > 0;
    } else if (!check->netlink_missing) {
        /* The netlink socket could not be opened just now, though the kernel may well support it.
           The answer is "not found", and the next check tries to open it again. */
        return 0;
    }
    return proc_lookup(local, remote, entry);
}

/* The user owning the other end of a connected loopback TCP socket; a peer
 * not yet accepted by its listener is owned by the listener's user. */
static int tcp_peer_uid(peer_check *check, int fd, unsigned *uid)
{
    struct sockaddr_in own;
    struct sockaddr_in peer;
    socklen_t own_len = sizeof own;
    socklen_t peer_len = sizeof peer;
    sock_entry entry;
    /* The peer's socket has the same two addresses the other way round: its own end is our peer
       and its other end is us, hence &peer is passed as the local side. */
    if (getsockname(fd, (struct sockaddr *)&own, &own_len) != 0
        || getpeername(fd, (struct sockaddr *)&peer, &peer_len) != 0 || own.sin_family != AF_INET
        || peer.sin_family != AF_INET || !tcp_lookup(check, &peer, &own, &entry))
        return 0;
    if (entry.inode == 0) {
        /* With inode 0, these are the states a connection can be in while it waits for its
           listener to accept it. In other states its process is gone, and nobody can be named as
           the owner. */
        if (entry.state != ZUC_TCP_ESTABLISHED && entry.state != ZUC_TCP_SYN_RECV
            && entry.state != ZUC_TCP_NEW_SYN_RECV && entry.state != ZUC_TCP_CLOSE_WAIT)
            return 0;
        /* Port 0 turns the second lookup into a search for the listener on the peer's address.
           This matters in run_connect, which may check before the host has called accept. */
        own.sin_port = 0;
        if (!tcp_lookup(check, &peer, &own, &entry))
            return 0;
    }
    *uid = entry.uid;
    return 1;
}

static int local_peer_uid(int fd, unsigned *uid)
{
    /* For a local socket the kernel itself keeps the peer's credentials, so no table has to be
       searched. */
    struct ucred peer;
    socklen_t len = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || len != sizeof peer)
        return 0;
    *uid = (unsigned)peer.uid;
    return 1;
}

#else /* !__linux__ */

static void peer_check_open(peer_check *check)
{
    (void)check;
}

static int tcp_peer_uid(peer_check *check, int fd, unsigned *uid)
{
    (void)check;
    (void)fd;
    (void)uid;
    /* Without a way to learn the owner, peer_allowed turns down the peer unless any_local_user is
       set. */
    return 0;
}

static int local_peer_uid(int fd, unsigned *uid)
{
    (void)fd;
    (void)uid;
    return 0;
}

#endif

/* Whether fd's peer may be served; else why not, in reason. */
static int peer_allowed(peer_check *check, int fd, int tcp, const zuc_options *options,
                        char *reason, size_t reason_len)
{
    unsigned uid = 0;
    /* With this option no lookup is made and reason is left unwritten; callers read it only after
       a 0. */
    if (options->any_local_user)
        return 1;
    /* A peer whose owner cannot be learned is refused, just like one of another user. */
    if (!(tcp ? tcp_peer_uid(check, fd, &uid) : local_peer_uid(fd, &uid))) {
        snprintf(reason, reason_len, "its user cannot be learned");
        return 0;
    }
    if (uid != (unsigned)geteuid()) {
        snprintf(reason, reason_len, "it is user %u, not this companion's user %u", uid,
                 (unsigned)geteuid());
        return 0;
    }
    return 1;
}

static void peer_check_init(peer_check *check)
{
    /* Must be -1 and not 0, since 0 is a valid descriptor and peer_check_close would close it. */
    check->netlink = -1;
    check->netlink_missing = 0;
    check->seq = 0;
}

static void peer_check_close(peer_check *check)
{
    if (check->netlink >= 0)
        close(check->netlink);
    check->netlink = -1;
}

/* ---- listening and connecting ----------------------------------------- */

static int fill_unix(struct sockaddr_un *address, const char *path)
{
    memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    /* sun_path has to hold the terminator too, so a path as long as the array is already too long. */
    if (strlen(path) >= sizeof address->sun_path)
        return ZUC_ERR_PATH_TOO_LONG;
    memcpy(address->sun_path, path, strlen(path) + 1);
    return 0;
}

static void fill_tcp(struct sockaddr_in *address, unsigned short port)
{
    memset(address, 0, sizeof *address);
    address->sin_family = AF_INET;
    address->sin_port = htons(port);
    /* Both listening and connecting use the loopback address, so TCP endpoints stay within this
       machine. */
    address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
}

/* A connected socket to the endpoint, or a negative code. */
static int connect_once(const zuc_endpoint *e)
{
    int fd;
    int rc;
    if (e->path[0] != '\0') {
        struct sockaddr_un address;
        if (fill_unix(&address, e->path) != 0)
            return ZUC_ERR_PATH_TOO_LONG;
        fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0)
            return ZUC_ERR_SYSTEM;
        rc = connect(fd, (struct sockaddr *)&address, sizeof address);
    } else {
        struct sockaddr_in address;
        fill_tcp(&address, e->port);
        fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0)
            return ZUC_ERR_SYSTEM;
        rc = connect(fd, (struct sockaddr *)&address, sizeof address);
    }
    if (rc != 0) {
        /* close() may change errno, which listen_local reads afterwards to tell a refused
           connection from other failures. */
        const int saved = errno;
        close(fd);
        errno = saved;
        return ZUC_ERR_SYSTEM;
    }
    return fd;
}

/* Where a listening local socket was bound, to remove that file and no other. */
typedef struct bound_file {
    /* Must not be larger than the path in zuc_endpoint, because listen_local copies this many
       bytes from it. */
    char path[108];
    /* Device and inode together identify the file itself, even if its path has come to name
       another one by the time it is removed. */
    dev_t dev;
    ino_t ino;
} bound_file;

static int listen_local(const zuc_endpoint *e, bound_file *file)
{
    struct sockaddr_un address;
    struct stat info;
    int fd;
    if (fill_unix(&address, e->path) != 0)
        return ZUC_ERR_PATH_TOO_LONG;
    /* A socket file of this user that nobody answers on is left over from an
     * ended process and is removed; one that answers, another user's, or any
     * other file, is not touched. */
    if (lstat(e->path, &info) == 0 && S_ISSOCK(info.st_mode)) {
        /* Checked before the probe, so that another user's socket is not even connected to. */
        if (info.st_uid != geteuid()) {
            errno = EPERM;
            return ZUC_ERR_SYSTEM;
        }
        zuc_endpoint probe = *e;
        const int probe_fd = connect_once(&probe);
        /* Somebody accepted the probe, so the path is in use by a live listener. */
        if (probe_fd >= 0) {
            close(probe_fd);
            return ZUC_ERR_IN_USE;
        }
        /* A refused connection means the file has no listener behind it. After other errors the
           file stays, and bind below reports the path as taken. */
        if (errno == ECONNREFUSED)
            unlink(e->path);
    }
    fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        return ZUC_ERR_SYSTEM;
    /* bind creates the socket file and fails if something already stands at the path. */
    if (bind(fd, (struct sockaddr *)&address, sizeof address) != 0) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return saved == EADDRINUSE ? ZUC_ERR_IN_USE : ZUC_ERR_SYSTEM;
    }
    /* Nobody can connect before listen(), so the file is private from the start. */
    if (chmod(e->path, S_IRUSR | S_IWUSR) != 0 || lstat(e->path, &info) != 0
        || listen(fd, SOMAXCONN) != 0) {
        const int saved = errno;
        close(fd);
        /* The file was made by the bind above, so on failure it is taken away again. */
        unlink(e->path);
        errno = saved;
        return ZUC_ERR_SYSTEM;
    }
    /* Records the identity that lstat found after bind, for run_listen to compare before it
       removes the file. */
    memcpy(file->path, e->path, sizeof file->path);
    file->dev = info.st_dev;
    file->ino = info.st_ino;
    return fd;
}

static int listen_tcp(const zuc_endpoint *e, unsigned short *port)
{
    struct sockaddr_in address;
    socklen_t length = sizeof address;
    const int on = 1;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return ZUC_ERR_SYSTEM;
    /* Lets a restarted companion bind its port again while connections of the previous run are
       still in TIME_WAIT. */
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    fill_tcp(&address, e->port);
    if (bind(fd, (struct sockaddr *)&address, sizeof address) != 0) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return saved == EADDRINUSE ? ZUC_ERR_IN_USE : ZUC_ERR_SYSTEM;
    }
    /* getsockname fills in the port the system chose when port 0 was asked for; it reaches the
       ready callback through *port. */
    if (listen(fd, SOMAXCONN) != 0 || getsockname(fd, (struct sockaddr *)&address, &length) != 0) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return ZUC_ERR_SYSTEM;
    }
    *port = ntohs(address.sin_port);
    return fd;
}

/* Stands in when the caller gives no ready callback. Prints one line of JSON on standard output,
   such as {"listening":5000} or {"listening":"/tmp/zu"}. */
static void announce(void *user, const zuc_endpoint *bound)
{
    (void)user;
    if (bound->path[0] != '\0') {
        zuc_buf text;
        zuc_buf_init(&text);
        if (zuc_buf_append_json_string(&text, bound->path, strlen(bound->path)) == 0)
            printf("{\"listening\":%s}\n", text.data);
        zuc_buf_free(&text);
    } else {
        printf("{\"listening\":%u}\n", (unsigned)bound->port);
    }
    /* Standard output is buffered when it goes to a pipe or a file; without the flush, a host
       waiting for this line would not see it. */
    fflush(stdout);
}

static int stop_requested(const zuc_options *options)
{
    return options->stop != NULL && *options->stop != 0;
}

/* The connections served, in no particular order. */
typedef struct conn_set {
    /* The set owns its connections; conn_set_remove closes the one it takes out. */
    zuc_conn **conns;
    /* Filled in anew before each poll and meaningful only until the next one. */
    struct pollfd *fds; /* one more than conns, for the listener */
    int count;
    int cap;
    /* Not lowered on removal, so serve() can tell "nobody has come yet" from "all have left". */
    int added; /* connections ever added */
} conn_set;

/* Makes room for one more connection. */
static int conn_set_grow(conn_set *set)
{
    const int cap = set->cap ? set->cap * 2 : 16;
    zuc_conn **conns;
    struct pollfd *fds;
    if (set->count < set->cap)
        return 0;
    conns = (zuc_conn **)realloc(set->conns, (size_t)cap * sizeof *conns);
    if (conns == NULL)
        return ZUC_ERR_NOMEM;
    /* Stored at once, since realloc may have freed the old block. If the second realloc fails, cap
       still has its old value and the set remains usable. */
    set->conns = conns;
    fds = (struct pollfd *)realloc(set->fds, ((size_t)cap + 1) * sizeof *fds);
    if (fds == NULL)
        return ZUC_ERR_NOMEM;
    set->fds = fds;
    set->cap = cap;
    return 0;
}

/* On failure the connection has not been taken over, and the caller must close it. */
static int conn_set_add(conn_set *set, zuc_conn *conn)
{
    if (conn_set_grow(set) != 0)
        return ZUC_ERR_NOMEM;
    set->conns[set->count++] = conn;
    ++set->added;
    return 0;
}

static void conn_set_remove(conn_set *set, int i)
{
    conn_close(set->conns[i]);
    /* The last connection moves into the gap, so the order changes and index i now names another
       one. Loops that remove must run from the back. */
    set->conns[i] = set->conns[--set->count];
}

/* The oldest connection that has not completed a line yet, or -1. */
static int oldest_unproven(const conn_set *set)
{
    int oldest = -1;
    int i;
    for (i = 0; i < set->count; ++i) {
        if (set->conns[i]->last_line_ms == 0
            && (oldest < 0 || set->conns[i]->opened_ms < set->conns[oldest]->opened_ms))
            oldest = i;
    }
    return oldest;
}

/* When conn is due to be dropped for silence; 0: never. */
static long long silence_deadline(const zuc_conn *conn, int handshake_ms, int idle_ms)
{
    /* A connection opened at 5000 with a handshake timeout of 10000 is due at 15000. After its
       first line, the time of the latest line and the idle timeout count instead. A timeout of 0
       or less switches that limit off. */
    if (conn->last_line_ms == 0)
        return handshake_ms > 0 ? conn->opened_ms + handshake_ms : 0;
    return idle_ms > 0 ? conn->last_line_ms + idle_ms : 0;
}

/* What a listening serve() reports, each kind limited on its own. */
typedef struct serve_logs {
    log_limit refused;
    log_limit silent;
    log_limit shed;
    log_limit descriptors;
} serve_logs;

/* Accepts one connection, checks its peer and adds it; sheds the oldest
 * connection without a line when the bound or the descriptors are reached.
 * Returns 1 when accepting should pause for want of descriptors. */
static int accept_one(int listener, zuc_role role, int tcp, conn_set *set, peer_check *peers,
                      serve_logs *logs, const zuc_options *options)
{
    char reason[96];
    zuc_conn *conn;
    const int fd = accept(listener, NULL, NULL);
    if (fd < 0) {
        const int saved = errno;
        int oldest;
        /* Other failures, such as a client that gave up before it was accepted, concern that one
           connection; the next poll goes on as usual. */
        if (saved != EMFILE && saved != ENFILE)
            return 0;
        oldest = oldest_unproven(set);
        if (oldest >= 0) {
            log_limited(&logs->shed, "out of descriptors: dropped a connection that sent no line");
            /* This frees a descriptor. The new connection still waits in the listener's queue and
               is accepted on a later pass. */
            conn_set_remove(set, oldest);
            return 0;
        }
        log_limited(&logs->descriptors, "out of descriptors (%s); accepting again in 100 ms",
                    strerror(saved));
        return 1;
    }
    /* Comes before the limit is looked at, so that a peer that is refused anyway does not push out
       a connection being served. */
    if (!peer_allowed(peers, fd, tcp, options, reason, sizeof reason)) {
        close(fd);
        log_limited(&logs->refused, "connection refused: %s", reason);
        return 0;
    }
    if (options->max_connections > 0 && set->count >= options->max_connections) {
        const int oldest = oldest_unproven(set);
        if (oldest < 0) { /* the listener is not polled then; it cannot happen */
            close(fd);
            return 0;
        }
        log_limited(&logs->shed, "%d connections: dropped the oldest that sent no line",
                    set->count);
        conn_set_remove(set, oldest);
    }
    conn = conn_open(fd, role, tcp, options);
    /* If conn_open fails it has already closed fd; if only the adding fails, the connection is
       closed here. */
    if (conn != NULL && conn_set_add(set, conn) != 0)
        conn_close(conn);
    return 0;
}

/* Serves the listener (or -1) and the connections until nothing is left or a
 * stop is asked for. Only accepted connections are bounded in their silence:
 * the one the companion made itself leads to the host it was told to serve. */
static int serve(int listener, zuc_role role, int tcp, zuc_conn *first, int end_with_host,
                 const zuc_options *options)
{
    /* 0 takes the default, while a negative value is kept and means no limit in silence_deadline. */
    const int handshake_ms = listener < 0                         ? 0
                           : options->handshake_timeout_ms == 0 ? ZUC_DEFAULT_HANDSHAKE_TIMEOUT_MS
                                                                : options->handshake_timeout_ms;
    const int idle_ms = listener < 0 ? 0 : options->idle_timeout_ms;
    conn_set set;
    peer_check peers;
    serve_logs logs;
    char *chunk = (char *)malloc(ZUC_READ_CHUNK);
    long long paused_until = 0;
    int stopping = 0;
    int rc = 0;
    int i;
    memset(&set, 0, sizeof set);
    memset(&logs, 0, sizeof logs);
    peer_check_init(&peers);
    /* Opened ahead of the first connection, while descriptors are still to be had. */
    if (listener >= 0 && !options->any_local_user && tcp)
        peer_check_open(&peers);
    /* Growing the set now gives poll its array even before the first connection, and means that
       adding first below finds room. */
    if (chunk == NULL || conn_set_grow(&set) != 0) {
        rc = ZUC_ERR_NOMEM;
        /* first belongs to serve() from the call on, so it is closed on this path too. */
        if (first != NULL)
            conn_close(first);
        goto done;
    }
    if (first != NULL)
        conn_set_add(&set, first);
    /* Ends on a stop, or when no connection is left and none can come: there is no listener, or
       end_with_host is set and at least one connection has been and gone. */
    while (!stopping && (set.count > 0 || (listener >= 0 && !(end_with_host && set.added > 0)))) {
        long long now = now_ms();
        /* wake is the time at which poll must return at the latest, 0 meaning no such time. A stop
           flag does not wake poll by itself, so it is looked at every 200 ms. */
        long long wake = options->stop != NULL ? now + 200 : 0;
        int nfds = 0;
        int ready;
        /* The listener is left out of poll while accepting is paused, or while the set is full and
           there is nobody to shed. Otherwise a waiting connection would make poll return at once,
           over and over. */
        const int listening = listener >= 0 && now >= paused_until
                           && (options->max_connections <= 0
                               || set.count < options->max_connections
                               || oldest_unproven(&set) >= 0);
        if (stop_requested(options))
            break;
        if (listening) {
            set.fds[nfds].fd = listener;
            set.fds[nfds].events = POLLIN;
            set.fds[nfds++].revents = 0;
        } else if (listener >= 0 && paused_until > now && (wake == 0 || paused_until < wake)) {
            wake = paused_until;
        }
        for (i = 0; i < set.count; ++i) {
            const long long due = silence_deadline(set.conns[i], handshake_ms, idle_ms);
            if (due > 0 && (wake == 0 || due < wake))
                wake = due;
            /* The connections follow the listener if it is polled, so conns[i] is at i + 1 then
               and at i otherwise. The loop after poll relies on this. */
            set.fds[nfds].fd = set.conns[i]->fd;
            set.fds[nfds].events = POLLIN;
            set.fds[nfds++].revents = 0;
        }
        /* A time that has already passed gives a timeout of 0 rather than a negative one, which
           would wait without end. */
        ready = poll(set.fds, (nfds_t)nfds, wake == 0 ? -1 : (int)(wake > now ? wake - now : 0));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            rc = ZUC_ERR_SYSTEM;
            break;
        }
        /* Connections first, from the back, so that closing one keeps the
         * indexes of those not yet looked at. */
        now = now_ms();
        for (i = set.count - 1; i >= 0; --i) {
            const short events = set.fds[i + (listening ? 1 : 0)].revents;
            long long due;
            int result = 0;
            if (events != 0) {
                /* Also called for a hang-up or an error alone: recv then reports the end or the
                   failure, after handing over what had still arrived. */
                result = conn_readable(set.conns[i], chunk);
                if (result == ZUC_STOP)
                    stopping = 1;
            }
            if (result != 0 || (events & (POLLERR | POLLNVAL)) != 0) {
                conn_set_remove(&set, i);
                continue;
            }
            /* Worked out again, because a line that has just come in moves the deadline. */
            due = silence_deadline(set.conns[i], handshake_ms, idle_ms);
            if (due > 0 && now >= due) {
                log_limited(&logs.silent, "dropped a connection silent for %d ms",
                            set.conns[i]->last_line_ms == 0 ? handshake_ms : idle_ms);
                conn_set_remove(&set, i);
            }
        }
        /* Accepting comes last, since it adds to and removes from the set, after which the entries
           in fds no longer match the connections. */
        if (listening && (set.fds[0].revents & POLLIN) != 0
            && accept_one(listener, role, tcp, &set, &peers, &logs, options))
            paused_until = now_ms() + 100;
    }
    for (i = 0; i < set.count; ++i)
        conn_close(set.conns[i]);
done:
    /* Prints the counts still held back, as no later report will do it. */
    log_flush(&logs.refused);
    log_flush(&logs.silent);
    log_flush(&logs.shed);
    log_flush(&logs.descriptors);
    peer_check_close(&peers);
    free(set.conns);
    free(set.fds);
    free(chunk);
    return rc;
}

void zuc_options_init(zuc_options *o)
{
    memset(o, 0, sizeof *o);
    /* The pointers are set one by one because C does not promise that all-zero bytes make a null
       pointer. The handler has to be filled in by the caller, or zuc_run refuses the options. */
    o->handler = NULL;
    o->user = NULL;
    o->ready = NULL;
    o->stop = NULL;
}

static int run_connect(const zuc_endpoint *e, const zuc_options *options)
{
    const long long deadline = now_ms() + timeout_or_default(options->connect_timeout_ms, 10000);
    const int tcp = e->path[0] == '\0';
    zuc_conn *conn;
    int fd;
    for (;;) {
        fd = connect_once(e);
        if (fd >= 0)
            break;
        /* A failed system call is tried again every 100 ms, so the companion may be started before
           the host listens; a path that is too long will not get better. With a timeout of 250 ms
           the attempts come at about 0, 100 and 200. */
        if (fd != ZUC_ERR_SYSTEM || now_ms() + 100 >= deadline || stop_requested(options))
            return fd;
        sleep_ms(100);
    }
    /* The listener reached must be the host's: its user, as the host checks
     * the companion's. */
    if (!options->any_local_user) {
        char reason[96];
        peer_check peers;
        int allowed;
        peer_check_init(&peers);
        allowed = peer_allowed(&peers, fd, tcp, options, reason, sizeof reason);
        peer_check_close(&peers);
        /* Checked before anything is read or sent, so a listener of another user gets no answers
           from the handler. */
        if (!allowed) {
            fprintf(stderr, "companion: not serving the listener reached: %s\n", reason);
            close(fd);
            return ZUC_ERR_PEER;
        }
    }
    conn = conn_open(fd, ZUC_CONNECT, tcp, options);
    if (conn == NULL)
        return ZUC_ERR_SYSTEM;
    /* Without a listener, serve() ends once this single connection is gone, and applies no limits
       on its silence. */
    return serve(-1, ZUC_CONNECT, tcp, conn, 0, options);
}

/* Whether a host started this process to listen at e and connects once:
 * e is the environment's endpoint and ZUSOCKET_ROLE says listen. */
static int started_to_listen_at(const zuc_endpoint *e)
{
    const char *role_text = getenv("ZUSOCKET_ROLE");
    zuc_endpoint from_env;
    if (role_text == NULL || strcmp(role_text, "listen") != 0
        || zuc_endpoint_from_env(&from_env) != 0)
        return 0;
    /* All three must match: a program that listens somewhere else keeps running after its first
       client, even with these variables set. */
    return from_env.role == e->role && from_env.port == e->port
        && strcmp(from_env.path, e->path) == 0;
}

static int run_listen(const zuc_endpoint *e, const zuc_options *options)
{
    /* A positive value ends with the host and a negative one keeps listening; 0 decides by how the
       process was started. */
    const int end_with_host = options->end_with_host > 0
                           || (options->end_with_host == 0 && started_to_listen_at(e));
    /* A copy, so that the port actually bound can be passed to the ready callback while the
       caller's endpoint stays as it was. */
    zuc_endpoint bound = *e;
    bound_file file;
    int listener;
    int rc;
    /* Stays empty for TCP, which tells the clean-up below that there is no file to remove. */
    file.path[0] = '\0';
    if (e->path[0] != '\0')
        listener = listen_local(e, &file);
    else
        listener = listen_tcp(e, &bound.port);
    if (listener < 0)
        return listener;
    (options->ready != NULL ? options->ready : announce)(options->user, &bound);
    rc = serve(listener, ZUC_LISTEN, e->path[0] == '\0', NULL, end_with_host, options);
    close(listener);
    if (file.path[0] != '\0') {
        struct stat info;
        /* Another process may have put its own socket at this path meanwhile; a file with a
           different device or inode is left in place. */
        if (lstat(file.path, &info) == 0 && info.st_dev == file.dev && info.st_ino == file.ino)
            unlink(file.path);
    }
    return rc;
}

int zuc_run(const zuc_endpoint *endpoint, const zuc_options *options)
{
    /* Checked once here, so the code below uses the handler without testing it. */
    if (endpoint == NULL || options == NULL || options->handler == NULL)
        return ZUC_ERR_USAGE;
    if (endpoint->role == ZUC_CONNECT)
        return run_connect(endpoint, options);
    return run_listen(endpoint, options);
}

/* Returns a constant string that must not be freed or changed. ZUC_ERR_SYSTEM gets a general text,
   the detail being in errno. */
const char *zuc_strerror(int code)
{
    switch (code) {
    case 0:
        return "no error";
    case ZUC_ERR_SYSTEM:
        return "a system call failed";
    case ZUC_ERR_NOMEM:
        return "out of memory";
    case ZUC_ERR_LINE_TOO_LONG:
        return "a line exceeded the maximum length";
    case ZUC_ERR_USAGE:
        return "bad argument or environment value";
    case ZUC_ERR_NO_ENDPOINT:
        return "neither ZUSOCKET_PORT nor ZUSOCKET_SOCKET is set";
    case ZUC_ERR_PATH_TOO_LONG:
        return "local socket path too long";
    case ZUC_ERR_IN_USE:
        return "address already in use";
    case ZUC_ERR_CLOSED:
        return "connection closed by the peer";
    case ZUC_ERR_TIMEOUT:
        return "timed out";
    case ZUC_ERR_PEER:
        return "the peer belongs to another user";
    default:
        return "unknown error";
    }
}
