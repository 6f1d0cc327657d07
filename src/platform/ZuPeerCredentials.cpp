// SPDX-License-Identifier: MIT
#include "ZuPeerCredentials.h"

#include <atomic>

#if defined(Q_OS_LINUX)
#  include <arpa/inet.h>
#  include <linux/inet_diag.h>
#  include <linux/netlink.h>
#  include <linux/sock_diag.h>
#  include <netinet/in.h>
#  include <netinet/tcp.h>
#  include <sys/socket.h>
#  include <sys/time.h>
#  include <unistd.h>

#  include <cerrno>
#  include <cstdio>
#  include <cstdlib>
#  include <cstring>
#endif

namespace {

std::atomic<bool> s_bProcTableOnly{false};
std::atomic<int> s_nMissing{int(ZuPeerCredentialsForTests::Missing::Nothing)};

constexpr char kTcpPeer[] = "a TCP peer";
constexpr char kLocalPeer[] = "a local peer";

// What a platform that tells no peer's user answers.
ZuPeerCredentials unsupported(const char *pWhat)
{
    ZuPeerCredentials credentials;
    credentials.strError = QStringLiteral("the owner of %1 cannot be learned on this platform")
                                   .arg(QLatin1String(pWhat));
    return credentials;
}

#if defined(Q_OS_LINUX)

bool pretendsMissing(ZuPeerCredentialsForTests::Missing missing)
{
    return s_nMissing.load(std::memory_order_relaxed) == int(missing);
}

QString lastSystemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

#endif

#if defined(Q_OS_LINUX)

// One end of a TCP connection; an IPv4-mapped IPv6 address is kept as IPv4,
// since the kernel finds such a socket by its IPv4 addresses either way.
struct Endpoint {
    int nFamily = AF_UNSPEC;
    quint32 aAddr[4] = {}; // network byte order, as the kernel stores it
    quint16 nPort = 0;     // host byte order
};

bool isMappedIpv4(const in6_addr &address)
{
    static const unsigned char s_aPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(address.s6_addr, s_aPrefix, sizeof(s_aPrefix)) == 0;
}

bool toEndpoint(const sockaddr_storage &storage, Endpoint *pEndpoint)
{
    if (storage.ss_family == AF_INET) {
        const auto &address = reinterpret_cast<const sockaddr_in &>(storage);
        pEndpoint->nFamily = AF_INET;
        pEndpoint->aAddr[0] = address.sin_addr.s_addr;
        pEndpoint->nPort = ntohs(address.sin_port);
        return true;
    }
    if (storage.ss_family == AF_INET6) {
        const auto &address = reinterpret_cast<const sockaddr_in6 &>(storage);
        pEndpoint->nPort = ntohs(address.sin6_port);
        if (isMappedIpv4(address.sin6_addr)) {
            pEndpoint->nFamily = AF_INET;
            std::memcpy(&pEndpoint->aAddr[0], address.sin6_addr.s6_addr + 12, 4);
        } else {
            pEndpoint->nFamily = AF_INET6;
            std::memcpy(pEndpoint->aAddr, address.sin6_addr.s6_addr, 16);
        }
        return true;
    }
    return false;
}

QString describe(const Endpoint &endpoint)
{
    char aText[INET6_ADDRSTRLEN] = {};
    inet_ntop(endpoint.nFamily, endpoint.aAddr, aText, sizeof(aText));
    return QStringLiteral("%1 port %2").arg(QLatin1String(aText)).arg(endpoint.nPort);
}

void mappedIpv6(const Endpoint &endpoint, quint32 *pAddr);

// Whether an address the kernel reports for a socket of nFamily is the
// endpoint's: a dual-stack IPv6 socket reports an IPv4 peer as mapped.
bool sameAddress(const Endpoint &endpoint, const quint32 *pAddr, int nFamily)
{
    if (endpoint.nFamily == AF_INET && nFamily == AF_INET6) {
        quint32 aMapped[4];
        mappedIpv6(endpoint, aMapped);
        return std::memcmp(aMapped, pAddr, sizeof(aMapped)) == 0;
    }
    const int nWords = endpoint.nFamily == AF_INET ? 1 : 4;
    return nFamily == endpoint.nFamily
            && std::memcmp(endpoint.aAddr, pAddr, size_t(nWords) * 4) == 0;
}

// What the socket table says of one socket.
struct TableEntry {
    uint nUid = 0;
    quint64 nInode = 0;
    unsigned nState = 0; // TCP_ESTABLISHED and so on, as both tables number them
};

// The kernel's number for a connection still being set up by its listener;
// glibc's list of states stops short of it.
constexpr unsigned kNewSynRecv = 12;

// A connection that has no file but still waits for its listener to accept
// it; any other one without a file was closed by its owner, who is gone.
bool awaitsAccept(unsigned nState)
{
    return nState == TCP_ESTABLISHED || nState == TCP_SYN_RECV || nState == kNewSynRecv
            || nState == TCP_CLOSE_WAIT;
}

// The kernel's answer for the one socket whose own end is `local` and whose
// other end is `remote`; with a remote port of 0 no connection matches, and
// the kernel answers with the listener that would accept on `local`.
bool diagLookup(const Endpoint &local, const Endpoint &remote, TableEntry *pEntry, int *pErrno)
{
    // What socket() answers on a kernel built without socket diagnostics.
    if (pretendsMissing(ZuPeerCredentialsForTests::Missing::SocketTables)) {
        *pErrno = EPROTONOSUPPORT;
        return false;
    }
    const int nSocket = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nSocket < 0) {
        *pErrno = errno;
        return false;
    }
    // The kernel answers while the request is being sent; the bound only
    // guards against a kernel that never does.
    timeval bound{1, 0};
    setsockopt(nSocket, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof(message);
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = quint8(local.nFamily);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = htons(local.nPort);
    message.request.id.idiag_dport = htons(remote.nPort);
    std::memcpy(message.request.id.idiag_src, local.aAddr, sizeof(local.aAddr));
    std::memcpy(message.request.id.idiag_dst, remote.aAddr, sizeof(remote.aAddr));
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(nSocket, &message, sizeof(message), 0, reinterpret_cast<sockaddr *>(&kernel),
               sizeof(kernel))
        != ssize_t(sizeof(message))) {
        *pErrno = errno;
        close(nSocket);
        return false;
    }
    alignas(nlmsghdr) char aReply[8192];
    sockaddr_nl sender{};
    socklen_t nSenderSize = sizeof(sender);
    const ssize_t nRead = recvfrom(nSocket, aReply, sizeof(aReply), 0,
                                   reinterpret_cast<sockaddr *>(&sender), &nSenderSize);
    *pErrno = errno;
    close(nSocket);
    if (nRead < ssize_t(sizeof(nlmsghdr)))
        return false;
    *pErrno = EPROTO;
    const auto *pHeader = reinterpret_cast<const nlmsghdr *>(aReply);
    // Only the kernel (port 0) answers for the socket table.
    if (sender.nl_pid != 0 || !NLMSG_OK(pHeader, size_t(nRead)) || pHeader->nlmsg_seq != 1)
        return false;
    if (pHeader->nlmsg_type == NLMSG_ERROR) {
        if (pHeader->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)))
            *pErrno = -static_cast<const nlmsgerr *>(NLMSG_DATA(pHeader))->error;
        return false;
    }
    if (pHeader->nlmsg_type != SOCK_DIAG_BY_FAMILY
        || pHeader->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return false;
    const auto *pAnswer = static_cast<const inet_diag_msg *>(NLMSG_DATA(pHeader));
    // The kernel answers for the socket asked about; a listener differs from
    // the question in its other end, which a listener does not have.
    if (ntohs(pAnswer->id.idiag_sport) != local.nPort)
        return false;
    if (remote.nPort != 0
        && (ntohs(pAnswer->id.idiag_dport) != remote.nPort
            || !sameAddress(local, pAnswer->id.idiag_src, pAnswer->idiag_family)
            || !sameAddress(remote, pAnswer->id.idiag_dst, pAnswer->idiag_family)))
        return false;
    if (remote.nPort == 0 && pAnswer->idiag_state != TCP_LISTEN)
        return false;
    pEntry->nUid = pAnswer->idiag_uid;
    pEntry->nInode = pAnswer->idiag_inode;
    pEntry->nState = pAnswer->idiag_state;
    return true;
}

