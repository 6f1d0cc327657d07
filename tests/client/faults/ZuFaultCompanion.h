// SPDX-License-Identifier: MIT
#ifndef ZUFAULTCOMPANION_H
#define ZUFAULTCOMPANION_H

#include "ZuFaultSupport.h"

// Plays the companion over loopback in its own thread. Every request line is
// checked (never twice on one connection, never while an earlier one is still
// unanswered) and, in fault mode, answered in random pieces or not at all.
class ZuFaultCompanion : public QObject
{
    Q_OBJECT

public:
    enum Mode { Faults, Prompt };

    struct Figures {
        qint64 nLines = 0;
        qint64 nStrays = 0;
        qint64 nCloses = 0;
        qint64 nSilent = 0;
        qint64 nLate = 0;
        qint64 nCoalescedHandshakes = 0;
        qint64 nConnections = 0;
    };

    ZuFaultCompanion(Mode mode, quint32 nSeed)
        : m_mode(mode)
        , m_random(nSeed)
        , m_nCloseOneIn(mode == Faults ? 200 : 0)
    {
        m_thread.setObjectName(QStringLiteral("fault companion"));
        moveToThread(&m_thread);
        m_thread.start();
    }

    ~ZuFaultCompanion() override
    {
        zuRunInThread(this, [this] {
            for (Link *pLink : qAsConst(m_listLinks)) {
                delete pLink->pSocket;
                delete pLink;
            }
            m_listLinks.clear();
            delete m_pServer;
            m_pServer = nullptr;
            delete m_pLocalServer;
            m_pLocalServer = nullptr;
            moveToThread(QCoreApplication::instance()->thread());
        });
        m_thread.quit();
        m_thread.wait();
    }

    // Listens on the test's transport: a free port or a fresh local socket.
    ZuTestEndpoint listen()
    {
        ZuTestEndpoint endpoint;
        const QString strPath =
                ZuTestTransport::isLocal() ? ZuTestTransport::freshPath() : QString();
        zuRunInThread(this, [&] {
            if (!strPath.isEmpty()) {
                m_pLocalServer = new QLocalServer;
                connect(m_pLocalServer, &QLocalServer::newConnection, this, [this] {
                    while (QLocalSocket *pSocket = m_pLocalServer->nextPendingConnection())
                        adopt(pSocket, pSocket);
                });
                if (m_pLocalServer->listen(strPath))
                    endpoint.strPath = strPath;
            } else {
                m_pServer = new QTcpServer;
                connect(m_pServer, &QTcpServer::newConnection, this, [this] {
                    while (QTcpSocket *pSocket = m_pServer->nextPendingConnection()) {
                        pSocket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
                        adopt(pSocket, pSocket);
                    }
                });
                if (m_pServer->listen(QHostAddress(QHostAddress::LocalHost), 0))
                    endpoint.nPort = m_pServer->serverPort();
            }
        });
        return endpoint;
    }

    // Answers neither requests nor anything else but the handshake from now on.
    void setSilent(bool bSilent) { m_bSilent.store(bSilent); }
    // Lets some requests go unanswered, for a client whose answer timeout is nMs.
    void setAnswerTimeout(int nMs) { m_nAnswerTimeoutMs.store(nMs); }
    // Closes the connection on one request line in n (0: never) instead of, or right after, answering it.
    void setCloseOneIn(int nOneIn) { m_nCloseOneIn.store(nOneIn); }

    Figures figures() const
    {
        ZuMutexLocker locker(&m_mutex);
        return m_figures;
    }
    QStringList faults() const
    {
        ZuMutexLocker locker(&m_mutex);
        return m_listFaults;
    }
Q_SIGNALS:
    // The first fault found; emitted in the companion's thread.
    void sgFault();

public:
    // Whether any connection ever carried a request with this text.
    bool receivedText(const QByteArray &baText) const
    {
        ZuMutexLocker locker(&m_mutex);
        return m_setTexts.contains(baText);
    }
    // Whether any connection ever carried exactly this line.
    bool receivedLine(const QByteArray &baLine) const
    {
        ZuMutexLocker locker(&m_mutex);
        return m_setLines.contains(baLine);
    }
    // Every request line received, in order of arrival.
    QList<QByteArray> requestLines() const
    {
        ZuMutexLocker locker(&m_mutex);
        return m_listLines;
    }

private:
    struct Piece {
        int nDelayMs = 0;
        QByteArray baData;
        bool bSettles = false; // writing it completes the owed answer
        bool bClose = false;
    };

    // One accepted connection; everything here belongs to the companion's thread.
    struct Link {
        QIODevice *pSocket = nullptr;
        std::function<void()> fnFlush; // the socket's own flush
        std::function<void()> fnClose; // its disconnect
        QByteArray baLines;
        QSet<QByteArray> setSeen;
        bool bOwed = false;
        QElapsedTimer
                timerSilent; // valid while an unanswered request waits for the client's timeout
        bool bHeldSynAck = false;
        std::deque<Piece> dequeOut;
        bool bTimerPending = false;
        bool bDelayServed = false;
        bool bClosed = false;
    };

