// SPDX-License-Identifier: MIT
#ifndef ZULINEREADER_H
#define ZULINEREADER_H

#include <QtCore/QByteArray>
#include <QtCore/QObject>
#include <QtCore/QString>

class QSocketNotifier;

// Reads standard input without blocking the event loop and hands it over one
// UTF-8 line at a time (without its "\n"), so that the tool works in a pipe
// and interactively alike. A line keeps every byte but its "\n" ("\r" and
// zero bytes included); one that is not valid UTF-8 is refused by number.
// Lives in the thread that runs the event loop.
class ZuLineReader : public QObject
{
    Q_OBJECT

public:
    explicit ZuLineReader(QObject *parent = nullptr);
    ~ZuLineReader() override;

    // Starts watching standard input.
    void start();
    bool isFinished() const;

Q_SIGNALS:
    void sgLine(const QString &strLine);
    // Standard input has ended; a last line without "\n" came before this.
    void sgFinished();
    // Line nLine (counted from 1) is not valid UTF-8; reading stops, and no sgFinished follows.
    void sgInvalidLine(qint64 nLine);

private Q_SLOTS:
    void slReadable();

private:
    // Emits sgLine, or refuses the line and stops; false once stopped.
    bool emitLine(const char *pData, int nSize);

    QSocketNotifier *m_pNotifier = nullptr;
    QByteArray m_baBuffer;
    // Bytes of m_baBuffer already known to hold no "\n", so that each byte is searched once.
    int m_nSearched = 0;
    qint64 m_nLine = 0;
    bool m_bFinished = false;
};

#endif // ZULINEREADER_H
