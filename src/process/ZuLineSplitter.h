// SPDX-License-Identifier: MIT
#ifndef ZULINESPLITTER_H
#define ZULINESPLITTER_H

#include <QtCore/QByteArray>
#include <QtCore/QList>

// Cuts a byte stream into lines without their "\n" (and a "\r" before it).
// A line longer than the bound is handed out in pieces of the bound, so that
// a child that never ends a line cannot make the host hold its output.
class ZuLineSplitter
{
public:
    static constexpr int kDefaultMaxLine = 64 * 1024;

    explicit ZuLineSplitter(int nMaxLine = kDefaultMaxLine)
        : m_nMaxLine(nMaxLine)
    {
    }

    // The lines completed by baData; pListCut, when given, gets for each one
    // whether it was cut at the bound, its line going on in the next.
    QList<QByteArray> feed(const QByteArray &baData, QList<bool> *pListCut = nullptr);
    // What is left after the stream ended, as a last line; empty when nothing is.
    QByteArray finish();

private:
    int m_nMaxLine;
    QByteArray m_baPartial;
};

#endif // ZULINESPLITTER_H
