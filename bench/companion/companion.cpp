// SPDX-License-Identifier: MIT
// The companion every benchmark row talks to: single-threaded, raw POSIX
// sockets and epoll, no Qt, so its cost is the same whatever host it serves.
//
//   bench_companion serve  --answer N [--unix PATH]
//                                               listen (on the local socket PATH when
//                                               given); answer each request line
//   bench_companion rep    --answer N [--unix PATH]
//                                               the same answers over ZeroMQ REP, on
//                                               tcp:// (ipc://PATH when given)
//   bench_companion stream --port P --conns N --frames M
//                                               N connections, M 70-byte frames each
//   bench_companion flood  (--port P | --listen) --seconds S
//                                               stream 70-byte frames for S seconds
//   bench_companion idle   --port P --conns N   "connect" on stdin opens N connections and
//                                               prints "ready" once all are greeted; "close" ends them
//
// Listening modes print "port <n>" (or "path <PATH>") on standard output once bound; every mode
// ends when its standard input closes, so it never outlives its host.

#include "BenchWire.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#ifdef ZU_BENCH_HAVE_ZMQ
#  include <zmq.h>
#endif

namespace {

// The size follows from BenchWire::frame: 64 payload bytes plus "FCS", two digits and "#" make 70.
// The patching offsets in refill and the division in finishFlood rely on it.
constexpr int kStreamFrameSize = 70;
constexpr std::size_t kChunkBytes = 64 * 1024;

enum class Mode { Serve, Rep, Stream, Flood, Idle };

struct Options {
    Mode mode = Mode::Serve;
    int nPort = 0;
    int nConns = 1;
    long nFrames = 0;
    int nAnswer = 32;
    double dSeconds = 5;
    bool bListen = false;
    std::string strUnix; // serve on this local socket instead of TCP
};

// State of one socket. strOut is cleared only once it has gone out in full; until then nOutPos
// marks the first unsent byte. nStreamBytesSent also counts the 13-byte greeting, because
// bStreaming is set before that greeting is flushed.
struct Conn {
    int nFd = -1;
    int nTag = 0;
    std::string strIn;
    std::string strOut;
    std::size_t nOutPos = 0;
    bool bStreaming = false;
    bool bAcked = false;
    long nSeq = 0;
    long nStreamBytesSent = 0;
    bool bWantOut = false;
};

double now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Reads errno, so it must follow the failing call with nothing in between that could change it. It
// exits at once with status 2.
void fail(const char *pWhat)
{
    std::fprintf(stderr, "bench_companion: %s: %s\n", pWhat, std::strerror(errno));
    std::exit(2);
}

void raiseDescriptorLimit()
{
    // In idle mode each connection costs a descriptor, so --conns may exceed the usual soft limit.
    // If raising it fails, the program runs on, and socket() reports the shortage later.
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

void setNonBlocking(int nFd)
{
    fcntl(nFd, F_SETFL, fcntl(nFd, F_GETFL) | O_NONBLOCK);
}

// Without this, small answers could be held back by Nagle's algorithm and distort the timings. The
// result is not looked at: addConn also calls this for connections on the local socket, where the
// TCP option does not apply.
void setNoDelay(int nFd)
{
    const int nOne = 1;
    setsockopt(nFd, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof nOne);
}

sockaddr_in loopback(int nPort)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(nPort));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

} // namespace

namespace {

// One epoll loop over the listener, the connections and standard input.
class Companion
{
public:
    explicit Companion(const Options &options)
        : m_options(options)
    {
        m_nEpoll = epoll_create1(0);
        if (m_nEpoll < 0)
            fail("epoll_create1");
        // epoll does not take regular files, so standard input has to be a pipe, a terminal or the
        // like; otherwise watch ends the program here.
        watch(STDIN_FILENO, EPOLLIN);
        // The answer is built once, and later only its four id bytes are overwritten, so the
        // length in its header stays right. With --answer 32 the payload is 4 + 5 + 32 = 41 bytes
        // and the frame "FCS47#0000#raw:abc...", which puts the id at offset 6.
        m_strAnswer =
                BenchWire::frame(BenchWire::answerPayload("0000", std::size_t(options.nAnswer)));
        m_nAnswerIdAt = m_strAnswer.find('#') + 1;
        m_strStreamFrame = BenchWire::frame(std::string(kStreamFrameSize - 6, '.'));
        // Lays out the fixed fields behind the six header bytes: tag at 6 to 9, "#" at 10, ten
        // sequence digits at 11 to 20, "#" at 21. The replacement is 16 bytes for 16, so the frame
        // stays 70 bytes long.
        m_strStreamFrame.replace(6, 16, "0000#0000000000#");
    }

