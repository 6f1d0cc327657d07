/* SPDX-License-Identifier: MIT */
/*
 * Echo companion in C, like `zusocket companion`: listening, it answers the
 * request IIII#TEXT with IIII#{"echo":TEXT}, or with IIII#TEXT when TEXT
 * starts with "raw:"; connected to a ZuSocketServer, it answers every line
 * with a frame of the same text.
 *
 *     echo_companion --port 4711              listen for request clients (0: any port)
 *     echo_companion --port 4712 --connect    connect to a ZuSocketServer
 *     echo_companion --socket NAME [--connect]  the same over a local socket
 *     echo_companion                          from ZUSOCKET_PORT / ZUSOCKET_SOCKET / ZUSOCKET_ROLE
 *
 * Only peers of its own user are served unless --any-local-user is given;
 * listening, a connection that sends no line within --handshake-timeout MS
 * (default 30000, 0: never) is dropped, and with --idle-timeout MS one that
 * sends none for that long after its first.
 *
 * Listening, it prints {"listening":PORT} (or the socket's path) first and
 * runs until stopped; connected, it ends when the server closes the connection.
 */
/* sigaction() is POSIX, not C99. */
#define _POSIX_C_SOURCE 200809L

#include "zucompanion.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static volatile sig_atomic_t g_stop = 0;

static void on_signal(int signal_number)
{
    (void)signal_number;
    g_stop = 1;
}

static int echo(void *user, const zuc_request *request, zuc_buf *out)
{
    (void)user;
    if (request->role == ZUC_CONNECT
        || (request->len >= 4 && memcmp(request->text, "raw:", 4) == 0))
        return zuc_buf_append(out, request->text, request->len);
    if (zuc_buf_append_str(out, "{\"echo\":") != 0
        || zuc_buf_append_json_string(out, request->text, request->len) != 0
        || zuc_buf_append_str(out, "}") != 0)
        return -1;
    return 0;
}

static int usage(const char *program)
{
    fprintf(stderr,
            "usage: %s [--port P | --socket NAME] [--connect] [--verbose] [--timeout MS]\n"
            "          [--handshake-timeout MS] [--idle-timeout MS] [--any-local-user]\n"
            "without --port or --socket: ZUSOCKET_PORT / ZUSOCKET_SOCKET / ZUSOCKET_ROLE\n",
            program);
    return 2;
}

int main(int argc, char **argv)
{
    const char *port = NULL;
    const char *socket_name = NULL;
    int connect = 0;
    int rc;
    int i;
    zuc_endpoint endpoint;
    zuc_options options;
    struct sigaction action;

    zuc_options_init(&options);
    for (i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--port") == 0 && i + 1 < argc)
            port = argv[++i];
        else if (strcmp(argv[i], "--socket") == 0 && i + 1 < argc)
            socket_name = argv[++i];
        else if (strcmp(argv[i], "--connect") == 0)
            connect = 1;
        else if (strcmp(argv[i], "--verbose") == 0)
            options.verbose = 1;
        else if (strcmp(argv[i], "--timeout") == 0 && i + 1 < argc)
            options.connect_timeout_ms = atoi(argv[++i]);
        else if (strcmp(argv[i], "--handshake-timeout") == 0 && i + 1 < argc)
            options.handshake_timeout_ms = atoi(argv[++i]) > 0 ? atoi(argv[i]) : -1;
        else if (strcmp(argv[i], "--idle-timeout") == 0 && i + 1 < argc)
            options.idle_timeout_ms = atoi(argv[++i]);
        else if (strcmp(argv[i], "--any-local-user") == 0)
            options.any_local_user = 1;
        else
            return usage(argv[0]);
    }
    if (port != NULL && socket_name != NULL)
        return usage(argv[0]);
    if (socket_name != NULL) {
        rc = zuc_endpoint_local(&endpoint, connect ? ZUC_CONNECT : ZUC_LISTEN, socket_name);
    } else if (port != NULL) {
        char *end = NULL;
        const long value = strtol(port, &end, 10);
        if (*port == '\0' || *end != '\0' || value < 0 || value > 65535 || (connect && value == 0))
            return usage(argv[0]);
        zuc_endpoint_tcp(&endpoint, connect ? ZUC_CONNECT : ZUC_LISTEN, (unsigned short)value);
        rc = 0;
    } else {
        rc = zuc_endpoint_from_env(&endpoint);
    }
    if (rc != 0) {
        fprintf(stderr, "echo_companion: %s\n", zuc_strerror(rc));
        return rc == ZUC_ERR_NO_ENDPOINT ? usage(argv[0]) : 2;
    }

    memset(&action, 0, sizeof action);
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, NULL);
    sigaction(SIGTERM, &action, NULL);

    options.handler = echo;
    options.stop = &g_stop;
    rc = zuc_run(&endpoint, &options);
    if (rc != 0) {
        fprintf(stderr, "echo_companion: %s", zuc_strerror(rc));
        if (rc == ZUC_ERR_SYSTEM)
            perror("");
        else
            fputc('\n', stderr);
        return 1;
    }
    return 0;
}
