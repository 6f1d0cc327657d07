/* SPDX-License-Identifier: MIT */
/* The companion's side of a ZuSocket connection; see zucompanion.h. */
#if !defined(_POSIX_C_SOURCE) || _POSIX_C_SOURCE < 200809L
#  undef _POSIX_C_SOURCE
/* System headers read this macro when they are included to decide which POSIX declarations to
   offer, so it has to be settled before the first include below. */
#  define _POSIX_C_SOURCE 200809L
#endif

#include "zucompanion.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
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

#ifndef MSG_NOSIGNAL
/* Where the platform lacks the flag, 0 keeps the sendmsg() call compiling, and SIGPIPE is then
   held off by the SO_NOSIGPIPE option that prepare_socket() sets where that exists. */
#  define MSG_NOSIGNAL 0
#endif

/* serve() allocates one chunk of this size and conn_readable() asks recv() for as many bytes, so
   both must use the same constant. It does not limit lines: the line reader joins a longer one
   from several reads. */
#define ZUC_READ_CHUNK 65536
/* Counts the id characters without the "#" after them, which is why offsets into a request line
   use ZUC_ID_LEN + 1. */
#define ZUC_ID_LEN 4

/* ---- buffers ---------------------------------------------------------- */

void zuc_buf_init(zuc_buf *b)
{
    b->data = NULL;
    b->len = 0;
    b->cap = 0;
}

void zuc_buf_free(zuc_buf *b)
{
    /* free() accepts the NULL of an empty buffer, and resetting the fields afterwards makes a
       second call harmless and the buffer usable again. */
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
    /* Starts at 64 bytes and doubles, so many small appends cost few reallocations. With cap 0 and
       need 100 it goes 64, 128; with a limit of 101 the 128 is cut to 101, which still covers need
       because need <= limit. */
    next = *cap ? *cap : 64;
    while (next < need) {
        /* Doubling past half of the size_t range would wrap to a small number, so the exact need
           is taken instead. */
        if (next > ((size_t)-1) / 2) {
            next = need;
            break;
        }
        next *= 2;
    }
    if (next > limit)
        next = limit;
    /* The result goes to a separate variable because a failed realloc() leaves the old block
       allocated. *data and *cap change only on success, so the caller's contents survive a
       failure. */
    grown = (char *)realloc(*data, next);
    if (grown == NULL)
        return ZUC_ERR_NOMEM;
    *data = grown;
    *cap = next;
    return 0;
}

int zuc_buf_append(zuc_buf *b, const void *data, size_t n)
{
    /* Ensures that len + n + 1, with the terminator's byte, cannot wrap in the reserve() call. */
    if (n >= ((size_t)-1) - b->len)
        return ZUC_ERR_NOMEM;
    if (reserve(&b->data, &b->cap, b->len + n + 1, (size_t)-1) != 0)
        return ZUC_ERR_NOMEM;
    /* With n == 0 data may be NULL, which memcpy() does not accept even for zero bytes. The append
       still allocates and terminates, so an empty append turns a NULL data into an empty string. */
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

/* Copies runs of plain bytes in one go and breaks off only at a byte that needs an escape; start
   marks the first byte not yet copied. For the three bytes a"b it appends a, then the two-byte
   escape at i = 1, sets start to 2 and appends b after the loop. When memory runs out midway, the
   parts already appended stay in the buffer. */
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
        /* The unsigned type matters: where char is signed, UTF-8 bytes from 0x80 up would be
           negative, compare below 0x20 and be escaped as control characters. */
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
    r->failed = 0;
}

void zuc_line_reader_free(zuc_line_reader *r)
{
    /* Leaves failed and max_line as they are, so a reader freed after a failed push still refuses
       later input. */
    free(r->buf);
    r->buf = NULL;
    r->len = 0;
    r->cap = 0;
}

/* Moves each segment up to a newline, or to the end of the data, into buf and calls fn when a
   newline completed it. Pushing "SY" stores two bytes and returns; pushing "N\nAC" next completes
   "SYN", calls fn with length 3 and keeps "AC" for a later push. */
