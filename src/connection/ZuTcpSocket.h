#ifndef ZUTCPSOCKET_H
#define ZUTCPSOCKET_H

#include <QtNetwork/QTcpSocket>

// The library's end of one asynchronous connection: writes lines, cuts the
// companion's frames, answers the handshake. Lives and works only in its
// worker's thread, so its members need no lock.
class ZuTcpSocket : public QTcpSocket
{
    Q_OBJECT

public:
    explicit ZuTcpSocket(QObject *parent = nullptr);
    ~ZuTcpSocket() override;

    // Writes the handshake opener "SYN"; called once by the worker.
    void sendSyn();

signals:
    // The handshake answer arrived and "ACK" has been handed to the connection.
    void sgConnected();
    // One inbound frame's payload, other than the handshake answer.
    void sgResponse(const QString &strData);

public slots:
    // Writes strData as one outbound line.
    void slRequest(const QString &strData);

private slots:
    void slReadyRead();

private:
    void parseFrames();
    void writeLine(const QByteArray &baText);

    QString m_strMessage;
    QByteArray m_baBuffer;
    qint32 m_nLength = 0;
    qint32 m_nOffset = 0;
    int m_nScanned = 0; // where the search for the head's "#" resumes
};

#endif // ZUTCPSOCKET_H
