// SPDX-License-Identifier: MIT
// Frame-cutting throughput: back-to-back frames with 64-byte payloads that
// arrive in one read, cut and decoded to QString the way the socket does it.
// Prints MB/s (10^6 bytes per second) for 1, 4 and 16 MiB, best of 5 runs
// each, and fails when the 16 MiB figure drops below 0.7 x the 1 MiB one.
// With --json it prints one JSON line per size instead, for bench/run.

#include "ZuFrameReader.h"

#include <QtCore/QByteArray>
#include <QtCore/QElapsedTimer>
#include <QtCore/QString>

#include <cstdio>
#include <cstring>
#include <limits>

namespace {

const int kPayloadSize = 64;
const int kRuns = 5;
const double kFlatness = 0.7;

QByteArray makeBurst(int nMiB)
{
    QByteArray baPayload(kPayloadSize, Qt::Uninitialized);
    for (int i = 0; i < kPayloadSize; ++i)
        baPayload[i] = char('!' + i % 90);
    const QByteArray baFrame =
            "FCS" + QByteArray::number(3 + 2 + 1 + kPayloadSize) + '#' + baPayload;

    const int nTarget = nMiB * 1024 * 1024;
    QByteArray baBurst;
    baBurst.reserve(nTarget + baFrame.size());
    while (baBurst.size() < nTarget)
        baBurst.append(baFrame);
    return baBurst;
}

struct Run {
    qint64 nNanoseconds = 0;
    qint64 nFrames = 0;
    qint64 nCharacters = 0;
};

// The loop of the socket's parseFrames without the emission: consume by
// moving the head, decode every payload, compact once at the end.
Run cut(QByteArray baBuffer)
{
    Run run;
    qint32 nLength = 0;
    qint32 nOffset = 0;
    int nScanned = 0;
    QElapsedTimer timer;
    timer.start();
    int nHead = 0;
    while (ZuFrameReader::next(baBuffer, nHead, nLength, nOffset, nScanned)
           == ZuFrameReader::Status::Frame) {
        const QString strMessage = ZuFrameReader::payloadText(
                baBuffer.constData() + nHead + nOffset, nLength - nOffset);
        run.nCharacters += strMessage.size();
        ++run.nFrames;
        nHead += nLength;
        nLength = 0;
        nOffset = 0;
        nScanned = 0;
    }
    baBuffer.remove(0, nHead);
    run.nNanoseconds = timer.nsecsElapsed();
    if (!baBuffer.isEmpty())
        run.nFrames = -1; // a burst of whole frames must be cut completely
    return run;
}

} // namespace

int main(int argc, char **argv)
{
    const bool bJson = argc > 1 && std::strcmp(argv[1], "--json") == 0;
    const int listSizes[] = {1, 4, 16};
    double dFirst = 0;
    double dLast = 0;
    bool bOk = true;

    if (!bJson)
        std::printf("frame cutting, %d-byte payloads, best of %d runs\n", kPayloadSize, kRuns);
    for (int nMiB : listSizes) {
        const QByteArray baBurst = makeBurst(nMiB);
        qint64 nBest = std::numeric_limits<qint64>::max();
        Run last;
        for (int i = 0; i < kRuns; ++i) {
            last = cut(baBurst);
            if (last.nFrames < 0 || last.nCharacters != last.nFrames * kPayloadSize) {
                std::printf("%2d MiB: frames were not cut whole\n", nMiB);
                return 1;
            }
            nBest = qMin(nBest, last.nNanoseconds);
        }
        const double dMBs = double(baBurst.size()) / 1e6 / (double(qMax<qint64>(nBest, 1)) / 1e9);
        if (bJson) {
            std::printf("{\"kind\":\"framereader\",\"row\":\"%d MiB\",\"mib\":%d,\"mbps\":%.1f}\n",
                        nMiB, nMiB, dMBs);
        } else {
            std::printf("%2d MiB: %9.1f MB/s  (%lld frames, best %.2f ms)\n", nMiB, dMBs,
                        static_cast<long long>(last.nFrames), double(nBest) / 1e6);
        }
        if (nMiB == 1)
            dFirst = dMBs;
        dLast = dMBs;
    }

    const double dRatio = dLast / dFirst;
    bOk = dRatio >= kFlatness;
    if (!bJson)
        std::printf("16 MiB / 1 MiB: %.2f (at least %.2f required): %s\n", dRatio, kFlatness,
                    bOk ? "ok" : "FAILED");
    return bOk ? 0 : 1;
}