// The address as /proc/net/tcp6 shows an IPv4 connection on an IPv6 socket.
void mappedIpv6(const Endpoint &endpoint, quint32 *pAddr)
{
    pAddr[0] = 0;
    pAddr[1] = 0;
    pAddr[2] = htonl(0xffffu);
    pAddr[3] = endpoint.aAddr[0];
}

// "0100007F:1F90" (tcp) or 32 hex digits and a port (tcp6), each word in the
// kernel's byte order; false for anything else.
bool parseTableAddress(const char *pText, int nWords, quint32 *pAddr, quint16 *pPort)
{
    for (int i = 0; i < nWords; ++i) {
        char aWord[9] = {};
        std::memcpy(aWord, pText + i * 8, 8);
        char *pEnd = nullptr;
        pAddr[i] = quint32(std::strtoul(aWord, &pEnd, 16));
        if (pEnd != aWord + 8)
            return false;
    }
    const char *pPortText = pText + nWords * 8;
    if (*pPortText != ':')
        return false;
    char *pEnd = nullptr;
    const unsigned long nPort = std::strtoul(pPortText + 1, &pEnd, 16);
    *pPort = quint16(nPort);
    return pEnd == pPortText + 5 && nPort <= 0xffffu;
}

struct TableLine {
    quint32 aLocal[4] = {};
    quint16 nLocalPort = 0;
    quint32 aRemote[4] = {};
    quint16 nRemotePort = 0;
    unsigned nState = 0;
    TableEntry entry;
};

