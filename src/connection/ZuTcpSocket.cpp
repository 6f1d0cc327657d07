#include "ZuTcpSocket.h"

#include "ZuFrameReader.h"
#include "ZuProtocol.h"

ZuTcpSocket::ZuTcpSocket(QObject *parent)
    : QTcpSocket(parent)
{
    connect(this, SIGNAL(readyRead()), this, SLOT(slReadyRead()));
}

ZuTcpSocket::~ZuTcpSocket() = default;

void ZuTcpSocket::sendSyn()
{
    writeLine(QByteArray(ZuProtocol::kSyn));
}

void ZuTcpSocket::slRequest(const QString &strData)
{
    writeLine(strData.toUtf8());
}

// Hands the bytes over without holding the thread: a blocking wait here would
// run slReadyRead nested inside it, whose own write could leave this wait with
// nothing to send until its timeout. The event loop sends whatever flush()
// could not.
void ZuTcpSocket::writeLine(const QByteArray &baText)
{
    write(baText);
    write(&ZuProtocol::kLineTerminator, 1);
    flush();
}

void ZuTcpSocket::slReadyRead()
{
    while (!atEnd())
        m_baBuffer.append(readAll());
    parseFrames();
}

void ZuTcpSocket::parseFrames()
{
    // Frames are consumed by moving nHead; the buffer is compacted once at the
    // end, so a burst of small frames costs time linear in its bytes.
    int nHead = 0;
    while (ZuFrameReader::next(m_baBuffer, nHead, m_nLength, m_nOffset, m_nScanned)
           == ZuFrameReader::Status::Frame) {
        m_strMessage = ZuFrameReader::payloadText(m_baBuffer.constData() + nHead + m_nOffset,
                                                  m_nLength - m_nOffset);
        nHead += m_nLength;
        m_nLength = 0;
        m_nOffset = 0;
        m_nScanned = 0;

        if (m_strMessage == QLatin1String(ZuProtocol::kSynAck)) {
            writeLine(QByteArray(ZuProtocol::kAck));
            emit sgConnected();
        } else {
            emit sgResponse(m_strMessage);
        }
        m_strMessage.clear();
    }
    if (nHead > 0)
        m_baBuffer.remove(0, nHead);
}
