// SPDX-License-Identifier: MIT
#ifndef ZUCHECKRESULT_H
#define ZUCHECKRESULT_H

#include <QtCore/QString>

// Ordered from best to worst, so that a case's verdict is the worst of its findings.
enum class ZuCheckVerdict { Pass, Info, Warn, Fail };

// What one case, or one finding inside a case, concluded.
struct ZuCheckResult {
    ZuCheckVerdict verdict = ZuCheckVerdict::Pass;
    QString strMessage;

    static ZuCheckResult pass() { return {}; }
    static ZuCheckResult info(const QString &strMessage)
    {
        return {ZuCheckVerdict::Info, strMessage};
    }
    static ZuCheckResult warn(const QString &strMessage)
    {
        return {ZuCheckVerdict::Warn, strMessage};
    }
    static ZuCheckResult fail(const QString &strMessage)
    {
        return {ZuCheckVerdict::Fail, strMessage};
    }

    bool isFail() const { return verdict == ZuCheckVerdict::Fail; }

    // Keeps the worse verdict; messages of equal rank are joined, unless one
    // already says the other (a failure that was also noted).
    void merge(const ZuCheckResult &other)
    {
        if (other.verdict > verdict) {
            *this = other;
        } else if (other.verdict == verdict && other.strMessage.contains(strMessage)) {
            strMessage = other.strMessage;
        } else if (other.verdict == verdict && !strMessage.contains(other.strMessage)) {
            strMessage = strMessage.isEmpty()
                    ? other.strMessage
                    : strMessage + QStringLiteral("; ") + other.strMessage;
        }
    }
};

inline QString zuCheckVerdictName(ZuCheckVerdict verdict)
{
    switch (verdict) {
    case ZuCheckVerdict::Pass:
        return QStringLiteral("pass");
    case ZuCheckVerdict::Info:
        return QStringLiteral("info");
    case ZuCheckVerdict::Warn:
        return QStringLiteral("warn");
    case ZuCheckVerdict::Fail:
        return QStringLiteral("fail");
    }
    return QString();
}

#endif // ZUCHECKRESULT_H
