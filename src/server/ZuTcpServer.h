#ifndef ZUTCPSERVER_H
#define ZUTCPSERVER_H

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtNetwork/QTcpServer>

#include <climits>
#include <map>
#include <memory>

class ZuLogLimiter;
class ZuSocketThread;

// The listening socket of a ZuSocketServer: one descriptor-mode worker per
// accepted connection. Lives and is used only in its owner thread, so the
// worker list needs no lock.
class ZuTcpServer : public QTcpServer
{
    Q_OBJECT

public:
    explicit ZuTcpServer(QObject *parent);
    // Quits, waits for and deletes every worker.
    ~ZuTcpServer() override;

    // Hands strData to client nClient's worker; an index out of range does nothing.
    void sendRequest(int nClient, const QString &strData);
    // Largest frame a client accepted from now on may declare.
    void setMaxFrameSize(qint32 nBytes) { m_nMaxFrameSize = nBytes; }

signals:
    void sgClientsChanged(int nClients);
    void sgResponse(int nClient, const QString &strData);
    void sgClientGone(int nClient);

protected:
    void incomingConnection(qintptr nDescriptor) override;

private slots:
    void slResponse(const QString &strData);
    void slDisconnected();
    void slFailure(int nKind, const QString &strText);
    void slAcceptError();

private:
    // Only ever appended to, so a client's index stays its worker's position
    // even after its connection has ended.
    QList<ZuSocketThread *> m_listThread;
    qint32 m_nMaxFrameSize = INT_MAX;
    // Failure lines per client, kept only for a client that has had one and
    // until it is gone.
    std::map<int, std::unique_ptr<ZuLogLimiter>> m_mapLogLimiter;
};

#endif // ZUTCPSERVER_H