bool parseTableLine(const char *pLine, int nWords, TableLine *pOut)
{
    char aLocal[64] = {};
    char aRemote[64] = {};
    unsigned long long nInode = 0;
    unsigned nUid = 0;
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
    if (std::sscanf(pLine, " %*s %63s %63s %x %*s %*s %*s %u %*s %llu", aLocal, aRemote,
                    &pOut->nState, &nUid, &nInode)
        != 5)
        return false;
    pOut->entry.nUid = nUid;
    pOut->entry.nInode = nInode;
    pOut->entry.nState = pOut->nState;
    return parseTableAddress(aLocal, nWords, pOut->aLocal, &pOut->nLocalPort)
            && parseTableAddress(aRemote, nWords, pOut->aRemote, &pOut->nRemotePort);
}

constexpr unsigned kTableListen = 0x0a;

// The slow path, for kernels without socket diagnostics: the connection
// whose own end is `local` and other end `remote` (a listener on `local` when
// remote's port is 0), read from the text tables. An IPv4 connection may sit
// in either table, as its socket may be IPv4 or dual-stack IPv6.
bool procLookup(const Endpoint &local, const Endpoint &remote, TableEntry *pEntry)
{
    struct Table {
        const char *pPath;
        int nWords;
    };
    const Table aTables[] = {{"/proc/net/tcp", 1}, {"/proc/net/tcp6", 4}};
    bool bWildcardFound = false;
    for (const Table &table : aTables) {
        if (local.nFamily == AF_INET6 && table.nWords == 1)
            continue;
        quint32 aLocal[4] = {};
        quint32 aRemote[4] = {};
        if (local.nFamily == AF_INET && table.nWords == 4) {
            mappedIpv6(local, aLocal);
            mappedIpv6(remote, aRemote);
        } else {
            std::memcpy(aLocal, local.aAddr, sizeof(aLocal));
            std::memcpy(aRemote, remote.aAddr, sizeof(aRemote));
        }
        const size_t nBytes = size_t(table.nWords) * 4;
        static const quint32 s_aAny[4] = {};
        FILE *pFile = pretendsMissing(ZuPeerCredentialsForTests::Missing::SocketTables)
                ? nullptr
                : std::fopen(table.pPath, "re");
        if (!pFile)
            continue;
        char *pLine = nullptr;
        size_t nCapacity = 0;
        bool bFound = false;
        while (!bFound && getline(&pLine, &nCapacity, pFile) > 0) {
            TableLine line;
            if (!parseTableLine(pLine, table.nWords, &line) || line.nLocalPort != local.nPort)
                continue;
            if (remote.nPort != 0) {
                bFound = line.nRemotePort == remote.nPort
                        && std::memcmp(line.aLocal, aLocal, nBytes) == 0
                        && std::memcmp(line.aRemote, aRemote, nBytes) == 0;
            } else if (line.nState == kTableListen) {
                // A listener bound to the very address wins over one bound to any.
                if (std::memcmp(line.aLocal, aLocal, nBytes) == 0)
                    bFound = true;
                else if (!bWildcardFound && std::memcmp(line.aLocal, s_aAny, nBytes) == 0) {
                    bWildcardFound = true;
                    *pEntry = line.entry;
                }
            }
            if (bFound)
                *pEntry = line.entry;
        }
        std::free(pLine);
        std::fclose(pFile);
        if (bFound)
            return true;
    }
    return bWildcardFound;
}

