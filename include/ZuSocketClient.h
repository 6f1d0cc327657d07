#ifndef ZUSOCKETCLIENT_H
#define ZUSOCKETCLIENT_H

#include "ZuSocketExport.h"

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QMutex>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariant>

class ZuSocketThread;

// Asynchronous client of a companion listening on a loopback port: numbered
// requests go out one at a time from a queue, and each answer comes back
// through sgResponse, decoded and tagged with its request's id.
// request, cancel and isConnected may be called from any thread; everything
// else, and every signal, belongs to the thread that created the object.
class ZUSOCKET_EXPORT ZuSocketClient : public QObject
{
    Q_OBJECT

public:
    explicit ZuSocketClient(QObject *parent = nullptr);
    // Stops and deletes the connection worker, waiting for its thread.
    ~ZuSocketClient() override;

    // Replaces the connection by a new one to 127.0.0.1:nPort; queued requests carry over.
    void connectToHost(quint16 nPort);
    // True while the TCP connection is up (the handshake may still be running).
    bool isConnected();
    // Queues strData; returns its id (0-511), or -1 when the queue is full or no
    // connection took it, in which case nothing of it is kept.
    short request(const QString &strData);
    // Forgets a request; an answer already on its way produces no signal.
    void cancel(short nRequest);

    // scheme "://" path, then "?" and the sorted key=value pairs joined by "&",
    // with the values percent-encoded.
    static const QString buildQuery(const QString &strScheme, const QString &strPath,
                                    const QMap<QString, QString> &mapParams);

signals:
    // The handshake with the companion is complete.
    void sgConnected();
    // The connection was lost; it is not re-established by itself.
    void sgDisconnected();
    // The answer to request nRequest: a string for a raw answer, otherwise the
    // parsed JSON object or array (invalid when the body is neither).
    void sgResponse(short nRequest, const QVariant &json);

private slots:
    void slResponse(const QString &strData);
    void slDisconnect();
    void slConnected();

private:
    void processQueue();
    // Breaks the worker's connections to this client and waits for its thread to end.
    void stopWorker();

    // Changed only in the owner thread, by connectToHost and the destructor.
    ZuSocketThread *m_pThread;
    bool m_bBusy;
    QMutex m_mutex; // guards m_bBusy and the members below
    bool m_bUsed[512]; // one mark per request id
    short m_nId;
    QList<short> m_listQueue;
    QMap<short, QString> m_mapRequest;
};

#endif // ZUSOCKETCLIENT_H
