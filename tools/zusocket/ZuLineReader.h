// SPDX-License-Identifier: MIT
#ifndef ZULINEREADER_H
#define ZULINEREADER_H

#include <QtCore/QByteArray>
#include <QtCore/QObject>
#include <QtCore/QString>

class QSocketNotifier;

// Reads standard input without blocking the event loop and hands it over one
// UTF-8 line at a time (without its "\n"), so that the tool works in a pipe
// and interactively alike. Lives in the thread that runs the event loop.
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

private Q_SLOTS:
    void slReadable();

private:
    QSocketNotifier *m_pNotifier = nullptr;
    QByteArray m_baBuffer;
    bool m_bFinished = false;
};

#endif // ZULINEREADER_H