int zuc_line_reader_push(zuc_line_reader *r, const void *data, size_t n, zuc_line_fn fn, void *user)
{
    const char *p = (const char *)data;
    if (r->failed)
        return r->failed;
    while (n > 0) {
        const char *newline = (const char *)memchr(p, '\n', n);
        const size_t segment = newline ? (size_t)(newline - p) : n;
        int rc;
        /* r->len never exceeds max_line, so the subtraction cannot wrap. */
        if (segment > r->max_line - r->len) {
            r->failed = ZUC_ERR_LINE_TOO_LONG;
            zuc_line_reader_free(r);
            return r->failed;
        }
        /* The extra byte is for the NUL written before fn is called. The limit max_line + 1 stops
           the doubling from reserving more than the longest permitted line needs. */
        if (reserve(&r->buf, &r->cap, r->len + segment + 1, r->max_line + 1) != 0) {
            r->failed = ZUC_ERR_NOMEM;
            zuc_line_reader_free(r);
            return r->failed;
        }
        if (segment > 0)
            memcpy(r->buf + r->len, p, segment);
        r->len += segment;
        if (newline == NULL)
            return 0;
        r->buf[r->len] = '\0';
        rc = fn(user, r->buf, r->len);
        /* The buffer is reused for the next line, so the pointer fn received is valid only during
           that call; a callback that needs the text later must copy it. */
        r->len = 0;
        p = newline + 1;
        n -= segment + 1;
        /* A nonzero result drops the rest of this push's data, but does not set failed: the reader
           is empty and would accept another push. */
        if (rc != 0)
            return rc;
    }
    return 0;
}

/* ---- frames and the envelope ------------------------------------------ */

static size_t decimal_digits(size_t value)
{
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
    /* Looks for the smallest digit count that agrees with the total it produces. For the 7 bytes
       of "SYN-ACK", other is 11: one digit gives 12, which needs two, and two give 13, so the
       frame is "FCS13#SYN-ACK". A payload of 94 gives 98 + 2 = 100, which needs three digits,
       hence 101. An empty payload gives 5. */
    size_t digits = 1;
    while (decimal_digits(other + digits) != digits)
        ++digits;
    return other + digits;
}

