// SPDX-License-Identifier: MIT
#include "ZuRequestError.h"

// Lets a failed request travel as a Qt exception that holds the failure kind and its text behind
// one pointer, with raise and clone copying the whole state.
class ZuRequestErrorPrivate
{
public:
    ZuSocketClient::Failure nFailure;
    QString strText;
    QByteArray baWhat; // strText in UTF-8, for what()
};

static_assert(sizeof(ZuRequestError) == sizeof(QException) + sizeof(void *),
              "ZuRequestError keeps its state behind one pointer");

ZuRequestError::ZuRequestError(ZuSocketClient::Failure nFailure, const QString &strText)
    : m_pPrivate(new ZuRequestErrorPrivate{nFailure, strText, strText.toUtf8()})
{
}

// Copies the private object instead of sharing it, so the pointer from what() depends on this
// exception alone.
ZuRequestError::ZuRequestError(const ZuRequestError &other)
    : QException(other)
    , m_pPrivate(new ZuRequestErrorPrivate(*other.m_pPrivate))
{
}

ZuRequestError::~ZuRequestError() = default;

ZuSocketClient::Failure ZuRequestError::failure() const
{
    return m_pPrivate->nFailure;
}

QString ZuRequestError::text() const
{
    return m_pPrivate->strText;
}

const char *ZuRequestError::what() const noexcept
{
    return m_pPrivate->baWhat.constData();
}

// Throws a copy, so the stored exception can be raised again.
void ZuRequestError::raise() const
{
    throw ZuRequestError(*this);
}

ZuRequestError *ZuRequestError::clone() const
{
    return new ZuRequestError(*this);
}