// The text tables are read only where the netlink interface itself is
// missing or forbidden: a socket it does not know is unknown to them too,
// and reading them costs time in proportion to every connection on the
// machine, which another user could multiply.
bool netlinkUnavailable(int nErrno)
{
    return nErrno == EAFNOSUPPORT || nErrno == EPROTONOSUPPORT || nErrno == EACCES
            || nErrno == EPERM || nErrno == EINVAL || nErrno == EOPNOTSUPP || nErrno == ENOSYS;
}

bool lookup(const Endpoint &local, const Endpoint &remote, TableEntry *pEntry, QString *pError)
{
    int nErrno = 0;
    const bool bProcOnly = s_bProcTableOnly.load(std::memory_order_relaxed);
    if (!bProcOnly && diagLookup(local, remote, pEntry, &nErrno))
        return true;
    if ((bProcOnly || netlinkUnavailable(nErrno)) && procLookup(local, remote, pEntry))
        return true;
    if (nErrno == ENOENT || nErrno == 0)
        *pError = QStringLiteral("no such socket in the kernel's tables");
    else
        *pError = QString::fromLocal8Bit(std::strerror(nErrno));
    return false;
}

#endif // Q_OS_LINUX

} // namespace

ZuPeerCredentials zuTcpPeerCredentials(qintptr nDescriptor)
{
    ZuPeerCredentials credentials;
#if defined(Q_OS_LINUX)
    if (pretendsMissing(ZuPeerCredentialsForTests::Missing::Credentials))
        return unsupported(kTcpPeer);
    const int nSocket = int(nDescriptor);
    sockaddr_storage ownStorage{};
    sockaddr_storage peerStorage{};
    socklen_t nOwnSize = sizeof(ownStorage);
    socklen_t nPeerSize = sizeof(peerStorage);
    Endpoint own;
    Endpoint peer;
    if (getsockname(nSocket, reinterpret_cast<sockaddr *>(&ownStorage), &nOwnSize) != 0
        || getpeername(nSocket, reinterpret_cast<sockaddr *>(&peerStorage), &nPeerSize) != 0
        || !toEndpoint(ownStorage, &own) || !toEndpoint(peerStorage, &peer)
        || own.nFamily != peer.nFamily) {
        credentials.strError = QStringLiteral("the socket is not a connected TCP socket");
        return credentials;
    }
    TableEntry entry;
    QString strError;
    if (!lookup(peer, own, &entry, &strError)) {
        credentials.strError = QStringLiteral("the kernel knows no socket at %1 (%2); the peer may "
                                              "not be on this machine")
                                       .arg(describe(peer), strError);
        return credentials;
    }
    // A connection still waiting in its listener's queue belongs to no file
    // yet: the listener's user is who will accept it.
    const quint64 nInode = entry.nInode;
    if (nInode == 0 && !awaitsAccept(entry.nState)) {
        credentials.strError =
                QStringLiteral("the socket at %1 was closed before its owner could be learned")
                        .arg(describe(peer));
        return credentials;
    }
    if (nInode == 0) {
        Endpoint noConnection = own;
        noConnection.nPort = 0;
        if (!lookup(peer, noConnection, &entry, &strError)) {
            credentials.strError =
                    QStringLiteral("the socket at %1 has no owner yet and no listener (%2)")
                            .arg(describe(peer), strError);
            return credentials;
        }
        credentials.nListenerInode = entry.nInode;
    }
    credentials.bKnown = true;
    credentials.nUid = entry.nUid;
    credentials.nInode = nInode;
#else
    Q_UNUSED(nDescriptor)
    credentials = unsupported(kTcpPeer);
#endif
    return credentials;
}