    int run()
    {
        // Idle mode opens nothing here, since it waits for "connect" on standard input. The last
        // branch takes whatever mode is left as a connecting one, which is why main handles Rep
        // before it gets here.
        if (m_options.mode == Mode::Serve && !m_options.strUnix.empty())
            listenLocal();
        else if (m_options.mode == Mode::Serve
                 || (m_options.mode == Mode::Flood && m_options.bListen))
            listenLoopback();
        else if (m_options.mode != Mode::Idle)
            connectAll();

        std::vector<epoll_event> listEvents(256);
        while (!m_bQuit) {
            int nTimeout = -1;
            // The deadline is looked at once per pass, and only after a first greeting has set it.
            // Until then the wait has no timeout.
            if (m_options.mode == Mode::Flood && m_dFloodEnd > 0) {
                const double dLeft = m_dFloodEnd - now();
                if (dLeft <= 0) {
                    finishFlood();
                    break;
                }
                // Rounds up to a whole millisecond. With 0.4 ms left, plain truncation would give
                // a timeout of 0 and the loop would spin until the deadline.
                nTimeout = int(dLeft * 1000) + 1;
            }
            const int nReady =
                    epoll_wait(m_nEpoll, listEvents.data(), int(listEvents.size()), nTimeout);
            if (nReady < 0) {
                if (errno == EINTR)
                    continue;
                fail("epoll_wait");
            }
            for (int i = 0; i < nReady && !m_bQuit; ++i) {
                const int nFd = listEvents[std::size_t(i)].data.fd;
                const uint32_t nEvents = listEvents[std::size_t(i)].events;
                if (nFd == STDIN_FILENO)
                    readStdin();
                else if (nFd == m_nListener)
                    acceptAll();
                else
                    serviceConn(nFd, nEvents);
            }
        }
        return 0;
    }

private:
    void watch(int nFd, uint32_t nEvents)
    {
        epoll_event event{};
        event.events = nEvents;
        event.data.fd = nFd;
        if (epoll_ctl(m_nEpoll, EPOLL_CTL_ADD, nFd, &event) < 0)
            fail("epoll_ctl");
    }

    void rewatch(Conn &conn, bool bWantOut)
    {
        // Polling is level-triggered, so a writable socket with EPOLLOUT set would wake the loop
        // on every pass. The flag is therefore set only while there is something to send, and the
        // comparison saves a system call when nothing changes.
        if (conn.bWantOut == bWantOut)
            return;
        conn.bWantOut = bWantOut;
        epoll_event event{};
        event.events = EPOLLIN | (bWantOut ? EPOLLOUT : 0u);
        event.data.fd = conn.nFd;
        epoll_ctl(m_nEpoll, EPOLL_CTL_MOD, conn.nFd, &event);
    }

