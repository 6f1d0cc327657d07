// Fault injection and concurrency stress for the request client.
//
// A companion in a thread of its own answers every request line, cutting its
// frames into random pieces with random small delays, coalescing the
// handshake with an answer, slipping in stray answers, going silent and
// closing connections now and then; the host keeps a ledger of every accepted
// request and checks that each is answered once, by its own text, or dropped.
// Two more cases call request() from several threads at once: one with
// cancel() against a prompt companion, one while the companion drops
// connections and the owner thread reconnects.
//
//   ZU_FAULT_SEED=<n>      repeats a run's random choices (timing still varies)
//   ZU_FAULT_REQUESTS=<n>  requests per case (default 3000)
//   ZU_FAULT_THREADS=<n>   requesting threads of the threaded cases (default 8)
//
// The long run (about ten minutes), which prints its figures:
//   QTEST_FUNCTION_TIMEOUT=3600000 ZU_FAULT_REQUESTS=100000 build/tests/client/tst_clientfaults

#include "ZuSocketClient.h"

#include "ZuMutexLocker.h"
#include "ZuTestFrame.h"
#include "ZuTsan.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QHash>
#include <QtCore/QLoggingCategory>
#include <QtCore/QMutex>
#include <QtCore/QRandomGenerator>
#include <QtCore/QSet>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtCore/QWaitCondition>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QSignalSpy>
#include <QtTest/QtTest>

#include <atomic>
#include <deque>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr int kWaitMs = 20000;
constexpr int kQuietMs = 300;
constexpr int kIdCount = 512;
// Long enough that an answer the companion did send does not time out on a loaded machine.
constexpr int kAnswerTimeoutMs = 600;

int envInt(const char *pName, int nDefault)
{
    bool bOk = false;
    const int nValue = qEnvironmentVariableIntValue(pName, &bOk);
    return bOk && nValue > 0 ? nValue : nDefault;
}

quint32 runSeed()
{
    bool bOk = false;
    const quint32 nSeed = qEnvironmentVariable("ZU_FAULT_SEED").toUInt(&bOk);
    return bOk ? nSeed : QRandomGenerator::global()->generate();
}