ZuPeerCredentials zuLocalPeerCredentials(qintptr nDescriptor)
{
    ZuPeerCredentials credentials;
#if defined(Q_OS_LINUX)
    if (pretendsMissing(ZuPeerCredentialsForTests::Missing::Credentials))
        return unsupported(kLocalPeer);
    // Other sockets answer SO_PEERCRED too, with the overflow user or their
    // own listener's credentials, so only a connected Unix-domain one is asked.
    sockaddr_storage peerAddress{};
    socklen_t nAddressSize = sizeof(peerAddress);
    if (getpeername(int(nDescriptor), reinterpret_cast<sockaddr *>(&peerAddress), &nAddressSize)
                != 0
        || peerAddress.ss_family != AF_UNIX) {
        credentials.strError = QStringLiteral("the socket is not a connected Unix-domain socket");
        return credentials;
    }
    ucred peer{};
    socklen_t nSize = sizeof(peer);
    if (getsockopt(int(nDescriptor), SOL_SOCKET, SO_PEERCRED, &peer, &nSize) != 0
        || nSize != sizeof(peer)) {
        credentials.strError = QStringLiteral("the peer's credentials are unavailable (%1)")
                                       .arg(lastSystemError());
        return credentials;
    }
    credentials.bKnown = true;
    credentials.nUid = peer.uid;
    credentials.nPid = peer.pid > 0 ? qint64(peer.pid) : -1;
#else
    Q_UNUSED(nDescriptor)
    credentials = unsupported(kLocalPeer);
#endif
    return credentials;
}

ZuPeerCredentials zuTcpListenerCredentials(quint16 nPort)
{
    ZuPeerCredentials credentials;
#if defined(Q_OS_LINUX)
    Endpoint listener;
    listener.nFamily = AF_INET;
    listener.aAddr[0] = htonl(INADDR_LOOPBACK);
    listener.nPort = nPort;
    Endpoint noConnection;
    noConnection.nFamily = AF_INET;
    TableEntry entry;
    QString strError;
    if (!lookup(listener, noConnection, &entry, &strError) || entry.nInode == 0) {
        credentials.strError =
                QStringLiteral("nothing listens on %1 (%2)").arg(describe(listener), strError);
        return credentials;
    }
    credentials.bKnown = true;
    credentials.nUid = entry.nUid;
    credentials.nInode = entry.nInode;
#else
    Q_UNUSED(nPort)
    credentials.strError = QStringLiteral("listeners cannot be looked up on this platform");
#endif
    return credentials;
}