size_t zuc_frame_header(char *out, size_t payload_len)
{
    char digits[24];
    size_t value = zuc_frame_length(payload_len);
    size_t count = 0;
    size_t i;
    /* Produces the digits from the lowest up, so 13 is stored as '3', '1' and the loop below
       copies them in reverse. */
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

int zuc_split_envelope(const char *line, size_t len, const char **body, size_t *body_len)
{
    /* The length test comes first so that line[4] is within the line. "0001#" has the minimum of
       five bytes and yields an empty body; the body points into line and is not a copy. */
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
    e->path[0] = '\0';
}

int zuc_endpoint_local(zuc_endpoint *e, zuc_role role, const char *name)
{
    const char *dir = NULL;
    int written;
    if (name == NULL || name[0] == '\0')
        return ZUC_ERR_USAGE;
    if (strchr(name, '/') == NULL) {
        dir = getenv("XDG_RUNTIME_DIR");
        if (dir == NULL || dir[0] == '\0')
            dir = getenv("TMPDIR");
        if (dir == NULL || dir[0] == '\0')
            dir = "/tmp";
    }
    if (dir != NULL) {
        /* dir is not empty here, since empty environment values were passed over above, so dir_len
           - 1 is a valid index. Both "/tmp" and "/tmp/" with the name "echo" give "/tmp/echo". */
        const size_t dir_len = strlen(dir);
        const char *separator = dir[dir_len - 1] == '/' ? "" : "/";
        written = snprintf(e->path, sizeof e->path, "%s%s%s", dir, separator, name);
    } else {
        written = snprintf(e->path, sizeof e->path, "%s", name);
    }
    /* snprintf() returns the length the full text would have had, so a value of 108 or more means
       the path was cut. The cut text is erased because it would name a different file. */
    if (written < 0 || (size_t)written >= sizeof e->path) {
        e->path[0] = '\0';
        return ZUC_ERR_PATH_TOO_LONG;
    }
    e->role = role;
    e->port = 0;
    return 0;
}

static int parse_port(const char *text, unsigned short *port)
{
    unsigned long value = 0;
    const char *p = text;
    if (*p == '\0')
        return ZUC_ERR_USAGE;
    for (; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return ZUC_ERR_USAGE;
        /* The range is tested after each digit, so value stays at most 655359 and cannot overflow
           however long the text is. Signs and spaces are refused, while leading zeros pass:
           "00080" is 80. */
        value = value * 10 + (unsigned long)(*p - '0');
        if (value > 65535)
            return ZUC_ERR_USAGE;
    }
    *port = (unsigned short)value;
    return 0;
}

int zuc_endpoint_from_env(zuc_endpoint *e)
{
    const char *port_text = getenv("ZUSOCKET_PORT");
    const char *socket_name = getenv("ZUSOCKET_SOCKET");
    const char *role_text = getenv("ZUSOCKET_ROLE");
    int role = -1; /* -1: by the value */
    /* An empty variable counts as unset, so a launcher may clear one by setting it to "" without
       causing the both-are-set error below. */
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
    if (port_text != NULL && socket_name != NULL)
        return ZUC_ERR_USAGE;
    if (socket_name != NULL)
        return zuc_endpoint_local(e, role == ZUC_CONNECT ? ZUC_CONNECT : ZUC_LISTEN, socket_name);
    if (port_text != NULL) {
        unsigned short port = 0;
        if (parse_port(port_text, &port) != 0)
            return ZUC_ERR_USAGE;
        /* Without a stated role the port decides: 0 asks for a free port, which makes sense only
           for listening, while 4711 names a port to connect to. An explicit "connect" with port 0
           is refused next, as there is nothing to connect to. */
        if (role == -1)
            role = port == 0 ? ZUC_LISTEN : ZUC_CONNECT;
        if (role == ZUC_CONNECT && port == 0)
            return ZUC_ERR_USAGE;
        zuc_endpoint_tcp(e, (zuc_role)role, port);
        return 0;
    }
    return ZUC_ERR_NO_ENDPOINT;
}

/* ---- connections ------------------------------------------------------ */

struct zuc_conn {
    /* The connection owns fd and the reader, both released in conn_close(). options is only
       borrowed and must outlive the connection. */
    int fd;
    zuc_role role;
    zuc_line_reader reader;
    const zuc_options *options;
};

static long long now_ms(void)
{
    struct timespec ts;
    /* The monotonic clock is not moved when the system time is set, so the deadline in
       run_connect() keeps its length. */
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static void sleep_ms(long ms)
{
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (ms % 1000) * 1000000L;
    /* On a signal nanosleep() stores the time left in ts, so the next round sleeps only for the
       remainder. */
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

static int set_nonblocking(int fd)
{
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
    /* Non-blocking mode is what lets send_all() apply its write timeout through poll() and keeps a
       read without data from holding up the loop in serve(). */
    return set_nonblocking(fd);
}

static int timeout_or_default(int value, int fallback)
{
    return value > 0 ? value : fallback;
}

/* Writes all iov parts, waiting for a slow peer up to the write timeout. */
static int send_all(const zuc_conn *conn, struct iovec *iov, int count)
{
    /* The timeout covers one wait for the socket to become writable, not the whole frame: it
       starts afresh after each partial write, so a large frame to a slow but reading peer may take
       longer in total. */
    const int timeout_ms = timeout_or_default(conn->options->write_timeout_ms, 30000);
    while (count > 0) {
        struct msghdr message;
        ssize_t sent;
        memset(&message, 0, sizeof message);
        message.msg_iov = iov;
        message.msg_iovlen = count;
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
            if (ready < 0 && errno != EINTR)
                return ZUC_ERR_SYSTEM;
            continue;
        }
        /* A write may end inside a part. With parts of 6 and 7 bytes and sent = 8, the first part
           is skipped, sent drops to 2, and the second part then starts 2 bytes further on with 5
           left. This changes the caller's iov array. */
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
    /* The parts are gathered by sendmsg() without being copied into one buffer, and empty ones are
       left out. The header's length must cover prefix and body together; the casts drop const
       although sending only reads the bytes. */
    iov[count].iov_base = header;
    iov[count++].iov_len = zuc_frame_header(header, prefix_len + body_len);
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

int zuc_send(zuc_conn *conn, const void *payload, size_t len)
{
    return send_frame(conn, NULL, 0, (const char *)payload, len);
}

static void print_line(const char *line, size_t len)
{
    size_t i;
    fputs("companion received \"", stderr);
    for (i = 0; i < len; ++i) {
        const unsigned char c = (unsigned char)line[i];
        /* Control bytes are written as hex so a received line cannot act on the terminal or break
           the output line; bytes from 0x80 up pass unchanged, which keeps UTF-8 readable. */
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
    if (options->verbose)
        print_line(line, len);
    /* "SYN" may come again on the same connection; each one is answered. */
    if (len == 3 && memcmp(line, "SYN", 3) == 0)
        return send_frame(conn, NULL, 0, "SYN-ACK", 7);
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
        request.id = line;
    } else {
        request.text = line;
        request.len = len;
        request.id = NULL;
    }
    zuc_buf_init(&out);
    rc = options->handler(options->user, &request, &out);
    if (rc == 0) {
        /* The id points at the start of the request line, so sending ZUC_ID_LEN + 1 bytes from it
           repeats the "#" too. A failed send becomes rc and closes the connection, as a handler's
           negative value does. */
        rc = send_frame(conn, request.id, request.id ? ZUC_ID_LEN + 1 : 0, out.data, out.len);
    } else if (rc == ZUC_NO_ANSWER) {
        /* Turned into 0 because a nonzero result would stop the line reader and make serve() close
           the connection. ZUC_STOP is passed on unchanged for serve() to recognise. */
        rc = 0;
    }
    zuc_buf_free(&out);
    return rc;
}

/* Takes over fd: on failure it is closed here, so callers must not close it again. */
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
    /* The peer has ended its side; an unfinished line still in the reader is discarded with the
       connection. */
    if (got == 0)
        return ZUC_ERR_CLOSED;
    /* No data after a wake-up is not an error, so the connection stays open and is polled again. */
    if (got < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : ZUC_ERR_SYSTEM;
    rc = zuc_line_reader_push(&conn->reader, chunk, (size_t)got, on_line, conn);
    if (rc == ZUC_ERR_LINE_TOO_LONG && conn->options->verbose)
        fputs("companion: line longer than the maximum, connection closed\n", stderr);
    return rc;
}

/* ---- listening and connecting ----------------------------------------- */

static int fill_unix(struct sockaddr_un *address, const char *path)
{
    memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    /* Tested against sun_path itself, as its size differs between systems and can be smaller than
       the endpoint's 108 bytes. Using >= leaves room for the terminator. */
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
        /* close() may change errno, and callers need the reason connect() failed: listen_local()
           tests it for ECONNREFUSED. */
        const int saved = errno;
        close(fd);
        errno = saved;
        return ZUC_ERR_SYSTEM;
    }
    return fd;
}

/* Where a listening local socket was bound, to remove that file and no other. */
typedef struct bound_file {
    char path[108];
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
        if (info.st_uid != geteuid()) {
            errno = EPERM;
            return ZUC_ERR_SYSTEM;
        }
        zuc_endpoint probe = *e;
        const int probe_fd = connect_once(&probe);
        if (probe_fd >= 0) {
            close(probe_fd);
            return ZUC_ERR_IN_USE;
        }
        /* After another failure the file stays, and bind() below then reports the address as in
           use. */
        if (errno == ECONNREFUSED)
            unlink(e->path);
    }
    fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        return ZUC_ERR_SYSTEM;
    if (bind(fd, (struct sockaddr *)&address, sizeof address) != 0) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return saved == EADDRINUSE ? ZUC_ERR_IN_USE : ZUC_ERR_SYSTEM;
    }
    /* Nobody can connect before listen(), so the file is private from the start. */
    if (chmod(e->path, S_IRUSR | S_IWUSR) != 0 || lstat(e->path, &info) != 0
        || listen(fd, 16) != 0) {
        const int saved = errno;
        close(fd);
        unlink(e->path);
        errno = saved;
        return ZUC_ERR_SYSTEM;
    }
    /* Filled in only once the listener is complete, so a non-empty file path tells run_listen()
       that there is a socket file to remove. */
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
    /* For port 0 the system picks the port during bind(), and getsockname() is how the actual
       number reaches the caller. */
    if (listen(fd, 16) != 0 || getsockname(fd, (struct sockaddr *)&address, &length) != 0) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return ZUC_ERR_SYSTEM;
    }
    *port = ntohs(address.sin_port);
    return fd;
}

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
    /* Output to a pipe is buffered, so without the flush a parent process waiting for this line
       would not see it while the companion runs. */
    fflush(stdout);
}

