// SPDX-License-Identifier: MIT
// Decoding of JSON answers "IIII#<json>" of about 1 KiB and 64 KiB into a
// QVariant: through text (the payload decoded to a QString, its body encoded
// back to UTF-8 for the JSON parser, as the client does with any payload that
// is not plain ASCII) and from the bytes as received (as it does with plain
// ASCII; any other payload falls back to the text way), and for comparison
// the body's bytes through Qt's own parser, QJsonDocument::fromJson(...)
// .toVariant(), which the library used before. The three take turns call by
// call; prints the median and range over the rounds of the wall time
// per answer (a round's figure is the median of its calls), and the median
// CPU time of all calls. With --json it prints one JSON line per row instead.

#include "client/ZuAnswer.h"
#include "wire/ZuFrameReader.h"

#include <QtCore/QByteArray>
#include <QtCore/QElapsedTimer>
#include <QtCore/QJsonDocument>
#include <QtCore/QString>
#include <QtCore/QVariant>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

const int kRounds = 9;

// An object holding an array of records, filled up to nBytes of payload; a
// non-empty strAccent goes into every name, so that the answer is not ASCII.
QByteArray jsonAnswer(int nBytes, const char *pAccent)
{
    QByteArray baPayload("0001#{\"status\":\"ok\",\"items\":[");
    for (int i = 0; baPayload.size() < nBytes - 96; ++i) {
        if (i > 0)
            baPayload += ',';
        baPayload += "{\"id\":" + QByteArray::number(i) + ",\"name\":\"item " + pAccent
                + QByteArray::number(i) + "\",\"price\":" + QByteArray::number(i * 0.25)
                + ",\"tags\":[\"a\",\"b\"],\"ok\":" + (i % 2 ? "true" : "false") + '}';
    }
    baPayload += "]}";
    return baPayload;
}

qint64 threadCpuNs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct Sample {
    double dWallNs = 0;
    double dCpuNs = 0;
};

// One decoding, timed on its own; the variant's size is summed so that none
// of the work can be left out.
template <typename Decode> Sample once(const Decode &decode, qint64 *pSink)
{
    QElapsedTimer timer;
    const qint64 nCpu = threadCpuNs();
    timer.start();
    *pSink += decode().toMap().size();
    return Sample{double(timer.nsecsElapsed()), double(threadCpuNs() - nCpu)};
}

double median(std::vector<double> vec)
{
    std::sort(vec.begin(), vec.end());
    return vec[vec.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    const bool bJson = argc > 1 && std::strcmp(argv[1], "--json") == 0;
    const struct {
        const char *pName;
        int nBytes;
        const char *pAccent;
        int nCount;
    } listAnswers[] = {{"1 KiB ascii", 1024, "", 4000},
                       {"64 KiB ascii", 64 * 1024, "", 60},
                       {"64 KiB utf8", 64 * 1024, "\xc3\xa9", 60}};
    const char *const listPaths[] = {"text", "bytes", "qt"};
    constexpr int kPaths = 3;

    if (!bJson)
        std::printf("JSON answer decoding, median [min-max] of %d rounds, ns per answer\n",
                    kRounds);
    qint64 nSink = 0;
    for (const auto &answer : listAnswers) {
        const QByteArray baPayload = jsonAnswer(answer.nBytes, answer.pAccent);
        const char *pData = baPayload.constData();
        const int nSize = baPayload.size();
        auto fromText = [pData, nSize] {
            return ZuAnswer::value(ZuFrameReader::payloadText(pData, nSize));
        };
        auto fromBytes = [pData, nSize] { return ZuAnswer::value(pData, nSize); };
        // The body after the id and its separator, as the bytes path hands it on.
        auto byQt = [pData, nSize] {
            return QJsonDocument::fromJson(QByteArray::fromRawData(pData + 5, nSize - 5))
                    .toVariant();
        };
        if (fromText() != fromBytes() || fromBytes() != byQt() || fromText().toMap().size() != 2) {
            std::printf("%s: the paths decode differently\n", answer.pName);
            return 1;
        }
        // Per path: the median of each round, and every call's CPU time.
        std::vector<double> vecWall[kPaths];
        std::vector<double> vecCpu[kPaths];
        for (int nRound = 0; nRound < kRounds; ++nRound) {
            std::vector<double> vecRound[kPaths];
            for (int i = 0; i < answer.nCount; ++i) {
                // The paths take turns call by call, so that all see the same heap and clock.
                for (int nStep = 0; nStep < kPaths; ++nStep) {
                    const int nPath = (i + nStep) % kPaths;
                    const Sample sample = nPath == 0 ? once(fromText, &nSink)
                            : nPath == 1             ? once(fromBytes, &nSink)
                                                     : once(byQt, &nSink);
                    vecRound[nPath].push_back(sample.dWallNs);
                    vecCpu[nPath].push_back(sample.dCpuNs);
                }
            }
            for (int nPath = 0; nPath < kPaths; ++nPath)
                vecWall[nPath].push_back(median(vecRound[nPath]));
        }
        for (int nPath = 0; nPath < kPaths; ++nPath) {
            const auto range = std::minmax_element(vecWall[nPath].begin(), vecWall[nPath].end());
            if (bJson) {
                std::printf("{\"kind\":\"answerdecode\",\"row\":\"%s %s\",\"bytes\":%d,"
                            "\"wall_ns\":%.0f,\"cpu_ns\":%.0f}\n",
                            answer.pName, listPaths[nPath], nSize, median(vecWall[nPath]),
                            median(vecCpu[nPath]));
            } else {
                std::printf("%-12s %-5s (%6d B): wall %10.0f [%.0f-%.0f]  cpu %10.0f\n",
                            answer.pName, listPaths[nPath], nSize, median(vecWall[nPath]),
                            *range.first, *range.second, median(vecCpu[nPath]));
            }
        }
    }
    return nSink > 0 ? 0 : 1;
}
