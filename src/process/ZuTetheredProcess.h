// SPDX-License-Identifier: MIT
#ifndef ZUTETHEREDPROCESS_H
#define ZUTETHEREDPROCESS_H

#include <QtCore/QProcess>

// A QProcess whose child is killed by the kernel when the thread that started
// it ends, the host's crash included (Linux; elsewhere a plain QProcess).
class ZuTetheredProcess : public QProcess
{
    Q_OBJECT

public:
    explicit ZuTetheredProcess(QObject *parent = nullptr);
    ~ZuTetheredProcess() override;

#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
protected:
    void setupChildProcess() override;
#endif
};

#endif // ZUTETHEREDPROCESS_H