static int stop_requested(const zuc_options *options)
{
    return options->stop != NULL && *options->stop != 0;
}

/* Serves the listener (or -1) and the connections until nothing is left or a
 * stop is asked for. */
static int serve(int listener, zuc_role role, int tcp, zuc_conn *first, const zuc_options *options)
{
    /* One thread handles all connections by turns: poll() waits, conn_readable() reads and
       answers, and a nonzero result ends that connection. The function owns first and closes it on
       every path, but leaves the listener to its caller. */
    const int max_connections = options->max_connections > 0 ? options->max_connections : 64;
    zuc_conn **conns = (zuc_conn **)calloc((size_t)max_connections, sizeof *conns);
    struct pollfd *fds = (struct pollfd *)calloc((size_t)max_connections + 1, sizeof *fds);
    char *chunk = (char *)malloc(ZUC_READ_CHUNK);
    int count = 0;
    int stopping = 0;
    int rc = 0;
    int i;
    if (conns == NULL || fds == NULL || chunk == NULL) {
        rc = ZUC_ERR_NOMEM;
        if (first != NULL)
            conn_close(first);
        goto done;
    }
    if (first != NULL)
        conns[count++] = first;
    while (!stopping && (listener >= 0 || count > 0)) {
        int nfds = 0;
        int ready;
        /* At the maximum the listener is left out of the poll set, so new clients wait in the
           system's queue until a connection closes. The value is kept for the whole round because
           it also fixes whether connection i is at fds[i] or fds[i + 1]. */
        const int listening = listener >= 0 && count < max_connections;
        if (stop_requested(options))
            break;
        if (listening) {
            fds[nfds].fd = listener;
            fds[nfds].events = POLLIN;
            fds[nfds++].revents = 0;
        }
        for (i = 0; i < count; ++i) {
            fds[nfds].fd = conns[i]->fd;
            fds[nfds].events = POLLIN;
            fds[nfds++].revents = 0;
        }
        /* With a stop flag the wait ends at least every 200 ms, since a signal arriving between
           the check above and poll() would not interrupt it. Without one there is nothing to
           check, so it waits for as long as it takes. */
        ready = poll(fds, (nfds_t)nfds, options->stop != NULL ? 200 : -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            rc = ZUC_ERR_SYSTEM;
            break;
        }
        /* Connections first, from the back, so that closing one keeps the
         * indexes of those not yet looked at. */
        for (i = count - 1; i >= 0; --i) {
            const short events = fds[i + (listening ? 1 : 0)].revents;
            int result;
            if (events == 0)
                continue;
            result = conn_readable(conns[i], chunk);
            if (result == ZUC_STOP)
                stopping = 1;
            if (result != 0 || (events & (POLLERR | POLLNVAL)) != 0) {
                conn_close(conns[i]);
                /* The last entry fills the gap. Closing index 1 of 3 moves entry 2 there, which
                   was already handled, and index 0 still matches its pollfd. */
                conns[i] = conns[--count];
            }
        }
        /* Accepting after the loop above matters: a new connection has no entry in fds for this
           round and is first polled in the next. */
        if (listening && (fds[0].revents & POLLIN) != 0) {
            const int fd = accept(listener, NULL, NULL);
            if (fd >= 0) {
                zuc_conn *conn = conn_open(fd, role, tcp, options);
                if (conn != NULL)
                    conns[count++] = conn;
            }
        }
    }
    for (i = 0; i < count; ++i)
        conn_close(conns[i]);
done:
    free(conns);
    free(fds);
    free(chunk);
    return rc;
}

