// SPDX-License-Identifier: MIT
#ifndef ZUREQUESTERROR_H
#define ZUREQUESTERROR_H

#include "ZuSocketClient.h"

#include <QtCore/QException>
#include <QtCore/QString>

#include <memory>

class ZuRequestErrorPrivate;

/// The exception a future from ZuSocketClient::sendFuture finishes with when
/// its request fails: it carries the failure's kind and text.
///
/// \code
/// QFuture<QVariant> future = client.sendFuture(QStringLiteral("hello"), 5000);
/// // ... later, once the future is finished (QFutureWatcher, or co_await with QCoro):
/// try {
///     const QVariantMap mapAnswer = future.result().toMap(); // rethrows the request's failure
///     std::printf("%s\n", qPrintable(mapAnswer.value(QStringLiteral("echo")).toString()));
/// } catch (const ZuRequestError &error) {
///     std::fprintf(stderr, "%d: %s\n", int(error.failure()), qPrintable(error.text()));
/// }
/// \endcode
///
/// Copyable, and usable from any thread.
class ZUSOCKET_EXPORT ZuRequestError : public QException
{
public:
    /// A failure of kind nFailure, described by strText.
    /// \param nFailure what went wrong
    /// \param strText what went wrong, for a person
    ZuRequestError(ZuSocketClient::Failure nFailure, const QString &strText);
    /// A copy of other.
    /// \param other the error to copy
    ZuRequestError(const ZuRequestError &other);
    /// Frees the error's text.
    ~ZuRequestError() override;
    /// Not assignable: an error keeps what it was made with.
    ZuRequestError &operator=(const ZuRequestError &) = delete;

    /// What went wrong.
    /// \return the failure kind
    ZuSocketClient::Failure failure() const;
    /// What went wrong, for a person.
    /// \return the failure text
    QString text() const;
    /// The text in UTF-8, for std::exception.
    /// \return a pointer valid while the error lives
    const char *what() const noexcept override;

    /// Throws a copy of this error (for QFuture).
    void raise() const override;
    /// A copy of this error on the heap (for QFuture).
    /// \return the copy, owned by the caller
    ZuRequestError *clone() const override;

private:
    // Every member lives behind this pointer, so that the class can grow
    // without changing its size for hosts built against an earlier version.
    const std::unique_ptr<ZuRequestErrorPrivate> m_pPrivate;
};

#endif // ZUREQUESTERROR_H