ZuPeerCredentials zuLocalListenerCredentials(const QString &strPath)
{
    ZuPeerCredentials credentials;
#if defined(Q_OS_LINUX)
    // "Num RefCount Protocol Flags Type St Inode Path"; a listener's flags
    // carry the kernel's accepting bit, which the sockets it accepted, named
    // by the same path, do not.
    constexpr unsigned long kAccepting = 0x10000;
    const QByteArray baPath = strPath.toLocal8Bit();
    FILE *pFile = std::fopen("/proc/net/unix", "re");
    if (!pFile) {
        credentials.strError = lastSystemError();
        return credentials;
    }
    char *pLine = nullptr;
    size_t nCapacity = 0;
    ssize_t nLength;
    while ((nLength = getline(&pLine, &nCapacity, pFile)) > 0) {
        QByteArray baLine(pLine, int(nLength));
        if (baLine.endsWith('\n'))
            baLine.chop(1);
        if (!baLine.endsWith(' ' + baPath))
            continue;
        unsigned long nFlags = 0;
        unsigned long long nInode = 0;
        if (std::sscanf(pLine, "%*s %*s %*s %lx %*s %*s %llu", &nFlags, &nInode) == 2
            && (nFlags & kAccepting) != 0 && nInode != 0) {
            credentials.bKnown = true;
            credentials.nInode = nInode;
            break;
        }
    }
    std::free(pLine);
    std::fclose(pFile);
    if (!credentials.bKnown)
        credentials.strError = QStringLiteral("nothing listens on %1").arg(strPath);
#else
    Q_UNUSED(strPath)
    credentials.strError = QStringLiteral("listeners cannot be looked up on this platform");
#endif
    return credentials;
}

bool zuCanLearnTcpPeers(QString *pWhy)
{
    ZuPeerCredentials credentials;
#if defined(Q_OS_LINUX)
    if (pretendsMissing(ZuPeerCredentialsForTests::Missing::Credentials)) {
        credentials = unsupported(kTcpPeer);
    } else {
        // A listener of this process's own is found in the same tables, by
        // the same query, as a peer's socket.
        const int nSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t nSize = sizeof(address);
        if (nSocket < 0
            || bind(nSocket, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0
            || listen(nSocket, 1) != 0
            || getsockname(nSocket, reinterpret_cast<sockaddr *>(&address), &nSize) != 0) {
            credentials.strError =
                    QStringLiteral("no loopback socket to ask about (%1)").arg(lastSystemError());
        } else {
            Endpoint listener;
            listener.nFamily = AF_INET;
            listener.aAddr[0] = address.sin_addr.s_addr;
            listener.nPort = ntohs(address.sin_port);
            Endpoint noConnection;
            noConnection.nFamily = AF_INET;
            TableEntry entry;
            QString strError;
            credentials.bKnown = lookup(listener, noConnection, &entry, &strError);
            if (!credentials.bKnown)
                credentials.strError =
                        QStringLiteral("the kernel's socket tables cannot be read (%1)")
                                .arg(strError);
        }
        if (nSocket >= 0)
            close(nSocket);
    }
#else
    credentials = unsupported(kTcpPeer);
#endif
    if (!credentials.bKnown && pWhy)
        *pWhy = credentials.strError;
    return credentials.bKnown;
}

bool zuCanLearnLocalPeers(QString *pWhy)
{
    ZuPeerCredentials credentials;
#if defined(Q_OS_LINUX)
    int aPair[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, aPair) != 0) {
        credentials.strError =
                QStringLiteral("no local socket pair to ask about (%1)").arg(lastSystemError());
    } else {
        credentials = zuLocalPeerCredentials(aPair[0]);
        close(aPair[0]);
        close(aPair[1]);
    }
#else
    credentials = unsupported(kLocalPeer);
#endif
    if (!credentials.bKnown && pWhy)
        *pWhy = credentials.strError;
    return credentials.bKnown;
}

namespace ZuPeerCredentialsForTests {

void setProcTableOnly(bool bOnly)
{
    s_bProcTableOnly.store(bOnly, std::memory_order_relaxed);
}

void pretendMissing(Missing missing)
{
    s_nMissing.store(int(missing), std::memory_order_relaxed);
}

} // namespace ZuPeerCredentialsForTests
