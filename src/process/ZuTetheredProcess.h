// SPDX-License-Identifier: MIT
#ifndef ZUTETHEREDPROCESS_H
#define ZUTETHEREDPROCESS_H

#include <QtCore/QProcess>

// A QProcess whose child leads a process group of its own (Unix) and is
// killed by the kernel when the thread that started it ends, the host's crash
// included (Linux). That signal reaches the child alone: its descendants are
// ended only by terminateGroup() and killGroup(), which reach those still in
// its group.
class ZuTetheredProcess : public QProcess
{
    Q_OBJECT

public:
    explicit ZuTetheredProcess(QObject *parent = nullptr);
    ~ZuTetheredProcess() override;

    // SIGTERM or SIGKILL to the child's process group, which outlives the
    // child while any member is left; to the child alone if its group is not
    // made yet. Nothing once the group is empty. Elsewhere terminate() and kill().
    void terminateGroup();
    void killGroup();

#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
protected:
    void setupChildProcess() override;
#endif

private:
    void signalGroup(int nSignal);

    qint64 m_nGroup = 0; // the child's pid, which names its group
};

#endif // ZUTETHEREDPROCESS_H
