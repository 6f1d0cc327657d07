// SPDX-License-Identifier: MIT
// A host without a GUI whose worker thread talks to a companion through a
// blocking socket while the main thread's event loop runs on: the worker
// sends one request, reads the answer's frame and hands it to the main thread,
// which prints it.
#include <ZuBlockingClient.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QThread>
#include <QtCore/QTimer>

#include <cstdio>
#include <memory>

namespace {

// One frame, "FCS<length>#<payload>" with the length counting the whole
// frame; empty on a timeout, a closed connection or a malformed header.
QByteArray readFrame(QTcpSocket &socket, int msecs)
{
    QByteArray baHeader;
    while (!baHeader.endsWith('#')) {
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(msecs))
            return {};
        baHeader += socket.read(1);
        if (baHeader.size() > 16 || !QByteArray("FCS").startsWith(baHeader.left(3)))
            return {};
    }
    bool bOk = false;
    const qint64 nLength = baHeader.mid(3, baHeader.size() - 4).toLongLong(&bOk);
    if (!bOk || nLength < baHeader.size())
        return {};
    QByteArray baPayload;
    while (baPayload.size() < nLength - baHeader.size()) {
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(msecs))
            return {};
        baPayload += socket.read(nLength - baHeader.size() - baPayload.size());
    }
    return baPayload;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const quint16 nPort = argc > 1 ? QByteArray(argv[1]).toUShort() : 4711;
    //! [worker]
    std::unique_ptr<QThread> pWorker(QThread::create([nPort, &app] {
        ZuBlockingClient socket; // lives in the worker thread
        socket.connectToHost(QStringLiteral("127.0.0.1"), nPort);
        QByteArray baAnswer;
        if (socket.waitForConnected(5000)) { // TCP, then SYN / SYN-ACK / ACK
            socket.write("0001#hello\n");    // from here on the bytes are the host's
            if (socket.waitForBytesWritten(5000))
                baAnswer = readFrame(socket, 5000); // 0001#{"echo":"hello"}
        }
        if (baAnswer.isEmpty())
            std::fprintf(stderr, "%s\n", qPrintable(socket.errorString()));
        QMetaObject::invokeMethod(&app, [baAnswer] { // runs in the main thread
            std::printf("%s\n", baAnswer.constData());
            QCoreApplication::exit(baAnswer.isEmpty() ? 1 : 0);
        });
    }));
    pWorker->start();
    //! [worker]
    QTimer::singleShot(20000, [] { QCoreApplication::exit(2); }); // no answer is not a hang
    const int nExit = app.exec();
    pWorker->wait();
    return nExit;
}