    int randomInt(int nLow, int nHigh) // inclusive
    {
        return std::uniform_int_distribution<int>(nLow, nHigh)(m_random);
    }
    bool chance(int nOneIn) { return randomInt(1, nOneIn) == 1; }

    void fault(const QString &strText)
    {
        bool bFirst;
        {
            ZuMutexLocker locker(&m_mutex);
            bFirst = m_listFaults.isEmpty();
            m_listFaults.append(strText);
        }
        if (bFirst)
            Q_EMIT sgFault();
    }

    // pSocket as the byte stream and as the socket whose signals say it ended.
    template <typename Socket> void adopt(QIODevice *pDevice, Socket *pSocket)
    {
        auto *pLink = new Link;
        pLink->pSocket = pDevice;
        pLink->fnFlush = [pSocket] { pSocket->flush(); };
        pLink->fnClose = [pSocket] { closeSocket(pSocket); };
        m_listLinks.append(pLink);
        {
            ZuMutexLocker locker(&m_mutex);
            ++m_figures.nConnections;
        }
        connect(pDevice, &QIODevice::readyRead, this, [this, pLink] { onReadyRead(pLink); });
        connect(pSocket, &Socket::disconnected, this, [pLink] {
            pLink->bClosed = true;
            pLink->dequeOut.clear();
        });
        if (pSocket->bytesAvailable() > 0)
            onReadyRead(pLink);
    }

    // Cuts baData into up to four pieces, each after its own small delay or none.
    QList<Piece> scatter(const QByteArray &baData, bool bSettles)
    {
        QList<Piece> listPieces;
        const int nPieces = m_mode == Prompt ? 1 : qMin(baData.size(), randomInt(1, 4));
        QList<int> listCuts;
        while (listCuts.size() < nPieces - 1) {
            const int nCut = randomInt(1, baData.size() - 1);
            if (!listCuts.contains(nCut))
                listCuts.append(nCut);
        }
        std::sort(listCuts.begin(), listCuts.end());
        listCuts.append(baData.size());
        int nFrom = 0;
        for (int nCut : qAsConst(listCuts)) {
            Piece piece;
            piece.baData = baData.mid(nFrom, nCut - nFrom);
            if (m_mode == Prompt)
                piece.nDelayMs = chance(10) ? 1 : 0;
            else
                piece.nDelayMs = chance(2) ? 0 : randomInt(1, 5);
            listPieces.append(piece);
            nFrom = nCut;
        }
        listPieces.last().bSettles = bSettles;
        return listPieces;
    }

    void enqueue(Link *pLink, const QList<Piece> &listPieces)
    {
        if (pLink->bClosed)
            return;
        for (const Piece &piece : listPieces)
            pLink->dequeOut.push_back(piece);
        if (!pLink->bTimerPending)
            pump(pLink);
    }

    // Writes the queued pieces in order, so that delayed pieces never interleave.
    void pump(Link *pLink)
    {
        pLink->bTimerPending = false;
        while (!pLink->dequeOut.empty() && !pLink->bClosed) {
            Piece &next = pLink->dequeOut.front();
            if (next.nDelayMs > 0 && !pLink->bDelayServed) {
                pLink->bTimerPending = true;
                pLink->bDelayServed = true;
                // The socket as context: a timer outliving its link never fires.
                QTimer::singleShot(next.nDelayMs, Qt::PreciseTimer, pLink->pSocket,
                                   [this, pLink] { pump(pLink); });
                return;
            }
            const Piece piece = next;
            pLink->dequeOut.pop_front();
            pLink->bDelayServed = false;
            if (!piece.baData.isEmpty()) {
                pLink->pSocket->write(piece.baData);
                pLink->fnFlush();
            }
            if (piece.bSettles)
                pLink->bOwed = false;
            if (piece.bClose) {
                pLink->bClosed = true;
                pLink->dequeOut.clear();
                pLink->fnClose();
            }
        }
    }

    QByteArray strayPayload(short nWire, qint64 nNumber)
    {
        static const char *const kIds[] = {"ffff", "1", "0200", "-001", "7fff"};
        QByteArray baId = chance(3)
                ? QByteArray(kIds[randomInt(0, 4)])
                : QByteArray::number(randomInt(0, kIdCount - 1), 16).rightJustified(4, '0');
        QByteArray baPayload = baId + "#raw:stray" + QByteArray::number(nNumber);
        if (answerId(baPayload) == nWire) {
            baId = QByteArray::number((nWire + randomInt(1, kIdCount - 1)) % kIdCount, 16)
                           .rightJustified(4, '0');
            baPayload = baId + "#raw:stray" + QByteArray::number(nNumber);
        }
        return baPayload;
    }

    void onReadyRead(Link *pLink)
    {
        pLink->baLines.append(pLink->pSocket->readAll());
        int nEnd;
        while (!pLink->bClosed && (nEnd = pLink->baLines.indexOf('\n')) >= 0) {
            const QByteArray baLine = pLink->baLines.left(nEnd);
            pLink->baLines.remove(0, nEnd + 1);
            onLine(pLink, baLine);
        }
    }