void zuc_options_init(zuc_options *o)
{
    memset(o, 0, sizeof *o);
    /* The pointers are set separately because C does not promise that all-zero bytes form a null
       pointer. */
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
        /* Failed system calls are retried, since the server may not be up yet, but a path that is
           too long stays so. Adding the 100 ms pause avoids sleeping past the deadline: with a
           timeout of 50 there is one attempt. */
        if (fd != ZUC_ERR_SYSTEM || now_ms() + 100 >= deadline || stop_requested(options))
            return fd;
        sleep_ms(100);
    }
    conn = conn_open(fd, ZUC_CONNECT, tcp, options);
    if (conn == NULL)
        return ZUC_ERR_SYSTEM;
    return serve(-1, ZUC_CONNECT, tcp, conn, options);
}

static int run_listen(const zuc_endpoint *e, const zuc_options *options)
{
    zuc_endpoint bound = *e;
    bound_file file;
    int listener;
    int rc;
    file.path[0] = '\0';
    if (e->path[0] != '\0')
        listener = listen_local(e, &file);
    else
        listener = listen_tcp(e, &bound.port);
    if (listener < 0)
        return listener;
    (options->ready != NULL ? options->ready : announce)(options->user, &bound);
    rc = serve(listener, ZUC_LISTEN, e->path[0] == '\0', NULL, options);
    close(listener);
    if (file.path[0] != '\0') {
        struct stat info;
        /* The path may by now belong to a socket created by another process, so it is removed only
           if device and inode still match what listen_local() recorded. */
        if (lstat(file.path, &info) == 0 && info.st_dev == file.dev && info.st_ino == file.ino)
            unlink(file.path);
    }
    return rc;
}

int zuc_run(const zuc_endpoint *endpoint, const zuc_options *options)
{
    if (endpoint == NULL || options == NULL || options->handler == NULL)
        return ZUC_ERR_USAGE;
    if (endpoint->role == ZUC_CONNECT)
        return run_connect(endpoint, options);
    return run_listen(endpoint, options);
}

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
    /* The positive handler results ZUC_NO_ANSWER and ZUC_STOP are not errors and end here as well.
       The returned strings are constants and must not be freed. */
    default:
        return "unknown error";
    }
}
