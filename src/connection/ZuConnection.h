// SPDX-License-Identifier: MIT
#ifndef ZUCONNECTION_H
#define ZUCONNECTION_H

#include "ZuMessage.h"
#include "ZuTransport.h"
#include "wire/ZuFrameReader.h"

#include <QtCore/QTimer>

#include <climits>
#include <functional>
#include <memory>

class ZuDirectPath;
class ZuInboundBudget;
class ZuInbox;

// The library's end of one asynchronous connection: writes lines, cuts the
// companion's frames, answers the handshake, on whichever transport carries
// its bytes. Lives and works only in its worker's thread, so its members need
// no lock.
class ZuConnection : public QObject
{
    Q_OBJECT

public:
    // Takes over pTransport, which must not be connected yet.
    explicit ZuConnection(ZuTransport *pTransport, QObject *parent = nullptr);
    ~ZuConnection() override;

    ZuTransport *transport() const { return m_pTransport; }
    // What Qt holds for the kernel.
    qint64 bytesToWrite() const;

    // Largest frame length accepted; set before the first read.
    void setMaxFrameSize(qint32 nBytes) { m_reader.setMaxLength(nBytes); }

    // Counts a partly received frame against pBudget, shared with the
    // server's other connections, at its declared length once its header has
    // come: the connection whose frame would pass the bound is closed. Set
    // before the first read.
    void setInboundBudget(std::shared_ptr<ZuInboundBudget> pBudget)
    {
        m_pBudget = std::move(pBudget);
    }

    // Closes the connection when the handshake answer has not come within
    // nMsecs of "SYN"; 0 only reports it after the protocol's timeout. Set before sendSyn.
    void setHandshakeTimeout(int nMsecs);

    // Leaves the socket unread while the inbox waits for its owner; set before the first read.
    void setInbox(const ZuInbox *pInbox) { m_pInbox = pInbox; }
    // Called once what one read yielded has been emitted, to hand it over at once.
    void setFlush(std::function<void()> fnFlush) { m_fnFlush = std::move(fnFlush); }
    // Takes each payload but the handshake answer, a plain call per message;
    // set before the first read.
    void setMessageSink(std::function<void(const ZuMessage &)> fnMessage)
    {
        m_fnMessage = std::move(fnMessage);
    }
    // Takes each payload but the handshake answer as the bytes that came, in
    // place of the message sink: they stay valid for the call only. Set
    // before the first read.
    void setPayloadSink(std::function<void(const char *pData, int nSize)> fnPayload)
    {
        m_fnPayload = std::move(fnPayload);
    }
    // Hands plain ASCII payloads to the sink as bytes; set before the first read.
    void setKeepAscii(bool bKeep) { m_bKeepAscii = bKeep; }
    // Opens the direct path whenever nothing of the worker's own is in flight.
    void setDirectPath(ZuDirectPath *pDirect) { m_pDirect = pDirect; }

    // Writes the handshake opener "SYN"; called once by the worker.
    void sendSyn();
    // Writes a line that was posted before the socket was wired.
    void writePendingLine(const QString &strData);

Q_SIGNALS:
    // The handshake answer arrived and "ACK" has been handed to the connection.
    void sgConnected();
    // Something went wrong on this connection (a ZuFailure::Kind and a text).
    void sgFailure(int nKind, const QString &strText);

public Q_SLOTS:
    // Writes strData as one outbound line.
    void slRequest(const QString &strData);
    // Writes what a short direct write left over.
    void slWriteBytes(const QByteArray &baData);
    // The owner has taken what waited for it: reading goes on.
    void slResume();
    // Closes the connection at once, dropping what waits to be written.
    void slAbort();

private Q_SLOTS:
    void slReadyRead();
    void slStateChanged();
    void slBytesWritten();
    void slDisconnected();
    void slHandshakeTimeout();

private:
    // Takes everything Qt holds and cuts its frames as it goes.
    void readAndCut();
    void parseFrames();
    void stopDelivery(int nKind, const QString &strText);
    // Makes the budget's share match the partial frame in the buffer; false
    // when the budget has no room for its growth, and then nothing more is taken.
    bool chargeBuffer();
    void writeLine(const QByteArray &baText);
    void writeBytes(const QByteArray &baData, bool bQueued);
    void closeDirectPath();
    void openDirectPathIfIdle();

    ZuTransport *const m_pTransport;
    QIODevice *const m_pDevice; // the transport's byte stream
    ZuMessage m_message;
    bool m_bKeepAscii = false;
    ZuFrameReader m_reader;
    // Once the head can never become a frame, what arrives is dropped unread.
    bool m_bStopped = false;
    bool m_bHandshakeDone = false;
    bool m_bCloseWithoutHandshake = false;
    QTimer m_timerHandshake;
    std::shared_ptr<ZuInboundBudget> m_pBudget;
    qint64 m_nCharged = 0; // the share of m_pBudget taken for what m_reader holds
    const ZuInbox *m_pInbox = nullptr;
    ZuDirectPath *m_pDirect = nullptr;
    std::function<void()> m_fnFlush;
    std::function<void(const ZuMessage &)> m_fnMessage;
    std::function<void(const char *, int)> m_fnPayload;
};

#endif // ZUCONNECTION_H
