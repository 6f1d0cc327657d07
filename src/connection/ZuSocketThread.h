// SPDX-License-Identifier: MIT
#ifndef ZUSOCKETTHREAD_H
#define ZUSOCKETTHREAD_H

#include "ZuAdmission.h"
#include "ZuDirectPath.h"
#include "ZuInbox.h"
#include "ZuPeerPolicy.h"
#include "ZuTransport.h"

#include <QtCore/QMutex>
#include <QtCore/QStringList>
#include <QtCore/QThread>

#include <atomic>
#include <climits>
#include <functional>
#include <memory>

class ZuConnection;
class ZuInboundBudget;

// Runs one connection in a thread of its own. The object lives in the owner
// thread; its socket is created by run() and lives in the new thread, so the
// signals and the message sink are the only bridge between the two. Whoever creates a worker
// has first reserved its descriptors with ZuDescriptors::reserve (its socket
// and event loop in client mode, the event loop in descriptor mode); the
// worker keeps that promise once it has opened them.
class ZuSocketThread : public QThread
{
    Q_OBJECT

public:
    // Client mode: connects to 127.0.0.1:nPort.
    ZuSocketThread(quint16 nPort, QObject *parent = nullptr);
    // Client mode: connects to the local socket at strPath, a full path.
    ZuSocketThread(const QString &strPath, QObject *parent = nullptr);
    // Descriptor mode: adopts an accepted socket of the given transport; the
    // loop ends with the connection.
    ZuSocketThread(qintptr nDescriptor, ZuTransport::Kind kind = ZuTransport::Kind::Tcp,
                   QObject *parent = nullptr);
    ~ZuSocketThread() override;

    // The socket's connected state (TCP or local), not the handshake. Callable from any thread.
    bool isSocketConnected() const;
    // Queues strData to be written as one line in the worker's thread. Lines
    // posted before the socket is wired are kept and written right after "SYN".
    void postRequest(const QString &strData);
    // Descriptor mode: as postRequest, unless the bytes posted and not yet
    // handed to the kernel would then pass nMaxPending: false then, nothing
    // is queued, and *pPending is what they would have been. After
    // abortConnection every line is dropped, and true returned.
    bool postBounded(const QString &strData, qint64 nMaxPending, qint64 *pPending);
    // Closes the connection at once, dropping what waits to be written; the
    // usual departure follows. Any thread.
    void abortConnection();
    // The process at the other end of a local connection, as the kernel told
    // it once the connection was up; -1 on TCP or before. Any thread.
    qint64 peerPid() const { return m_nPeerPid.load(std::memory_order_acquire); }
    // Largest frame its socket accepts; set before start().
    void setMaxFrameSize(qint32 nBytes) { m_nMaxFrameSize = nBytes; }
    // Descriptor mode: the bytes of partial frames it shares with the other
    // connections of its server (see ZuConnection); set before start().
    void setInboundBudget(std::shared_ptr<ZuInboundBudget> pBudget)
    {
        m_pBudget = std::move(pBudget);
    }
    // A connection without the handshake answer after nMsecs is closed (0:
    // only reported, after the protocol's timeout); set before start().
    void setHandshakeTimeout(int nMsecs) { m_nHandshakeTimeoutMs = nMsecs; }
    // Client mode: whose listener the connection may speak to; set before
    // start(). An accepted socket was checked by its server already.
    void setPeerPolicy(ZuPeer::Policy nPolicy) { m_nPeerPolicy = nPolicy; }
    // Client mode: asked in the connection's thread about a listener the
    // policy admitted; set before start().
    void setPeerVetter(ZuAdmission::Vetter vetter) { m_vetPeer = std::move(vetter); }
    // What the tap did with a message.
    enum class Tap {
        Pass,       // nothing: it goes to the owner's sink
        HandedOver, // handed on already: it goes to the sink marked so
        Done        // handed on already, and the owner needs no word of it
    };
    // Called in the connection's thread with every message before the owner
    // gets it, so that an answer can go straight to the thread waiting for it;
    // set before start().
    void setAnswerTap(std::function<Tap(const ZuMessage &)> fnTap) { m_fnTap = std::move(fnTap); }
    // The one way messages reach the owner: each is handed to fnMessage in the
    // owner thread, in arrival order among the signals, a plain call so that a
    // batch costs no signal per message; bHandedOver when the tap handed it on
    // already. Set before start(); set to nothing to drop what is still on its
    // way, as an owner that stops listening does.
    using MessageSink = std::function<void(const ZuMessage &message, bool bHandedOver)>;
    void setMessageSink(MessageSink fnMessage) { m_fnMessage = std::move(fnMessage); }
    // In place of the tap and the message sink: each payload's text is
    // handed to fnText in the owner thread, in arrival order among the
    // signals. The bytes of a batch cross in one buffer and the text is made
    // here, in the owner thread, in storage reused from one message to the
    // next while no receiver keeps a copy. Set before start(), to an owner
    // that takes every message.
    using TextSink = std::function<void(const QString &strText)>;
    void setTextSink(TextSink fnText) { m_fnText = std::move(fnText); }
    // Keeps plain ASCII payloads as bytes in the messages; set before start().
    void setKeepAscii(bool bKeep) { m_bKeepAscii = bKeep; }

Q_SIGNALS:
    void sgConnected();
    void sgDisconnected();
    void sgRequest(const QString &strData);
    // Something went wrong on the connection (a ZuFailure::Kind and a text).
    void sgFailure(int nKind, const QString &strText);

protected:
    void run() override;

private Q_SLOTS:
    // Owner thread: hands out what the connection's thread has collected.
    void slDeliver();

private:
    void writePendingLines();
    // Connection thread, once the connection is up and before "SYN": learns
    // which process is at the other end of a local socket.
    void learnPeer(ZuTransport *pTransport);
    // Client mode, connection thread: false when the peer was refused and
    // the connection closed as one that failed.
    bool admitPeer(ZuConnection *pSocket);
    // Connection thread: one more event for the owner, in arrival order.
    void push(ZuInbox::Event::Type type, const QString &strText = QString(), int nKind = 0);
    void flushInbox();