    void onLine(Link *pLink, const QByteArray &baLine)
    {
        const QByteArray baSynAck = ZuTestFrame::frame("SYN-ACK");
        if (baLine == "SYN") {
            if (m_mode == Faults && chance(2)) {
                // Held back so that it may leave in one write with the first answer.
                pLink->bHeldSynAck = true;
                QTimer::singleShot(3, Qt::PreciseTimer, pLink->pSocket, [this, pLink, baSynAck] {
                    if (pLink->bHeldSynAck) {
                        pLink->bHeldSynAck = false;
                        enqueue(pLink, scatter(baSynAck, false));
                    }
                });
            } else {
                enqueue(pLink, scatter(baSynAck, false));
            }
            return;
        }
        if (baLine == "ACK")
            return;

        const QByteArray baText = baLine.mid(5);
        qint64 nLine;
        {
            ZuMutexLocker locker(&m_mutex);
            nLine = ++m_figures.nLines;
            m_setTexts.insert(baText);
            m_setLines.insert(baLine);
            m_listLines.append(baLine);
        }
        if (baLine.size() < 5 || baLine.at(4) != '#')
            fault(QStringLiteral("malformed request line \"%1\"").arg(QString::fromUtf8(baLine)));
        if (pLink->setSeen.contains(baLine))
            fault(QStringLiteral("\"%1\" received twice on one connection")
                          .arg(QString::fromUtf8(baLine)));
        pLink->setSeen.insert(baLine);
        if (pLink->bOwed)
            fault(QStringLiteral("\"%1\" received while an earlier request was unanswered")
                          .arg(QString::fromUtf8(baLine)));
        const int nTimeout = m_nAnswerTimeoutMs.load();
        if (pLink->timerSilent.isValid() && pLink->timerSilent.elapsed() < nTimeout / 4)
            fault(QStringLiteral(
                          "\"%1\" received %2 ms after an unanswered request, before its timeout")
                          .arg(QString::fromUtf8(baLine))
                          .arg(pLink->timerSilent.elapsed()));
        pLink->timerSilent.invalidate();

        if (m_bSilent.load())
            return;

        const short nWire = answerId(baLine);
        const QByteArray baAnswer = ZuTestFrame::frame(baLine.left(5) + "raw:" + baText);
        QByteArray baOut;
        if (pLink->bHeldSynAck) {
            pLink->bHeldSynAck = false;
            baOut = baSynAck;
            ZuMutexLocker locker(&m_mutex);
            ++m_figures.nCoalescedHandshakes;
        }

        const int nCloseOneIn = m_nCloseOneIn.load();
        if (nCloseOneIn > 0 && chance(nCloseOneIn)) {
            const bool bAnswerFirst = chance(2);
            if (bAnswerFirst)
                baOut += baAnswer;
            QList<Piece> listPieces;
            if (!baOut.isEmpty())
                listPieces = scatter(baOut, bAnswerFirst);
            Piece close;
            close.nDelayMs = randomInt(0, 5);
            close.bClose = true;
            listPieces.append(close);
            // Without an answer, nothing more may arrive before the close either.
            pLink->bOwed = true;
            enqueue(pLink, listPieces);
            ZuMutexLocker locker(&m_mutex);
            ++m_figures.nCloses;
            return;
        }

        if (m_mode == Faults && nTimeout > 0 && chance(800)) {
            pLink->timerSilent.start();
            if (!baOut.isEmpty())
                enqueue(pLink, scatter(baOut, false));
            ZuMutexLocker locker(&m_mutex);
            ++m_figures.nSilent;
            if (chance(2)) {
                // Late, but well before the ids could come round to this one again.
                ++m_figures.nLate;
                QTimer::singleShot(
                        nTimeout + randomInt(20, 100), Qt::PreciseTimer, pLink->pSocket,
                        [this, pLink, baAnswer] { enqueue(pLink, scatter(baAnswer, false)); });
            }
            return;
        }

        if (m_mode == Faults && chance(40)) {
            baOut += ZuTestFrame::frame(strayPayload(nWire, nLine));
            ZuMutexLocker locker(&m_mutex);
            ++m_figures.nStrays;
        }
        baOut += baAnswer;
        pLink->bOwed = true;
        enqueue(pLink, scatter(baOut, true));
    }

    const Mode m_mode;
    QThread m_thread;
    std::mt19937 m_random; // companion thread only
    static void closeSocket(QTcpSocket *pSocket) { pSocket->disconnectFromHost(); }
    static void closeSocket(QLocalSocket *pSocket) { pSocket->disconnectFromServer(); }

    QTcpServer *m_pServer = nullptr;
    QLocalServer *m_pLocalServer = nullptr;
    QList<Link *> m_listLinks;
    std::atomic<bool> m_bSilent{false};
    std::atomic<int> m_nAnswerTimeoutMs{0};
    std::atomic<int> m_nCloseOneIn;

    mutable QMutex m_mutex; // guards the members below, read by the test thread
    Figures m_figures;
    QStringList m_listFaults;
    QSet<QByteArray> m_setTexts;
    QSet<QByteArray> m_setLines;
    QList<QByteArray> m_listLines;
};

#endif // ZUFAULTCOMPANION_H
