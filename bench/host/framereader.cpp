// SPDX-License-Identifier: MIT
// Frame-cutting throughput: back-to-back frames with 64-byte payloads that
// arrive in one read, cut and decoded to QString the way the socket does it.
// Two payloads: plain ASCII (most JSON), and mixed UTF-8 text with two-,
// three- and four-byte sequences. Prints MB/s (10^6 bytes per second) for 1,
// 4 and 16 MiB of each, best of 5 runs each, and fails when the 16 MiB figure
// drops below 0.7 x the 1 MiB one. With --json it prints one JSON line per
// payload and size instead, for bench/run.

#include "wire/ZuFrameReader.h"
#include "wire/ZuWireFrame.h"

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

QByteArray asciiPayload()
{
    QByteArray baPayload(kPayloadSize, Qt::Uninitialized);
    for (int i = 0; i < kPayloadSize; ++i)
        baPayload[i] = char('!' + i % 90);
    return baPayload;
}

// 64 bytes of words in several scripts: 15 ASCII bytes, 13 two-byte, 5
// three-byte and 2 four-byte sequences, 37 UTF-16 units in all.
QByteArray mixedPayload()
{
    const QByteArray baPayload = QStringLiteral("Gr\u00fc\u00dfe \u00e0 "
                                                "\u0437\u0434\u0440\u0430\u0432\u0441\u0442"
                                                "\u0432\u0443\u0439 \u6771\u4eac\u90fd\u3067"
                                                "\u3059 \U0001F600\U0001F680 ok: 123")
                                         .toUtf8();
    return baPayload;
}

QByteArray makeBurst(const QByteArray &baPayload, int nMiB)
{
    const QByteArray baFrame = ZuWireFrame::encode(baPayload);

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
Run cut(const QByteArray &baBuffer)
{
    Run run;
    ZuFrameReader reader;
    QElapsedTimer timer;
    timer.start();
    reader.append(baBuffer);
    while (reader.next() == ZuFrameReader::Status::Frame) {
        const QString strMessage =
                ZuFrameReader::payloadText(reader.payload(), reader.payloadSize());
        run.nCharacters += strMessage.size();
        ++run.nFrames;
        reader.consume();
    }
    reader.compact();
    run.nNanoseconds = timer.nsecsElapsed();
    if (reader.heldSize() != 0)
        run.nFrames = -1; // a burst of whole frames must be cut completely
    return run;
}

} // namespace

int main(int argc, char **argv)
{
    const bool bJson = argc > 1 && std::strcmp(argv[1], "--json") == 0;
    const int listSizes[] = {1, 4, 16};
    bool bOk = true;

    if (!bJson)
        std::printf("frame cutting, %d-byte payloads, best of %d runs\n", kPayloadSize, kRuns);
    const struct {
        const char *pName;
        QByteArray baPayload;
    } listPayloads[] = {{"ascii", asciiPayload()}, {"utf8", mixedPayload()}};
    for (const auto &payload : listPayloads) {
        // What each payload decodes to, so that every cut frame is checked.
        const qint64 nUnits = QString::fromUtf8(payload.baPayload).size();
        if (payload.baPayload.size() != kPayloadSize) {
            std::printf("%s payload is %d bytes, not %d\n", payload.pName,
                        int(payload.baPayload.size()), kPayloadSize);
            return 1;
        }
        double dFirst = 0;
        double dLast = 0;
        for (int nMiB : listSizes) {
            const QByteArray baBurst = makeBurst(payload.baPayload, nMiB);
            qint64 nBest = std::numeric_limits<qint64>::max();
            Run last;
            for (int i = 0; i < kRuns; ++i) {
                last = cut(baBurst);
                if (last.nFrames < 0 || last.nCharacters != last.nFrames * nUnits) {
                    std::printf("%s %2d MiB: frames were not cut whole\n", payload.pName, nMiB);
                    return 1;
                }
                nBest = qMin(nBest, last.nNanoseconds);
            }
            const double dMBs =
                    double(baBurst.size()) / 1e6 / (double(qMax<qint64>(nBest, 1)) / 1e9);
            if (bJson) {
                std::printf("{\"kind\":\"framereader\",\"row\":\"%s %d MiB\",\"payload\":\"%s\","
                            "\"mib\":%d,\"mbps\":%.1f}\n",
                            payload.pName, nMiB, payload.pName, nMiB, dMBs);
            } else {
                std::printf("%-5s %2d MiB: %9.1f MB/s  (%lld frames, best %.2f ms)\n",
                            payload.pName, nMiB, dMBs, static_cast<long long>(last.nFrames),
                            double(nBest) / 1e6);
            }
            if (nMiB == 1)
                dFirst = dMBs;
            dLast = dMBs;
        }
        const double dRatio = dLast / dFirst;
        bOk = bOk && dRatio >= kFlatness;
        if (!bJson)
            std::printf("%s 16 MiB / 1 MiB: %.2f (at least %.2f required): %s\n", payload.pName,
                        dRatio, kFlatness, dRatio >= kFlatness ? "ok" : "FAILED");
    }
    return bOk ? 0 : 1;
}