    // The peer as failure texts name it.
    QString peerName() const;

    std::atomic<ZuConnection *> m_pSocket{nullptr};
    const ZuTransport::Kind m_kind;
    qintptr m_nDescriptor;
    quint16 m_nPort;
    QString m_strPath; // local client mode
    qint32 m_nMaxFrameSize = INT_MAX;
    int m_nHandshakeTimeoutMs = 0;
    std::shared_ptr<ZuInboundBudget> m_pBudget;
    ZuPeer::Policy m_nPeerPolicy = ZuPeer::SameUser;
    ZuAdmission::Vetter m_vetPeer;
    std::function<Tap(const ZuMessage &)> m_fnTap;
    // Descriptors reserved for this worker that it has not opened yet.
    std::atomic<int> m_nPromised;
    // Connection thread only: until its peer is admitted, a connected socket
    // is not reported as connected, so no request is handed to it.
    bool m_bPeerAdmitted;

    // Written in the worker thread on every state change of the socket, read by
    // isSocketConnected from others, which must not touch the socket itself.
    std::atomic<bool> m_bSocketConnected{false};
    std::atomic<qint64> m_nPeerPid{-1};

    // Guards m_bWired, m_listPending, m_nQueuedBytes and m_bAborted, and the
    // socket's life while the owner thread posts to it.
    QMutex m_mutexPending;
    bool m_bWired = false;
    QStringList m_listPending;
    // Descriptor mode: bytes posted that the socket has not taken yet, and
    // what Qt holds for the kernel (written by the connection thread only).
    qint64 m_nQueuedBytes = 0;
    std::atomic<qint64> m_nBufferedBytes{0};
    bool m_bAborted = false;

    ZuInbox m_inbox;
    MessageSink m_fnMessage; // owner thread only
    TextSink m_fnText;       // set before start(), called in the owner thread only
    QString m_strSpare;      // owner thread only: storage for the next message's text
    bool m_bKeepAscii = false;
    // Client mode only: the requesting thread may write its line itself.
    const bool m_bDirectWrites;
    ZuDirectPath m_direct;
};

#endif // ZUSOCKETTHREAD_H