    void listenLoopback()
    {
        m_nListener = socket(AF_INET, SOCK_STREAM, 0);
        const int nOne = 1;
        setsockopt(m_nListener, SOL_SOCKET, SO_REUSEADDR, &nOne, sizeof nOne);
        // Port 0 lets the kernel pick a free port; getsockname then reads back which one it was.
        sockaddr_in addr = loopback(0);
        if (bind(m_nListener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0
            || listen(m_nListener, 128) < 0)
            fail("listen");
        socklen_t nLen = sizeof addr;
        getsockname(m_nListener, reinterpret_cast<sockaddr *>(&addr), &nLen);
        setNonBlocking(m_nListener);
        watch(m_nListener, EPOLLIN);
        // Printed only after listen, so the host can connect as soon as it reads the line. The
        // flush matters because output to a pipe is otherwise held in the buffer.
        std::printf("port %d\n", ntohs(addr.sin_port));
        std::fflush(stdout);
    }

    void listenLocal()
    {
        m_nListener = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The path must leave room for a terminating zero, which the zeroed addr already supplies.
        if (m_options.strUnix.size() >= sizeof addr.sun_path)
            fail("socket path too long");
        std::memcpy(addr.sun_path, m_options.strUnix.data(), m_options.strUnix.size());
        // A socket file left by an earlier run would make bind fail with "address in use".
        unlink(m_options.strUnix.c_str());
        if (bind(m_nListener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0
            || listen(m_nListener, 128) < 0)
            fail("listen");
        setNonBlocking(m_nListener);
        watch(m_nListener, EPOLLIN);
        std::printf("path %s\n", m_options.strUnix.c_str());
        std::fflush(stdout);
    }

    void acceptAll()
    {
        for (;;) {
            // The listener is non-blocking, so accept fails once the queue is empty, and that ends
            // the loop. Connections still waiting after another error are reported again by the
            // next epoll_wait.
            const int nFd = accept(m_nListener, nullptr, nullptr);
            if (nFd < 0)
                return;
            addConn(nFd);
        }
    }

    void connectAll()
    {
        for (int i = 0; i < m_options.nConns; ++i)
            connectOne();
    }

    // Keeps only a few connections ungreeted at a time: the host's accept queue
    // is short, and a dropped connection attempt is retried only after a second.
    void connectPaced()
    {
        // With --conns 1000, "connect" opens 32 connections at first. After that handleLine calls
        // this method on each greeting, so every "SYN" line received makes room for one more.
        constexpr int kUngreeted = 32;
        while (m_nOpened < m_options.nConns && m_nOpened - m_nGreeted < kUngreeted)
            connectOne();
    }

    void connectOne()
    {
        const int nFd = socket(AF_INET, SOCK_STREAM, 0);
        if (nFd < 0)
            fail("socket");
        sockaddr_in addr = loopback(m_options.nPort);
        // The socket is still blocking here, so the connection is either established or refused
        // when connect returns. addConn makes it non-blocking only afterwards.
        if (connect(nFd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0)
            fail("connect");
        addConn(nFd);
        ++m_nOpened;
    }

    void addConn(int nFd)
    {
        setNonBlocking(nFd);
        setNoDelay(nFd);
        Conn &conn = m_mapConn[nFd];
        conn.nFd = nFd;
        conn.nTag = m_nNextTag++;
        watch(nFd, EPOLLIN);
        m_bHadConn = true;
    }

    // Erasing the entry destroys the Conn, so a caller holding a reference to it must return
    // without touching it again. Losing the last connection ends serve and stream; flood runs
    // until its deadline, and idle waits for further input.
    void closeConn(int nFd)
    {
        epoll_ctl(m_nEpoll, EPOLL_CTL_DEL, nFd, nullptr);
        close(nFd);
        m_mapConn.erase(nFd);
        const bool bLastGone = m_mapConn.empty() && m_bHadConn;
        if (bLastGone && (m_options.mode == Mode::Serve || m_options.mode == Mode::Stream))
            m_bQuit = true;
    }

    void readStdin()
    {
        char buffer[256];
        const ssize_t nRead = read(STDIN_FILENO, buffer, sizeof buffer);
        if (nRead <= 0) {
            m_bQuit = true;
            return;
        }
        // A command may arrive in pieces, such as "conn" and then "ect\n", so the input is
        // collected until a whole line is found.
        m_strStdin.append(buffer, std::size_t(nRead));
        if (m_options.mode != Mode::Idle)
            return;
        // The host counts its descriptors before asking for the connections.
        if (m_strStdin.find("connect\n") != std::string::npos) {
            m_strStdin.clear();
            connectPaced();
        }
        if (m_strStdin.find("close\n") != std::string::npos) {
            m_strStdin.clear();
            // Takes the first entry anew each time, because closeConn erases it and would
            // invalidate a running iterator.
            while (!m_mapConn.empty())
                closeConn(m_mapConn.begin()->first);
            std::printf("closed\n");
            std::fflush(stdout);
        }
    }

    void serviceConn(int nFd, uint32_t nEvents)
    {
        // An earlier event of the same batch may have removed this connection, for example "close"
        // on standard input.
        auto it = m_mapConn.find(nFd);
        if (it == m_mapConn.end())
            return;
        Conn &conn = it->second;
        // Hang-ups and errors also go through recv, whose result then leads to the one place that
        // closes the connection. An event with EPOLLOUT alone skips to flushConn.
        if (nEvents & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
            char buffer[64 * 1024];
            for (;;) {
                const ssize_t nRead = recv(nFd, buffer, sizeof buffer, 0);
                if (nRead > 0) {
                    conn.strIn.append(buffer, std::size_t(nRead));
                    // A short read normally means that the socket is drained, which saves a
                    // further recv. Anything that arrives later raises a new event.
                    if (std::size_t(nRead) < sizeof buffer)
                        break;
                    continue;
                }
                if (nRead == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                    closeConn(nFd);
                    return;
                }
                break;
            }
            handleLines(conn);
        }
        // Also runs right after reading, so an answer normally leaves in the same pass instead of
        // waiting for a writable event.
        flushConn(conn);
    }

    void handleLines(Conn &conn)
    {
        // Handles the complete lines and erases them together at the end. From "SYN\nACK\n0001#"
        // it takes two lines and keeps "0001#" for the next read. handleLine gets a pointer into
        // strIn, so it must not change that string.
        std::size_t nStart = 0;
        for (;;) {
            const std::size_t nEnd = conn.strIn.find('\n', nStart);
            if (nEnd == std::string::npos)
                break;
            handleLine(conn, conn.strIn.data() + nStart, nEnd - nStart);
            nStart = nEnd + 1;
        }
        conn.strIn.erase(0, nStart);
    }

    void handleLine(Conn &conn, const char *pLine, std::size_t nSize)
    {
        if (nSize == 3 && std::memcmp(pLine, "SYN", 3) == 0) {
            // 13 is the whole frame: 3 + 2 + 1 + 7 bytes. It is queued before any stream frame, as
            // refill runs only once strOut is empty.
            conn.strOut += "FCS13#SYN-ACK";
            if (m_options.mode == Mode::Idle) {
                ++m_nGreeted;
                connectPaced();
            }
            if (m_options.mode == Mode::Stream || m_options.mode == Mode::Flood) {
                conn.bStreaming = true;
                // The first greeting starts the clock for all connections; later ones leave the
                // deadline alone.
                if (m_options.mode == Mode::Flood && m_dFloodEnd == 0)
                    m_dFloodEnd = now() + m_options.dSeconds;
            }
            return;
        }
        if (nSize == 3 && std::memcmp(pLine, "ACK", 3) == 0) {
            // bAcked makes a repeated "ACK" count once, so "ready" means that nConns different
            // connections have finished the handshake.
            if (m_options.mode == Mode::Idle && !conn.bAcked) {
                conn.bAcked = true;
                if (++m_nAcked == m_options.nConns) {
                    std::printf("ready\n");
                    std::fflush(stdout);
                }
            }
            return;
        }
        // A request is four id bytes, "#" and possibly more; other lines are ignored. For
        // "0007#hello" the answer starts "FCS47#0007#raw:" at the default size. The shared
        // template can be patched for each request because it is copied into strOut straight away.
        if (m_options.mode == Mode::Serve && nSize >= 5 && pLine[4] == '#') {
            m_strAnswer.replace(m_nAnswerIdAt, 4, pLine, 4);
            conn.strOut += m_strAnswer;
        }
    }

    // Appends up to one chunk of stream frames, each "<tag>#<sequence>#" and filler.
    void refill(Conn &conn)
    {
        const bool bFlood = m_options.mode == Mode::Flood;
        char tag[8];
        // Four hex digits of the connection's number: 26 gives "001a". The mask keeps the width at
        // four, so tags repeat after 65536 connections.
        std::snprintf(tag, sizeof tag, "%04x", conn.nTag & 0xffff);
        std::size_t nBytes = 0;
        // The limit is tested before each frame, so a full chunk goes slightly over: 937 frames,
        // 65590 bytes. Stream mode stops at nFrames, flood never runs out.
        while (nBytes < kChunkBytes && (bFlood || conn.nSeq < m_options.nFrames)) {
            const std::size_t nAt = conn.strOut.size();
            conn.strOut += m_strStreamFrame;
            // Taken only after the append, which may move the string's buffer.
            char *pFrame = &conn.strOut[nAt];
            std::memcpy(pFrame + 6, tag, 4);
            // Sequence numbers start at 1 on each connection. The digits are written from offset
            // 20 back to 11, lowest first, so 42 becomes "0000000042".
            long nSeq = ++conn.nSeq;
            for (int i = 10; i > 0; --i, nSeq /= 10)
                pFrame[10 + i] = char('0' + nSeq % 10);
            nBytes += m_strStreamFrame.size();
        }
    }

    void flushConn(Conn &conn)
    {
        // The cap of 16 sends keeps one fast reader from holding the loop, so other connections,
        // standard input and the flood deadline get their turn.
        for (int nRound = 0; nRound < 16; ++nRound) {
            if (conn.nOutPos == conn.strOut.size()) {
                conn.strOut.clear();
                conn.nOutPos = 0;
                if (conn.bStreaming)
                    refill(conn);
                if (conn.strOut.empty())
                    break;
            }
            // A partial send only moves nOutPos, and the next round or event goes on from there.
            // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
            // would end the process.
            const ssize_t nSent = send(conn.nFd, conn.strOut.data() + conn.nOutPos,
                                       conn.strOut.size() - conn.nOutPos, MSG_NOSIGNAL);
            if (nSent < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    break;
                if (errno == EINTR)
                    continue;
                closeConn(conn.nFd);
                return;
            }
            conn.nOutPos += std::size_t(nSent);
            if (conn.bStreaming)
                conn.nStreamBytesSent += long(nSent);
        }
        // A streaming connection with frames left to produce needs EPOLLOUT even when strOut has
        // been sent in full, or nothing would call refill again.
        const bool bMore = conn.nOutPos < conn.strOut.size()
                || (conn.bStreaming
                    && (m_options.mode == Mode::Flood || conn.nSeq < m_options.nFrames));
        rewatch(conn, bMore);
    }

    // Reports the frames that left whole; a frame cut by the close never arrives.
    void finishFlood()
    {
        long nWhole = 0;
        for (const auto &entry : m_mapConn) {
            const long nHandshake = 13;
            // The division drops a partly sent frame: 243 bytes give (243 - 13) / 70 = 3. A
            // connection that was never greeted gives -13 / 70, which truncates to 0.
            nWhole += (entry.second.nStreamBytesSent - nHandshake) / kStreamFrameSize;
        }
        while (!m_mapConn.empty())
            closeConn(m_mapConn.begin()->first);
        std::printf("sent %ld\n", nWhole);
        std::fflush(stdout);
    }

    const Options m_options;
    int m_nEpoll = -1;
    int m_nListener = -1;
    int m_nNextTag = 0;
    int m_nAcked = 0;
    int m_nOpened = 0;
    int m_nGreeted = 0;
    bool m_bQuit = false;
    bool m_bHadConn = false;
    // 0 means that no connection has been greeted yet.
    double m_dFloodEnd = 0;
    std::string m_strAnswer;
    std::size_t m_nAnswerIdAt = 0;
    std::string m_strStreamFrame;
    std::string m_strStdin;
    // Keyed by descriptor. serviceConn holds a reference to one entry while handleLine may open
    // connections and insert others; std::map keeps that reference valid.
    std::map<int, Conn> m_mapConn;
};

#ifdef ZU_BENCH_HAVE_ZMQ
// REP answers each request with the same frame bytes the TCP companion sends.
int runRep(const Options &options)
{
    void *pContext = zmq_ctx_new();
    void *pSocket = zmq_socket(pContext, ZMQ_REP);
    const bool bIpc = !options.strUnix.empty();
    const std::string strBind = bIpc ? "ipc://" + options.strUnix : "tcp://127.0.0.1:*";
    if (zmq_bind(pSocket, strBind.c_str()) != 0)
        fail("zmq_bind");
    if (bIpc) {
        std::printf("path %s\n", options.strUnix.c_str());
    } else {
        char endpoint[256];
        size_t nSize = sizeof endpoint;
        zmq_getsockopt(pSocket, ZMQ_LAST_ENDPOINT, endpoint, &nSize);
        std::printf("port %s\n", std::strrchr(endpoint, ':') + 1);
    }
    std::fflush(stdout);

    std::string strAnswer =
            BenchWire::frame(BenchWire::answerPayload("0000", std::size_t(options.nAnswer)));
    const std::size_t nIdAt = strAnswer.find('#') + 1;
    std::vector<char> buffer(1024 * 1024);
    // Polls both in one call: with a null socket, ZeroMQ watches the plain descriptor instead.
    zmq_pollitem_t items[2] = {{pSocket, 0, ZMQ_POLLIN, 0}, {nullptr, STDIN_FILENO, ZMQ_POLLIN, 0}};
    for (;;) {
        if (zmq_poll(items, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (items[1].revents) {
            char discard[64];
            if (read(STDIN_FILENO, discard, sizeof discard) <= 0)
                break;
        }
        if (!(items[0].revents & ZMQ_POLLIN))
            continue;
        // A REP socket must alternate strictly between receiving and sending, so each request is
        // answered before the next is read. Only the first four bytes are used; a failed receive
        // or a shorter message ends the loop.
        const int nRead = zmq_recv(pSocket, buffer.data(), buffer.size(), 0);
        if (nRead < 4)
            break;
        strAnswer.replace(nIdAt, 4, buffer.data(), 4);
        zmq_send(pSocket, strAnswer.data(), strAnswer.size(), 0);
    }
    // The socket must be closed first, since zmq_ctx_term waits until all sockets of the context
    // are closed.
    zmq_close(pSocket);
    zmq_ctx_term(pContext);
    return 0;
}
#endif

bool parse(int argc, char **argv, Options &options)
{
    if (argc < 2)
        return false;
    const std::string strMode = argv[1];
    const std::map<std::string, Mode> mapModes = {{"serve", Mode::Serve},
                                                  {"rep", Mode::Rep},
                                                  {"stream", Mode::Stream},
                                                  {"flood", Mode::Flood},
                                                  {"idle", Mode::Idle}};
    auto it = mapModes.find(strMode);
    if (it == mapModes.end())
        return false;
    options.mode = it->second;
    for (int i = 2; i < argc; ++i) {
        const std::string strArg = argv[i];
        // An option that needs a value but stands last matches no branch and makes parse fail,
        // which prints the usage. Values that are not numbers are read as 0.
        const bool bHasValue = i + 1 < argc;
        if (strArg == "--listen")
            options.bListen = true;
        else if (strArg == "--port" && bHasValue)
            options.nPort = std::atoi(argv[++i]);
        else if (strArg == "--conns" && bHasValue)
            options.nConns = std::atoi(argv[++i]);
        else if (strArg == "--frames" && bHasValue)
            options.nFrames = std::atol(argv[++i]);
        else if (strArg == "--unix" && bHasValue)
            options.strUnix = argv[++i];
        else if (strArg == "--answer" && bHasValue)
            options.nAnswer = std::atoi(argv[++i]);
        else if (strArg == "--seconds" && bHasValue)
            options.dSeconds = std::atof(argv[++i]);
        else
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: bench_companion serve|rep|stream|flood|idle [--port P] [--listen] "
                     "[--unix PATH]"
                     " [--conns N] [--frames M] [--answer BYTES] [--seconds S]\n");
        return 2;
    }
    raiseDescriptorLimit();
    if (options.mode == Mode::Rep) {
#ifdef ZU_BENCH_HAVE_ZMQ
        return runRep(options);
#else
        std::fprintf(stderr, "bench_companion: built without ZeroMQ\n");
        return 3;
#endif
    }
    const int nResult = Companion(options).run();
    // Closing a local socket leaves its file behind, so it is removed here.
    if (!options.strUnix.empty())
        unlink(options.strUnix.c_str());
    return nResult;
}