// How the client reads an answer's id: its first four characters in base 16, 0 when unreadable.
short answerId(const QByteArray &baPayload)
{
    return QString::fromLatin1(baPayload.left(4)).toShort(nullptr, 16);
}

} // namespace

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
        QMetaObject::invokeMethod(this, [this] {
            for (Link *pLink : qAsConst(m_listLinks)) {
                delete pLink->pSocket;
                delete pLink;
            }
            m_listLinks.clear();
            delete m_pServer;
            m_pServer = nullptr;
            moveToThread(QCoreApplication::instance()->thread());
        }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }

    quint16 listen()
    {
        quint16 nPort = 0;
        QMetaObject::invokeMethod(this, [&] {
            m_pServer = new QTcpServer;
            connect(m_pServer, &QTcpServer::newConnection, this, [this] {
                while (QTcpSocket *pSocket = m_pServer->nextPendingConnection())
                    adopt(pSocket);
            });
            if (m_pServer->listen(QHostAddress(QHostAddress::LocalHost), 0))
                nPort = m_pServer->serverPort();
            // The blocking call's return orders this out of ThreadSanitizer's sight.
            ZU_TSAN_RELEASE(&nPort);
        }, Qt::BlockingQueuedConnection);
        ZU_TSAN_ACQUIRE(&nPort);
        return nPort;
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
signals:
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
        QTcpSocket *pSocket = nullptr;
        QByteArray baLines;
        QSet<QByteArray> setSeen;
        bool bOwed = false;
        QElapsedTimer timerSilent; // valid while an unanswered request waits for the client's timeout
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
            emit sgFault();
    }

    void adopt(QTcpSocket *pSocket)
    {
        pSocket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        auto *pLink = new Link;
        pLink->pSocket = pSocket;
        m_listLinks.append(pLink);
        {
            ZuMutexLocker locker(&m_mutex);
            ++m_figures.nConnections;
        }
        connect(pSocket, &QTcpSocket::readyRead, this, [this, pLink] { onReadyRead(pLink); });
        connect(pSocket, &QTcpSocket::disconnected, this, [pLink] {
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
                QTimer::singleShot(next.nDelayMs, Qt::PreciseTimer, pLink->pSocket, [this, pLink] {
                    pump(pLink);
                });
                return;
            }
            const Piece piece = next;
            pLink->dequeOut.pop_front();
            pLink->bDelayServed = false;
            if (!piece.baData.isEmpty()) {
                pLink->pSocket->write(piece.baData);
                pLink->pSocket->flush();
            }
            if (piece.bSettles)
                pLink->bOwed = false;
            if (piece.bClose) {
                pLink->bClosed = true;
                pLink->dequeOut.clear();
                pLink->pSocket->disconnectFromHost();
            }
        }
    }

    QByteArray strayPayload(short nWire, qint64 nNumber)
    {
        static const char *const kIds[] = {"ffff", "1", "0200", "-001", "7fff"};
        QByteArray baId = chance(3) ? QByteArray(kIds[randomInt(0, 4)])
                                    : QByteArray::number(randomInt(0, kIdCount - 1), 16)
                                              .rightJustified(4, '0');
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
            fault(QStringLiteral("\"%1\" received %2 ms after an unanswered request, before its timeout")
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
                QTimer::singleShot(nTimeout + randomInt(20, 100), Qt::PreciseTimer, pLink->pSocket,
                                   [this, pLink, baAnswer] {
                                       enqueue(pLink, scatter(baAnswer, false));
                                   });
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
    QTcpServer *m_pServer = nullptr;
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

// The single-threaded host of the fault-injection case: keeps a window of
// requests in flight, reconnects after every loss and re-issues what was lost.
class ZuFaultHost : public QObject
{
    Q_OBJECT

public:
    struct Figures {
        qint64 nAccepted = 0;
        qint64 nAnswers = 0;
        qint64 nDropped = 0;
        qint64 nTimedOut = 0;
        qint64 nReconnects = 0;
        qint64 nReplacements = 0;
        qint64 nUnexpected = 0;
        qint64 nRefusedOffline = 0;
        qint64 nRefusedLineBreak = 0;
        qint64 nConnected = 0;
    };

    ZuFaultHost(ZuSocketClient *pClient, quint16 nPort, int nJobs, quint32 nSeed)
        : m_pClient(pClient)
        , m_nPort(nPort)
        , m_nJobs(nJobs)
        , m_random(nSeed)
    {
        connect(pClient, &ZuSocketClient::sgResponse, this, &ZuFaultHost::slResponse);
        connect(pClient, &ZuSocketClient::sgDisconnected, this, &ZuFaultHost::slDisconnected);
        connect(pClient, &ZuSocketClient::sgFailure, this, &ZuFaultHost::slFailure);
        connect(pClient, &ZuSocketClient::sgConnected, this, [this] { ++m_figures.nConnected; });
        m_timerFill.setInterval(1);
        connect(&m_timerFill, &QTimer::timeout, this, &ZuFaultHost::fill);
    }

    void start()
    {
        m_pClient->connectToHost(m_nPort);
        m_timerFill.start();
    }
    void stop() { m_timerFill.stop(); }

    bool isFinished() const { return m_nDone == m_nJobs && m_listPending.isEmpty(); }

signals:
    // Every job is answered, or the first fault was found.
    void sgSettled();

public:
    int done() const { return m_nDone; }
    const Figures &figures() const { return m_figures; }
    const QStringList &faults() const { return m_listFaults; }
    const QStringList &refusedTexts() const { return m_listRefused; }

private:
    struct Pending {
        short nId;
        QString strText;
        int nJob;
    };

    int randomInt(int nLow, int nHigh)
    {
        return std::uniform_int_distribution<int>(nLow, nHigh)(m_random);
    }
    bool chance(int nOneIn) { return randomInt(1, nOneIn) == 1; }

    void fault(const QString &strText)
    {
        if (m_listFaults.isEmpty())
            emit sgSettled();
        if (m_listFaults.size() < 20)
            m_listFaults.append(strText);
    }

    void fill()
    {
        if (m_nChangeWindow-- <= 0) {
            m_nWindow = randomInt(1, 32);
            m_nChangeWindow = randomInt(20, 200);
        }
        while (m_listPending.size() < m_nWindow && (!m_listRetry.isEmpty() || m_nNextJob < m_nJobs)) {
            if (chance(500)) {
                // The part after the line break must never reach the companion.
                const QString strBroken = QStringLiteral("nl%1\nnl%1-tail").arg(m_nAttempt++);
                if (m_pClient->request(strBroken) != -1)
                    fault(QStringLiteral("a text with a line break was accepted"));
                m_listRefused.append(strBroken);
                ++m_figures.nRefusedLineBreak;
            }
            const int nJob = m_listRetry.isEmpty() ? m_nNextJob : m_listRetry.first();
            const QString strText = QStringLiteral("j%1.%2").arg(nJob).arg(m_nAttempt++);
            // A connection once lost stays lost, so up before and after means up throughout.
            const bool bUpBefore = m_pClient->isConnected();
            const short nId = m_pClient->request(strText);
            if (nId < 0) {
                m_listRefused.append(strText);
                ++m_figures.nRefusedOffline;
                if (bUpBefore && m_pClient->isConnected())
                    fault(QStringLiteral("request refused while connected with %1 pending")
                                  .arg(m_listPending.size()));
                return;
            }
            if (nId >= kIdCount)
                fault(QStringLiteral("id %1 outside the table").arg(nId));
            for (const Pending &pending : qAsConst(m_listPending)) {
                if (pending.nId == nId)
                    fault(QStringLiteral("id %1 handed out again while \"%2\" still holds it")
                                  .arg(nId)
                                  .arg(pending.strText));
            }
            if (m_listRetry.isEmpty())
                ++m_nNextJob;
            else
                m_listRetry.removeFirst();
            m_listPending.append({nId, strText, nJob});
            ++m_figures.nAccepted;
        }
    }

    // Everything accepted and not answered is lost for good; its jobs go again.
    void dropPending(int nCount)
    {
        for (int i = 0; i < nCount && !m_listPending.isEmpty(); ++i) {
            const Pending pending = m_listPending.takeFirst();
            m_setDead.insert(pending.strText);
            m_listRetry.append(pending.nJob);
        }
    }

    void slResponse(short nRequest, const QVariant &value)
    {
        const QString strText = value.toString();
        if (m_setDead.contains(strText)) {
            fault(QStringLiteral("\"%1\" answered (id %2) after it was dropped").arg(strText).arg(nRequest));
            return;
        }
        int nIndex = -1;
        for (int i = 0; i < m_listPending.size(); ++i) {
            if (m_listPending.at(i).nId == nRequest) {
                nIndex = i;
                break;
            }
        }
        if (nIndex < 0) {
            fault(QStringLiteral("answer \"%1\" for id %2, which no pending request holds")
                          .arg(strText)
                          .arg(nRequest));
            return;
        }
        const Pending pending = m_listPending.takeAt(nIndex);
        if (pending.strText != strText) {
            fault(QStringLiteral("answer \"%1\" reached \"%2\" (id %3)")
                          .arg(strText, pending.strText)
                          .arg(nRequest));
            return;
        }
        if (nIndex != 0)
            fault(QStringLiteral("\"%1\" answered before %2 older requests").arg(strText).arg(nIndex));
        m_setDead.insert(strText); // a second answer would be as wrong as a late one
        ++m_figures.nAnswers;
        if (++m_nDone == m_nJobs && m_listPending.isEmpty())
            emit sgSettled();

        if (chance(300)) {
            ++m_figures.nReplacements;
            // Sometimes from inside the client's own signal, sometimes from the loop.
            if (chance(2))
                m_pClient->connectToHost(m_nPort);
            else
                QTimer::singleShot(0, this, [this] { m_pClient->connectToHost(m_nPort); });
            return;
        }
        fill();
    }

    void slDisconnected()
    {
        m_figures.nDropped += m_listPending.size();
        dropPending(m_listPending.size());
        ++m_figures.nReconnects;
        if (chance(2))
            m_pClient->connectToHost(m_nPort);
        else
            QTimer::singleShot(randomInt(0, 5), this, [this] { m_pClient->connectToHost(m_nPort); });
    }

    void slFailure(ZuSocketClient::Failure nFailure, const QString &strText)
    {
        switch (nFailure) {
        case ZuSocketClient::UnexpectedAnswer:
            ++m_figures.nUnexpected;
            break;
        case ZuSocketClient::AnswerTimeout:
            // Requests leave in order, so the one on the wire is the oldest.
            if (m_listPending.isEmpty()) {
                fault(QStringLiteral("answer timeout with nothing pending: %1").arg(strText));
                break;
            }
            if (!strText.contains(QStringLiteral("request %1 ").arg(m_listPending.first().nId)))
                fault(QStringLiteral("timeout \"%1\" while \"%2\" (id %3) was on the wire")
                              .arg(strText, m_listPending.first().strText)
                              .arg(m_listPending.first().nId));
            ++m_figures.nTimedOut;
            dropPending(1);
            fill();
            break;
        default:
            fault(QStringLiteral("failure %1: %2").arg(int(nFailure)).arg(strText));
        }
    }

    ZuSocketClient *m_pClient;
    const quint16 m_nPort;
    const int m_nJobs;
    std::mt19937 m_random;
    QTimer m_timerFill;

    int m_nNextJob = 0;
    int m_nDone = 0;
    int m_nAttempt = 0;
    int m_nWindow = 1;
    int m_nChangeWindow = 0;
    QList<Pending> m_listPending; // accepted, unanswered, oldest first
    QList<int> m_listRetry;
    QSet<QString> m_setDead; // answered or dropped: never to be answered again
    QStringList m_listRefused;
    QStringList m_listFaults;
    Figures m_figures;
};

class TestZuClientFaults : public QObject
{
    Q_OBJECT

signals:
    // The requesting threads are done and every request they are owed is answered.
    void sgSettled();

private slots:
    void initTestCase();
    void faultInjection();
    void concurrentRequestAndCancel();
    void cancelUnderHostLock();
    void concurrentRequestAndDisconnect();
    void reconnectWhileRequesting();

private:
    // After a fresh connection, 512 requests in a row must all be taken, each
    // under its own id, while the companion answers none of them.
    void checkAllIdsFree(ZuSocketClient &client, ZuFaultCompanion &companion, quint16 nPort,
                         bool bReconnect);

    quint32 m_nSeed = 0;
    int m_nRequests = 0;
    std::mt19937 m_random;
};

void TestZuClientFaults::initTestCase()
{
    // Thousands of expected failures are logged on a long run; the ledgers say what matters.
    QLoggingCategory::setFilterRules(QStringLiteral("ZUSOCKET.info=false\nZUSOCKET.debug=false"));
    m_nSeed = runSeed();
    m_random.seed(m_nSeed);
    m_nRequests = envInt("ZU_FAULT_REQUESTS", 3000);
    qInfo("ZU_FAULT_SEED=%u ZU_FAULT_REQUESTS=%d", m_nSeed, m_nRequests);
}

void TestZuClientFaults::checkAllIdsFree(ZuSocketClient &client, ZuFaultCompanion &companion,
                                         quint16 nPort, bool bReconnect)
{
    companion.setSilent(true);
    if (bReconnect) {
        QSignalSpy spyConnected(&client, &ZuSocketClient::sgConnected);
        client.connectToHost(nPort);
        QVERIFY(spyConnected.wait(kWaitMs));
    }
    QVERIFY(client.isConnected());
    const int nLinesBefore = companion.requestLines().size();

    QSet<short> setIds;
    for (int i = 0; i < kIdCount; ++i) {
        const short nId = client.request(QStringLiteral("last%1").arg(i));
        QVERIFY2(nId >= 0 && nId < kIdCount,
                 qPrintable(QStringLiteral("request %1 of %2 refused: an id leaked").arg(i).arg(kIdCount)));
        setIds.insert(nId);
    }
    QCOMPARE(setIds.size(), kIdCount);
    QCOMPARE(client.request(QStringLiteral("one too many")), short(-1));
    QTRY_COMPARE_WITH_TIMEOUT(companion.requestLines().size(), nLinesBefore + 1, kWaitMs);
    QTest::qWait(kQuietMs);
    QCOMPARE(companion.requestLines().size(), nLinesBefore + 1);
    QVERIFY(companion.requestLines().last().endsWith("#last0"));
}

void TestZuClientFaults::faultInjection()
{
    ZuFaultCompanion companion(ZuFaultCompanion::Faults, m_nSeed + 1);
    companion.setAnswerTimeout(kAnswerTimeoutMs);
    const quint16 nPort = companion.listen();
    QVERIFY(nPort != 0);

    ZuSocketClient client;
    client.setAnswerTimeout(kAnswerTimeoutMs);
    ZuFaultHost host(&client, nPort, m_nRequests, m_nSeed);

    connect(&companion, &ZuFaultCompanion::sgFault, &host, &ZuFaultHost::sgSettled);
    QSignalSpy spySettled(&host, &ZuFaultHost::sgSettled);

    QElapsedTimer timerWall;
    timerWall.start();
    host.start();
    // Each request costs a few milliseconds at most; a silent one costs the timeout.
    const int nLimitMs = 60000 + m_nRequests * 20;
    spySettled.wait(nLimitMs);
    const bool bFinished = host.isFinished();
    host.stop();
    const qint64 nWallMs = timerWall.elapsed();

    const ZuFaultHost::Figures hostFigures = host.figures();
    const ZuFaultCompanion::Figures companionFigures = companion.figures();
    qInfo("fault injection: %d requests in %lld ms: %lld accepted, %lld answered, %lld dropped by "
          "%lld disconnects, %lld timed out, %lld replaced connections, %lld handshakes, "
          "%lld stray answers sent / %lld reported, %lld refused offline, %lld line breaks refused",
          m_nRequests, nWallMs, hostFigures.nAccepted, hostFigures.nAnswers, hostFigures.nDropped,
          hostFigures.nReconnects, hostFigures.nTimedOut, hostFigures.nReplacements,
          hostFigures.nConnected, companionFigures.nStrays, hostFigures.nUnexpected,
          hostFigures.nRefusedOffline, hostFigures.nRefusedLineBreak);
    qInfo("companion: %lld lines on %lld connections, %lld closes, %lld silent (%lld answered late), "
          "%lld handshakes coalesced with an answer",
          companionFigures.nLines, companionFigures.nConnections, companionFigures.nCloses,
          companionFigures.nSilent, companionFigures.nLate, companionFigures.nCoalescedHandshakes);

    QVERIFY2(host.faults().isEmpty(), qPrintable(host.faults().join(QLatin1String("\n"))));
    QVERIFY2(companion.faults().isEmpty(), qPrintable(companion.faults().join(QLatin1String("\n"))));
    QVERIFY2(bFinished, qPrintable(QStringLiteral("%1 of %2 requests done").arg(host.done()).arg(m_nRequests)));

    // Each stray is reported once, unless a connection closed before it was read;
    // a late answer is reported too when it finds another request on the wire.
    QVERIFY(hostFigures.nUnexpected <= companionFigures.nStrays + companionFigures.nLate);
    QVERIFY(hostFigures.nTimedOut <= companionFigures.nSilent);
    QCOMPARE(hostFigures.nAnswers, qint64(m_nRequests));
    for (const QString &strText : host.refusedTexts()) {
        // What follows a line break would arrive as a line of its own.
        const QList<QByteArray> listParts = strText.toUtf8().split('\n');
        QVERIFY2(!companion.receivedText(listParts.first()),
                 qPrintable(QStringLiteral("refused \"%1\" reached the companion").arg(strText)));
        for (int i = 1; i < listParts.size(); ++i)
            QVERIFY2(!companion.receivedLine(listParts.at(i)),
                     qPrintable(QStringLiteral("refused \"%1\" reached the companion").arg(strText)));
    }

    // Nothing was cancelled here, so the new connection hides no leaked id.
    checkAllIdsFree(client, companion, nPort, true);
}

// The ledger of the concurrency case, shared by the requesting threads and the
// owner thread that takes the answers. Requests are keyed by their unique text,
// so that an id reused after its answer is never mistaken for the old request.
// What both threaded ledgers keep: the requests by text, their faults, and a
// condition that requesting threads wait on for answers. Derived ledgers lock
// m_mutex around all of it.
template <typename Request>
class ZuLedgerBase
{
public:
    // Blocks a requesting thread until some answer comes or nMs pass.
    void waitForAnswer(int nMs)
    {
        ZuMutexLocker locker(&m_mutex);
        zuWait(&m_condAnswered, &m_mutex, nMs);
    }

    QStringList refusedTexts() const
    {
        ZuMutexLocker locker(&m_mutex);
        QStringList listTexts;
        for (auto it = m_hashRequests.cbegin(); it != m_hashRequests.cend(); ++it) {
            if (it.value().bRefused)
                listTexts.append(it.key());
        }
        return listTexts;
    }

    QStringList faults() const
    {
        ZuMutexLocker locker(&m_mutex);
        return m_listFaults;
    }

protected:
    void fault(const QString &strText)
    {
        if (m_listFaults.size() < 20)
            m_listFaults.append(strText);
    }

    mutable QMutex m_mutex; // guards everything below and the derived ledger's members
    QWaitCondition m_condAnswered;
    QHash<QString, Request> m_hashRequests;
    QStringList m_listFaults;
};

// A point on a clock shared by all threads: a smaller tick happened first;
// the nanoseconds only say how far apart two points were.
struct ZuStamp {
    qint64 nTick = 0;
    qint64 nNs = 0;
};

struct ZuCancelRequest {
    short nId = -2;          // -2 until request() has returned
    short nAnsweredId = -2;  // the id an answer carried, if it came before that
    qint64 nSeqBefore = 0;
    int nAnswers = 0;
    bool bRefused = false;
    bool bCancelStarted = false;
    bool bCancelReturned = false;
    ZuStamp cancelCalled;
    ZuStamp cancelReturned;
    ZuStamp answered;
    // Cancels of the same id, meant for earlier holders, that may have hit it:
    // one can only if its holder was answered, which freed the id before the cancel.
    QStringList listSuspects;
    bool bMaybeCancelled = false; // has suspects

    // Whether it must still be answered, suspects or not: kept up to date cheaply.
    bool isOwed() const
    {
        return nId >= 0 && nAnswers == 0 && !bCancelStarted && !bMaybeCancelled;
    }
};

class ZuCancelLedger : public ZuLedgerBase<ZuCancelRequest>
{
public:
    using Stamp = ZuStamp;
    using Request = ZuCancelRequest;

    ZuCancelLedger() { m_timer.start(); }

    Stamp stamp()
    {
        Stamp now;
        now.nTick = ++m_nClock;
        now.nNs = m_timer.nsecsElapsed();
        return now;
    }

    // Before request(): the text is known, its id not yet.
    void begin(const QString &strText)
    {
        ZuMutexLocker locker(&m_mutex);
        m_hashRequests[strText].nSeqBefore = ++m_nSeq;
    }

    void accepted(const QString &strText, short nId)
    {
        ZuMutexLocker locker(&m_mutex);
        Request &request = m_hashRequests[strText];
        if (nId < 0) {
            request.bRefused = true;
            if (request.nAnswers > 0)
                fault(QStringLiteral("\"%1\" answered, yet request() returned -1").arg(strText));
            return;
        }
        request.nId = nId;
        if (nId >= kIdCount)
            fault(QStringLiteral("id %1 outside the table").arg(nId));
        if (request.nAnswers > 0) {
            if (request.nAnsweredId != nId)
                fault(QStringLiteral("\"%1\" got id %2 but was answered as %3")
                              .arg(strText)
                              .arg(nId)
                              .arg(request.nAnsweredId));
            return;
        }
        for (const QString &strCancelling : m_hashCancelling.value(nId))
            request.listSuspects.append(strCancelling);
        for (const auto &ended : m_hashCancelEnd.value(nId)) {
            if (ended.first > request.nSeqBefore)
                request.listSuspects.append(ended.second);
        }
        request.bMaybeCancelled = !request.listSuspects.isEmpty();
        if (!request.bMaybeCancelled)
            ++m_nOwed;
        m_hashHolders[nId].insert(strText);
    }

    // Returns the id to cancel, or -1 when the request no longer holds one.
    short beginCancel(const QString &strText)
    {
        ZuMutexLocker locker(&m_mutex);
        Request &request = m_hashRequests[strText];
        QSet<QString> &setHolders = m_hashHolders[request.nId];
        if (request.nId < 0 || request.nAnswers > 0 || !setHolders.contains(strText))
            return -1;
        // Others given the same id since, whose acceptance this thread saw first, may be hit.
        for (const QString &strOther : qAsConst(setHolders)) {
            Request &other = m_hashRequests[strOther];
            if (strOther != strText) {
                if (other.isOwed())
                    --m_nOwed;
                other.bMaybeCancelled = true;
                other.listSuspects.append(strText);
            }
        }
        if (request.isOwed())
            --m_nOwed;
        request.bCancelStarted = true;
        m_hashCancelling[request.nId].insert(strText);
        return request.nId;
    }

    // bStopped: what cancel() returned; false means its answer's emission had
    // begun, so the answer may still come.
    void endCancel(const QString &strText, short nId, const Stamp &called, const Stamp &returned,
                   bool bStopped)
    {
        ZuMutexLocker locker(&m_mutex);
        m_hashCancelling[nId].remove(strText);
        QList<QPair<qint64, QString>> &listEnded = m_hashCancelEnd[nId];
        listEnded.append(qMakePair(++m_nSeq, strText));
        // Only cancels that end while a request of this id is under way matter.
        if (listEnded.size() > 16)
            listEnded.removeFirst();
        m_hashHolders[nId].remove(strText);
        Request &request = m_hashRequests[strText];
        ++m_nCancels;
        if (!bStopped) {
            ++m_nUnstopped;
            return;
        }
        request.bCancelReturned = true;
        request.cancelCalled = called;
        request.cancelReturned = returned;
        // The answer's slot may have been entered later, yet have taken the lock first.
        if (request.nAnswers > 0 && request.answered.nTick > returned.nTick)
            cancelFault(strText, request);
    }

    // In the owner thread, for every sgResponse; at is stamped on entering the slot.
    void answered(short nId, const QString &strText, const Stamp &at)
    {
        ZuMutexLocker locker(&m_mutex);
        auto it = m_hashRequests.find(strText);
        if (it == m_hashRequests.end()) {
            fault(QStringLiteral("answer \"%1\" (id %2) for no request").arg(strText).arg(nId));
            return;
        }
        Request &request = it.value();
        if (request.isOwed())
            --m_nOwed;
        ++request.nAnswers;
        ++m_nAnswers;
        request.answered = at;
        if (request.nAnswers > 1)
            fault(QStringLiteral("\"%1\" answered %2 times").arg(strText).arg(request.nAnswers));
        if (request.bRefused)
            fault(QStringLiteral("\"%1\" answered, yet request() returned -1").arg(strText));
        if (request.bCancelReturned && request.cancelReturned.nTick < at.nTick)
            cancelFault(strText, request);
        if (request.nId == -2) {
            request.nAnsweredId = nId;
        } else {
            m_hashHolders[request.nId].remove(strText);
            if (request.nId != nId)
                fault(QStringLiteral("answer \"%1\" came as id %2, but its request holds %3")
                              .arg(strText)
                              .arg(nId)
                              .arg(request.nId));
        }
        m_condAnswered.wakeAll();
    }


    bool isAnswered(const QString &strText) const
    {
        ZuMutexLocker locker(&m_mutex);
        return m_hashRequests.value(strText).nAnswers > 0;
    }

    // What owed() counts, kept up to date as it changes.
    int owedCount() const
    {
        ZuMutexLocker locker(&m_mutex);
        return m_nOwed;
    }

    // Requests that must still be answered: accepted, never cancelled, unanswered,
    // and not given an id whose earlier holder was answered, then cancelled late.
    int owed() const
    {
        ZuMutexLocker locker(&m_mutex);
        int nOwed = 0;
        for (const Request &request : m_hashRequests)
            nOwed += isOwedLocked(request) ? 1 : 0;
        return nOwed;
    }

    // The texts and ids of a few requests still owed an answer.
    QList<QPair<QString, short>> owedSample() const
    {
        ZuMutexLocker locker(&m_mutex);
        QList<QPair<QString, short>> listOwed;
        for (auto it = m_hashRequests.cbegin(); it != m_hashRequests.cend() && listOwed.size() < 5; ++it) {
            if (isOwedLocked(it.value()))
                listOwed.append(qMakePair(it.key(), it.value().nId));
        }
        return listOwed;
    }



    void figures(qint64 *pAnswers, qint64 *pCancels, qint64 *pUnstopped, qint64 *pLate,
                 qint64 *pMaybe) const
    {
        ZuMutexLocker locker(&m_mutex);
        *pAnswers = m_nAnswers;
        *pCancels = m_nCancels;
        *pUnstopped = m_nUnstopped;
        *pLate = m_nLateAnswers;
        *pMaybe = 0;
        for (const Request &request : m_hashRequests) {
            if (request.nId >= 0 && request.nAnswers == 0 && !request.bCancelStarted
                && !isOwedLocked(request))
                ++*pMaybe;
        }
    }

private:
    bool isOwedLocked(const Request &request) const
    {
        if (request.nId < 0 || request.nAnswers > 0 || request.bCancelStarted)
            return false;
        QSet<QString> setSeen;
        return !mayHaveBeenHitLocked(request, &setSeen);
    }

    // A suspect's cancel could have hit the request only if the suspect had lost
    // the id by then: it was answered, or was itself hit by a late cancel before
    // its own cancel came.
    bool mayHaveBeenHitLocked(const Request &request, QSet<QString> *pSeen) const
    {
        for (const QString &strSuspect : request.listSuspects) {
            if (pSeen->contains(strSuspect))
                continue;
            pSeen->insert(strSuspect);
            const Request &suspect = m_hashRequests[strSuspect];
            if (suspect.nAnswers > 0 || mayHaveBeenHitLocked(suspect, pSeen))
                return true;
        }
        return false;
    }


    void cancelFault(const QString &strText, const Request &request)
    {
        ++m_nLateAnswers;
        fault(QStringLiteral("\"%1\" (id %2) answered %3 us after cancel() had returned "
                             "(the call took %4 us)")
                      .arg(strText)
                      .arg(request.nId)
                      .arg((request.answered.nNs - request.cancelReturned.nNs) / 1000.0, 0, 'f', 1)
                      .arg((request.cancelReturned.nNs - request.cancelCalled.nNs) / 1000.0, 0, 'f', 1));
    }

    std::atomic<qint64> m_nClock{0};
    QElapsedTimer m_timer;
    qint64 m_nSeq = 0;
    // The accepted requests of each id that are neither answered nor done cancelling:
    // more than one only while an answer's slot lags behind the id's reuse.
    QHash<short, QSet<QString>> m_hashHolders;
    QHash<short, QSet<QString>> m_hashCancelling; // cancels of each id under way
    // The latest cancels of each id that returned, with the sequence number of their return.
    QHash<short, QList<QPair<qint64, QString>>> m_hashCancelEnd;
    qint64 m_nAnswers = 0;
    qint64 m_nCancels = 0;
    qint64 m_nUnstopped = 0; // cancels that returned false
    qint64 m_nLateAnswers = 0;
    int m_nOwed = 0;
};

void TestZuClientFaults::concurrentRequestAndCancel()
{
    const int nThreads = envInt("ZU_FAULT_THREADS", 8);
    const int nPerThread = qMax(1, m_nRequests / nThreads);
    // Together the threads may hold more than the queue takes, so it fills now and then.
    const int nMaxInFlight = (kIdCount + 64) / nThreads + 1;

    ZuFaultCompanion companion(ZuFaultCompanion::Prompt, m_nSeed + 2);
    const quint16 nPort = companion.listen();
    QVERIFY(nPort != 0);

    ZuSocketClient client;
    ZuCancelLedger ledger;
    std::atomic<int> nRunning{nThreads};
    auto settleCheck = [&] {
        if (nRunning.load() == 0 && ledger.owedCount() == 0)
            emit sgSettled();
    };
    connect(&client, &ZuSocketClient::sgResponse, this, [&](short nId, const QVariant &value) {
        const ZuCancelLedger::Stamp at = ledger.stamp();
        ledger.answered(nId, value.toString(), at);
        settleCheck();
    });
    QSignalSpy spySettled(this, &TestZuClientFaults::sgSettled);
    QSignalSpy spyFailure(&client, &ZuSocketClient::sgFailure);
    QSignalSpy spyDisconnected(&client, &ZuSocketClient::sgDisconnected);
    QSignalSpy spyConnected(&client, &ZuSocketClient::sgConnected);
    client.connectToHost(nPort);
    QVERIFY(spyConnected.wait(kWaitMs));

    QElapsedTimer timerWall;
    timerWall.start();
    std::atomic<qint64> nAccepted{0};
    std::atomic<qint64> nRefused{0};
    std::vector<std::thread> listThreads;
    for (int t = 0; t < nThreads; ++t) {
        listThreads.emplace_back([&, t] {
            std::mt19937 random(m_nSeed + 100 + quint32(t));
            auto randomInt = [&](int nLow, int nHigh) {
                return std::uniform_int_distribution<int>(nLow, nHigh)(random);
            };
            QStringList listMine; // accepted, not yet known answered or cancelled
            int nSent = 0;
            int nAttempt = 0;
            QElapsedTimer timerLimit;
            timerLimit.start();
            while (nSent < nPerThread && timerLimit.elapsed() < kWaitMs * 3) {
                for (int i = listMine.size() - 1; i >= 0; --i) {
                    if (ledger.isAnswered(listMine.at(i)))
                        listMine.removeAt(i);
                }
                const int nAction = randomInt(1, 10);
                if (nAction <= 2 && !listMine.isEmpty()) {
                    // The oldest is the likeliest to be the one on the wire.
                    const int nIndex = randomInt(0, 2) == 0 ? 0 : randomInt(0, listMine.size() - 1);
                    const QString strText = listMine.takeAt(nIndex);
                    const short nId = ledger.beginCancel(strText);
                    if (nId >= 0) {
                        const ZuCancelLedger::Stamp called = ledger.stamp();
                        const bool bStopped = client.cancel(nId);
                        const ZuCancelLedger::Stamp returned = ledger.stamp();
                        ledger.endCancel(strText, nId, called, returned, bStopped);
                    }
                } else if (listMine.size() < nMaxInFlight) {
                    const QString strText = QStringLiteral("t%1-%2").arg(t).arg(nAttempt++);
                    ledger.begin(strText);
                    const short nId = client.request(strText);
                    ledger.accepted(strText, nId);
                    if (nId >= 0) {
                        listMine.append(strText);
                        ++nSent;
                        ++nAccepted;
                    } else {
                        // The queue is full: room comes with answers and cancels.
                        ++nRefused;
                        ledger.waitForAnswer(20);
                    }
                } else {
                    ledger.waitForAnswer(50);
                }
                if (randomInt(1, 8) == 1)
                    std::this_thread::yield();
            }
            if (--nRunning == 0)
                QMetaObject::invokeMethod(this, settleCheck, Qt::QueuedConnection);
        });
    }

    // The owner thread takes the answers while the others request and cancel.
    // The count behind sgSettled also spares requests a late cancel may have hit;
    // those whose suspects were never answered must come too.
    const bool bSettled = spySettled.wait(kWaitMs * 4)
            && QTest::qWaitFor([&] { return ledger.owed() == 0; }, kWaitMs);
    for (std::thread &thread : listThreads)
        thread.join();
    if (!bSettled) {
        QStringList listOwed;
        for (const auto &owed : ledger.owedSample())
            listOwed.append(QStringLiteral("\"%1\" (id %2, %3 the companion)")
                                    .arg(owed.first)
                                    .arg(owed.second)
                                    .arg(companion.receivedText(owed.first.toUtf8()) ? "seen by" : "never sent to"));
        QStringList listLast;
        for (const QByteArray &baLine : companion.requestLines().mid(companion.requestLines().size() - 3))
            listLast.append(QString::fromUtf8(baLine));
        QFAIL(qPrintable(QStringLiteral("%1 requests still owed an answer: %2; faults: %3; "
                                        "%4 failures reported; the companion's last lines: %5")
                                 .arg(ledger.owed())
                                 .arg(listOwed.join(QLatin1String(", ")))
                                 .arg((ledger.faults() + companion.faults()).join(QLatin1String("; ")))
                                 .arg(spyFailure.count())
                                 .arg(listLast.join(QLatin1String(", ")))));
    }
    QTest::qWait(kQuietMs);
    const qint64 nWallMs = timerWall.elapsed();

    qint64 nAnswers = 0, nCancels = 0, nUnstopped = 0, nLate = 0, nMaybe = 0;
    ledger.figures(&nAnswers, &nCancels, &nUnstopped, &nLate, &nMaybe);
    qInfo("threads: %d threads, %lld accepted, %lld refused, %lld answered, %lld cancelled "
          "(%lld too late to stop, %lld answered after cancel() returned true), %lld possibly "
          "hit by a cancel of a reused id, %lld ms",
          nThreads, nAccepted.load(), nRefused.load(), nAnswers, nCancels, nUnstopped, nLate,
          nMaybe, nWallMs);

    QVERIFY2(companion.faults().isEmpty(), qPrintable(companion.faults().join(QLatin1String("\n"))));
    QCOMPARE(ledger.owed(), 0);
    QCOMPARE(spyDisconnected.count(), 0);
    for (const QList<QVariant> &listArgs : qAsConst(spyFailure))
        QFAIL(qPrintable(QStringLiteral("failure reported: %1").arg(listArgs.at(1).toString())));
    for (const QString &strText : ledger.refusedTexts())
        QVERIFY2(!companion.receivedText(strText.toUtf8()),
                 qPrintable(QStringLiteral("refused \"%1\" reached the companion").arg(strText)));

    // On the same connection: a new one would free a cancelled id still on the wire.
    checkAllIdsFree(client, companion, nPort, false);
    if (QTest::currentTestFailed())
        return;
    // Last, so that a late answer does not hide whether the ids all came back.
    QVERIFY2(ledger.faults().isEmpty(), qPrintable(ledger.faults().join(QLatin1String("\n"))));
}

// A host that keeps its table of pending requests under a lock of its own,
// taken in its slot and around request() and cancel() in its worker threads:
// cancel() must never wait for a slot that waits for that lock.
void TestZuClientFaults::cancelUnderHostLock()
{
    constexpr int kThreads = 16;
    constexpr int kMaxInFlight = 24; // per thread, so that the queue rarely fills
    const int nPerThread = qMax(m_nRequests, 20000) / kThreads;

    ZuFaultCompanion companion(ZuFaultCompanion::Prompt, m_nSeed + 4);
    const quint16 nPort = companion.listen();
    QVERIFY(nPort != 0);

    struct Pending {
        short nId = -1;
        bool bStopped = false; // cancel() returned true
        int nAnswers = 0;
    };
    QMutex mutexHost; // the host's own lock: guards everything below
    QHash<QString, Pending> hashPending;
    QStringList listFaults;
    qint64 nOwed = 0, nAnswers = 0, nStopped = 0, nUnstopped = 0, nRefused = 0;
    std::atomic<int> nRunning{kThreads};

    ZuSocketClient client;
    connect(&client, &ZuSocketClient::sgResponse, this, [&](short, const QVariant &value) {
        ZuMutexLocker locker(&mutexHost);
        const auto it = hashPending.find(value.toString());
        if (it == hashPending.end()) {
            listFaults.append(QStringLiteral("answer \"%1\" for no request").arg(value.toString()));
            return;
        }
        if (it->bStopped)
            listFaults.append(QStringLiteral("\"%1\" answered after cancel() returned true").arg(it.key()));
        else
            --nOwed;
        if (++it->nAnswers > 1)
            listFaults.append(QStringLiteral("\"%1\" answered twice").arg(it.key()));
        ++nAnswers;
        // A slot that does some work under its lock widens the window for a cancel.
        std::this_thread::yield();
        if (nRunning.load() == 0 && nOwed == 0)
            emit sgSettled();
    });
    QSignalSpy spySettled(this, &TestZuClientFaults::sgSettled);
    QSignalSpy spyConnected(&client, &ZuSocketClient::sgConnected);
    QSignalSpy spyFailure(&client, &ZuSocketClient::sgFailure);
    client.connectToHost(nPort);
    QVERIFY(spyConnected.wait(kWaitMs));

    QElapsedTimer timerWall;
    timerWall.start();
    std::vector<std::thread> listThreads;
    for (int t = 0; t < kThreads; ++t) {
        listThreads.emplace_back([&, t] {
            std::mt19937 random(m_nSeed + 200 + quint32(t));
            auto randomInt = [&](int nLow, int nHigh) {
                return std::uniform_int_distribution<int>(nLow, nHigh)(random);
            };
            QStringList listMine;
            int nSent = 0;
            QElapsedTimer timerLimit;
            timerLimit.start();
            while (nSent < nPerThread && timerLimit.elapsed() < kWaitMs * 3) {
                ZuMutexLocker locker(&mutexHost);
                for (int i = listMine.size() - 1; i >= 0; --i) {
                    if (hashPending.value(listMine.at(i)).nAnswers > 0)
                        listMine.removeAt(i);
                }
                if (randomInt(1, 8) == 1 && !listMine.isEmpty()) {
                    // The oldest is the likeliest to be answered right now.
                    Pending &pending = hashPending[listMine.takeFirst()];
                    pending.bStopped = client.cancel(pending.nId);
                    if (pending.bStopped) {
                        --nOwed;
                        ++nStopped;
                    } else {
                        ++nUnstopped; // its answer is being emitted: it must come
                    }
                } else if (listMine.size() < kMaxInFlight) {
                    const QString strText = QStringLiteral("h%1-%2").arg(t).arg(nSent);
                    const short nId = client.request(strText);
                    if (nId < 0) {
                        ++nRefused;
                        locker.unlock();
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        continue;
                    }
                    hashPending[strText].nId = nId;
                    listMine.append(strText);
                    ++nOwed;
                    ++nSent;
                } else {
                    locker.unlock();
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                    continue;
                }
                // The owner thread needs the lock too, to take the answers.
                locker.unlock();
                std::this_thread::sleep_for(std::chrono::microseconds(randomInt(50, 500)));
            }
            if (--nRunning == 0) {
                QMetaObject::invokeMethod(this, [&] {
                    ZuMutexLocker locker(&mutexHost);
                    if (nOwed == 0)
                        emit sgSettled();
                }, Qt::QueuedConnection);
            }
        });
    }

    // Were cancel() to wait for a slot that waits for the host's lock, this
    // thread would hang inside that slot and never get here.
    const bool bSettled = spySettled.wait(kWaitMs * 4);
    for (std::thread &thread : listThreads)
        thread.join();
    QTest::qWait(kQuietMs);

    ZuMutexLocker locker(&mutexHost);
    qInfo("host lock: %d threads, %d requests accepted, %lld answered, %lld cancelled (%lld too "
          "late to stop), %lld refused, %lld ms",
          kThreads, hashPending.size(), nAnswers, nStopped + nUnstopped, nUnstopped, nRefused,
          timerWall.elapsed());
    QVERIFY2(listFaults.isEmpty(), qPrintable(listFaults.mid(0, 10).join(QLatin1String("\n"))));
    QVERIFY2(bSettled, qPrintable(QStringLiteral("%1 requests never answered").arg(nOwed)));
    for (auto it = hashPending.cbegin(); it != hashPending.cend(); ++it) {
        if (!it->bStopped)
            QVERIFY2(it->nAnswers == 1, qPrintable(QStringLiteral("\"%1\" answered %2 times")
                                                           .arg(it.key())
                                                           .arg(it->nAnswers)));
    }
    locker.unlock();
    QVERIFY2(companion.faults().isEmpty(), qPrintable(companion.faults().join(QLatin1String("\n"))));
    QCOMPARE(spyFailure.count(), 0);
    checkAllIdsFree(client, companion, nPort, false);
}

// The ledger of the disconnect case. An epoch is the stretch between two
// sgDisconnected: a request accepted in one must be answered in it, in the
// order of the queue, or be dropped when it ends. A request() call that
// overlaps the host's handling of a disconnect cannot be placed in either
// epoch from outside, so such a request is only checked for answers it must
// never get.
struct ZuDropRequest {
    int nEpoch = -1;
    int nEpochBegin = -1;
    bool bAmbiguous = false;
    qint64 nBegin = 0;
    qint64 nReturn = 0;
    bool bAccepted = false;
    bool bRefused = false;
    bool bAnswered = false;
};

class ZuDropLedger : public ZuLedgerBase<ZuDropRequest>
{
public:
    using Request = ZuDropRequest;

    void begin(const QString &strText)
    {
        ZuMutexLocker locker(&m_mutex);
        Request &request = m_hashRequests[strText];
        request.nBegin = ++m_nSeq;
        request.nEpochBegin = m_nEpoch;
    }

    void accepted(const QString &strText, short nId)
    {
        ZuMutexLocker locker(&m_mutex);
        Request &request = m_hashRequests[strText];
        if (nId < 0) {
            request.bRefused = true;
            if (request.bAnswered)
                fault(QStringLiteral("\"%1\" answered, yet request() returned -1").arg(strText));
            return;
        }
        request.bAccepted = true;
        request.nReturn = ++m_nSeq;
        request.nEpoch = m_nEpoch;
        request.bAmbiguous = request.nEpochBegin != m_nEpoch;
        if (request.bAmbiguous)
            ++m_nAmbiguous;
        else if (!request.bAnswered)
            m_listEpoch.append(strText);
    }

    // In the owner thread: every unanswered request of the epoch is gone.
    void disconnected()
    {
        ZuMutexLocker locker(&m_mutex);
        m_condAnswered.wakeAll();
        for (const QString &strText : qAsConst(m_listEpoch)) {
            if (!m_hashRequests.value(strText).bAnswered)
                ++m_nDropped;
        }
        m_listEpoch.clear();
        ++m_nEpoch;
    }

    void answered(const QString &strText)
    {
        ZuMutexLocker locker(&m_mutex);
        auto it = m_hashRequests.find(strText);
        if (it == m_hashRequests.end()) {
            fault(QStringLiteral("answer \"%1\" for no request").arg(strText));
            return;
        }
        Request &request = it.value();
        if (request.bAnswered)
            fault(QStringLiteral("\"%1\" answered twice").arg(strText));
        if (request.bRefused)
            fault(QStringLiteral("\"%1\" answered, yet request() returned -1").arg(strText));
        request.bAnswered = true;
        ++m_nAnswers;
        if (!request.bAccepted || request.bAmbiguous)
            return; // answered before its thread saw the id, or its epoch is unknown
        if (request.nEpoch != m_nEpoch)
            fault(QStringLiteral("\"%1\", accepted before disconnect %2, answered after it")
                          .arg(strText)
                          .arg(request.nEpoch + 1));
        while (!m_listEpoch.isEmpty() && m_hashRequests.value(m_listEpoch.first()).bAnswered)
            m_listEpoch.removeFirst();
        // Whatever was accepted before this one was even asked for went out ahead of it.
        if (!m_listEpoch.isEmpty()) {
            const Request &first = m_hashRequests[m_listEpoch.first()];
            if (first.nReturn < request.nBegin)
                fault(QStringLiteral("\"%1\" answered, but \"%2\", accepted earlier on the same "
                                     "connection, never was (epoch %3)")
                              .arg(strText, m_listEpoch.first())
                              .arg(m_nEpoch));
        }
        m_condAnswered.wakeAll();
    }

    void waitForAnswer(int nMs)
    {
        ZuMutexLocker locker(&m_mutex);
        zuWait(&m_condAnswered, &m_mutex, nMs);
    }

    // Answered, or dropped with the epoch it was accepted in.
    bool isSettled(const QString &strText) const
    {
        ZuMutexLocker locker(&m_mutex);
        const Request request = m_hashRequests.value(strText);
        return request.bAnswered || (request.bAccepted && request.nEpoch < m_nEpoch);
    }

    int epoch() const
    {
        ZuMutexLocker locker(&m_mutex);
        return m_nEpoch;
    }

    // Accepted in the current epoch and not answered yet.
    QStringList owed() const
    {
        ZuMutexLocker locker(&m_mutex);
        QStringList listOwed;
        for (const QString &strText : m_listEpoch) {
            if (!m_hashRequests.value(strText).bAnswered)
                listOwed.append(strText);
        }
        return listOwed;
    }



    void figures(qint64 *pAnswers, qint64 *pDropped, int *pEpochs, qint64 *pAmbiguous) const
    {
        ZuMutexLocker locker(&m_mutex);
        *pAnswers = m_nAnswers;
        *pDropped = m_nDropped;
        *pEpochs = m_nEpoch;
        *pAmbiguous = m_nAmbiguous;
    }

private:

    qint64 m_nSeq = 0;
    int m_nEpoch = 0;
    QStringList m_listEpoch; // accepted in the current epoch, in order of acceptance
    qint64 m_nAnswers = 0;
    qint64 m_nDropped = 0;
    qint64 m_nAmbiguous = 0;
};

void TestZuClientFaults::concurrentRequestAndDisconnect()
{
    const int nThreads = envInt("ZU_FAULT_THREADS", 8);
    const int nPerThread = qMax(1, m_nRequests / nThreads);
    constexpr int kMaxInFlight = 8;

    ZuFaultCompanion companion(ZuFaultCompanion::Prompt, m_nSeed + 3);
    companion.setCloseOneIn(40);
    const quint16 nPort = companion.listen();
    QVERIFY(nPort != 0);

    ZuSocketClient client;
    ZuDropLedger ledger;
    std::atomic<int> nRunning{nThreads};
    auto settleCheck = [&] {
        if (nRunning.load() == 0 && ledger.owed().isEmpty())
            emit sgSettled();
    };
    connect(&client, &ZuSocketClient::sgResponse, this, [&](short, const QVariant &value) {
        ledger.answered(value.toString());
        if (nRunning.load() == 0)
            settleCheck();
    });
    connect(&client, &ZuSocketClient::sgDisconnected, this, [&] {
        ledger.disconnected();
        client.connectToHost(nPort);
        settleCheck();
    });
    QSignalSpy spySettled(this, &TestZuClientFaults::sgSettled);
    QSignalSpy spyFailure(&client, &ZuSocketClient::sgFailure);
    QSignalSpy spyConnected(&client, &ZuSocketClient::sgConnected);
    client.connectToHost(nPort);
    QVERIFY(spyConnected.wait(kWaitMs));

    QElapsedTimer timerWall;
    timerWall.start();
    std::atomic<qint64> nRefused{0};
    std::atomic<qint64> nRefusedWhileUp{0};
    std::vector<std::thread> listThreads;
    for (int t = 0; t < nThreads; ++t) {
        listThreads.emplace_back([&, t] {
            QStringList listMine;
            int nAccepted = 0;
            int nAttempt = 0;
            QElapsedTimer timerLimit;
            timerLimit.start();
            while (nAccepted < nPerThread && timerLimit.elapsed() < kWaitMs * 3) {
                for (int i = listMine.size() - 1; i >= 0; --i) {
                    if (ledger.isSettled(listMine.at(i)))
                        listMine.removeAt(i);
                }
                if (listMine.size() >= kMaxInFlight) {
                    ledger.waitForAnswer(20);
                    continue;
                }
                const QString strText = QStringLiteral("d%1-%2").arg(t).arg(nAttempt++);
                ledger.begin(strText);
                // A lost connection stays lost until connectToHost, which the
                // owner calls only after the epoch has moved on.
                const int nEpochBefore = ledger.epoch();
                const bool bUpBefore = client.isConnected();
                const short nId = client.request(strText);
                const bool bUpThroughout = bUpBefore && client.isConnected()
                        && ledger.epoch() == nEpochBefore;
                ledger.accepted(strText, nId);
                if (nId >= 0) {
                    listMine.append(strText);
                    ++nAccepted;
                } else {
                    // The threads never hold enough requests to fill the queue.
                    if (bUpThroughout)
                        ++nRefusedWhileUp;
                    ++nRefused;
                    ledger.waitForAnswer(2);
                }
            }
            if (--nRunning == 0)
                QMetaObject::invokeMethod(this, settleCheck, Qt::QueuedConnection);
        });
    }

    const bool bSettled = spySettled.wait(kWaitMs * 4);
    for (std::thread &thread : listThreads)
        thread.join();
    const qint64 nWallMs = timerWall.elapsed();

    qint64 nAnswers = 0, nDropped = 0, nAmbiguous = 0;
    int nEpochs = 0;
    ledger.figures(&nAnswers, &nDropped, &nEpochs, &nAmbiguous);
    qInfo("disconnects: %d threads, %lld answered, %lld dropped by %d disconnects, %lld accepted "
          "across a disconnect, %lld refused (%lld while connected), %lld ms",
          nThreads, nAnswers, nDropped, nEpochs, nAmbiguous, nRefused.load(),
          nRefusedWhileUp.load(), nWallMs);

    QVERIFY2(ledger.faults().isEmpty(), qPrintable(ledger.faults().join(QLatin1String("\n"))));
    QVERIFY2(bSettled, qPrintable(QStringLiteral("accepted since the last disconnect and never "
                                                 "answered: %1")
                                          .arg(ledger.owed().mid(0, 5).join(QLatin1String(", ")))));
    QVERIFY2(companion.faults().isEmpty(), qPrintable(companion.faults().join(QLatin1String("\n"))));
    for (const QList<QVariant> &listArgs : qAsConst(spyFailure))
        QFAIL(qPrintable(QStringLiteral("failure reported: %1").arg(listArgs.at(1).toString())));
    for (const QString &strText : ledger.refusedTexts())
        QVERIFY2(!companion.receivedText(strText.toUtf8()),
                 qPrintable(QStringLiteral("refused \"%1\" reached the companion").arg(strText)));
    QVERIFY2(nRefusedWhileUp.load() == 0,
             qPrintable(QStringLiteral("request() returned -1 %1 times with the connection up and "
                                       "the queue far from full")
                                .arg(nRefusedWhileUp.load())));

    companion.setCloseOneIn(0);
    checkAllIdsFree(client, companion, nPort, !client.isConnected());
}

// The owner replaces the connection over and over while other threads call
// request, cancel and isConnected: no thread may reach a worker being
// replaced (the sanitizer builds watch for it), and no answer may come
// under another request's id.
void TestZuClientFaults::reconnectWhileRequesting()
{
    constexpr int kThreads = 8;
    const int nReconnects = qMax(50, m_nRequests / 20);

    ZuFaultCompanion companion(ZuFaultCompanion::Prompt, m_nSeed + 5);
    const quint16 nPort = companion.listen();
    QVERIFY(nPort != 0);

    QMutex mutexIds;
    QHash<QString, short> hashIds; // guarded by mutexIds
    QStringList listFaults;        // guarded by mutexIds
    std::atomic<bool> bStop{false};
    std::atomic<qint64> nAccepted{0};

    ZuSocketClient client;
    connect(&client, &ZuSocketClient::sgResponse, this, [&](short nId, const QVariant &value) {
        ZuMutexLocker locker(&mutexIds);
        const auto it = hashIds.constFind(value.toString());
        // An answer may overtake the return of its request() call.
        if (it != hashIds.constEnd() && it.value() != nId && listFaults.size() < 10)
            listFaults.append(QStringLiteral("\"%1\" got id %2 but was answered as %3")
                                      .arg(value.toString())
                                      .arg(it.value())
                                      .arg(nId));
    });
    client.connectToHost(nPort);

    std::vector<std::thread> listThreads;
    for (int t = 0; t < kThreads; ++t) {
        listThreads.emplace_back([&, t] {
            std::mt19937 random(m_nSeed + 300 + quint32(t));
            int nAttempt = 0;
            QList<short> listMine;
            while (!bStop.load()) {
                const int nAction = std::uniform_int_distribution<int>(1, 10)(random);
                if (nAction <= 2 && !listMine.isEmpty()) {
                    client.cancel(listMine.takeFirst());
                } else if (nAction <= 4) {
                    client.isConnected();
                } else {
                    const QString strText = QStringLiteral("c%1-%2").arg(t).arg(nAttempt++);
                    const short nId = client.request(strText);
                    if (nId >= 0) {
                        ++nAccepted;
                        ZuMutexLocker locker(&mutexIds);
                        hashIds.insert(strText, nId);
                        listMine.append(nId);
                        if (listMine.size() > 16)
                            listMine.removeFirst();
                    } else {
                        std::this_thread::sleep_for(std::chrono::microseconds(100));
                    }
                }
            }
        });
    }

    QElapsedTimer timerWall;
    timerWall.start();
    for (int i = 0; i < nReconnects; ++i) {
        client.connectToHost(nPort);
        QTest::qWait(std::uniform_int_distribution<int>(0, 3)(m_random));
    }
    bStop.store(true);
    for (std::thread &thread : listThreads)
        thread.join();
    qInfo("reconnects: %d connections replaced while %d threads requested (%lld accepted), %lld ms",
          nReconnects, kThreads, nAccepted.load(), timerWall.elapsed());

    {
        ZuMutexLocker locker(&mutexIds);
        QVERIFY2(listFaults.isEmpty(), qPrintable(listFaults.join(QLatin1String("\n"))));
    }
    QVERIFY2(companion.faults().isEmpty(), qPrintable(companion.faults().join(QLatin1String("\n"))));
    // The last connection still serves: what was queued goes out, then this.
    QSignalSpy spyResponse(&client, &ZuSocketClient::sgResponse);
    auto lastAnswered = [&] {
        return std::any_of(spyResponse.cbegin(), spyResponse.cend(), [](const QList<QVariant> &listArgs) {
            return listArgs.at(1).toString() == QLatin1String("last");
        });
    };
    bool bQueued = false;
    while (!lastAnswered()) {
        if (!bQueued)
            bQueued = client.request(QStringLiteral("last")) >= 0;
        const int nBefore = spyResponse.count();
        QVERIFY2(spyResponse.wait(kWaitMs) || spyResponse.count() > nBefore,
                 qPrintable(QStringLiteral("no answer within %1 ms (connected: %2, \"last\" queued: %3)")
                                    .arg(kWaitMs)
                                    .arg(client.isConnected())
                                    .arg(bQueued)));
    }
}

QTEST_GUILESS_MAIN(TestZuClientFaults)
#include "tst_clientfaults.moc"
