// SPDX-License-Identifier: MIT
// The C companion library's byte work, driven with plain bytes: lines cut
// whatever the reads, frame headers, the envelope, JSON strings and the start
// convention.
extern "C" {
#include "zucompanion.h"
}

#include <QtCore/QByteArray>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QList>
#include <QtTest/QtTest>

#include <cstdlib>

namespace {

struct Lines {
    QList<QByteArray> list;
    // The default of -1 equals no list size, so it stops nothing.
    int nStopAfter = -1; // a nonzero return once this many lines have come
};

int collect(void *pUser, const char *pLine, size_t nLen)
{
    auto *pLines = static_cast<Lines *>(pUser);
    // Reads the byte just past the line, which the reader must have set to zero. The -100 is meant
    // to come back as the push's status and fail the test's comparison.
    if (pLine[nLen] != '\0')
        return -100; // the promised terminator is missing
    // Copied with its length, so zero bytes survive and the list does not depend on the reader's
    // buffer.
    pLines->list.append(QByteArray(pLine, int(nLen)));
    // Zero lets the reader go on; 42 is easy to recognise as the callback's own value when the
    // push returns it.
    return pLines->list.size() == pLines->nStopAfter ? 42 : 0;
}

// Sets or clears (nullptr) the start convention's variables.
void setEnvironment(const char *pszPort, const char *pszSocket, const char *pszRole)
{
    // Null removes the variable, since a variable that is set but empty differs from one that is
    // unset.
    const auto set = [](const char *pszName, const char *pszValue) {
        if (pszValue)
            qputenv(pszName, QByteArray(pszValue));
        else
            qunsetenv(pszName);
    };
    set("ZUSOCKET_PORT", pszPort);
    set("ZUSOCKET_SOCKET", pszSocket);
    set("ZUSOCKET_ROLE", pszRole);
}

} // namespace

// Qt Test runs the private slots in order and calls each one once per row of the slot with the
// same name and "_data"; a test without such a partner runs once.
class TestCompanionC : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void lineReader_data();
    void lineReader();
    void lineReaderStops();
    void frameHeader_data();
    void frameHeader();
    void envelope_data();
    void envelope();
    void jsonString_data();
    void jsonString();
    void environment_data();
    void environment();
    void localName();
};

void TestCompanionC::lineReader_data()
{
    // A maxLine of 0 stands for no limit. A row's lines are those delivered before its status, so
    // an error row can still have some.
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<int>("maxLine");
    QTest::addColumn<QList<QByteArray>>("lines");
    QTest::addColumn<int>("status");

    using L = QList<QByteArray>;
    QTest::newRow("handshake and requests")
            << QByteArray("SYN\n0001#hello\nACK\n") << 0 << L{"SYN", "0001#hello", "ACK"} << 0;
    // The literal is broken before "e" because a hex escape takes in every hex digit that follows,
    // and "e" is one.
    QTest::newRow("multi-byte text") << QByteArray("0002#gr\xc3\xbc\xc3\x9f"
                                                   "e\n")
                                     << 0
                                     << L{"0002#gr\xc3\xbc\xc3\x9f"
                                          "e"}
                                     << 0;
    QTest::newRow("empty lines") << QByteArray("\n\n") << 0 << L{"", ""} << 0;
    QTest::newRow("unfinished line is no line") << QByteArray("a\nbc") << 0 << L{"a"} << 0;
    // The sizes are given because without them the constructor would stop at the zero byte.
    QTest::newRow("zero byte inside a line")
            << QByteArray("a\0b\n", 4) << 0 << L{QByteArray("a\0b", 3)} << 0;
    QTest::newRow("line at the maximum")
            << QByteArray("abcd\nwxyz\n") << 4 << L{"abcd", "wxyz"} << 0;
    // "abcd" has exactly four bytes and passes, "abcde" has five and fails, and "ok" must not be
    // delivered after the failure.
    QTest::newRow("line over the maximum")
            << QByteArray("abcd\nabcde\nok\n") << 4 << L{"abcd"} << int(ZUC_ERR_LINE_TOO_LONG);
    // The eight bytes have no "\n", yet they must fail: the reader may not go on collecting in the
    // hope of one.
    QTest::newRow("unfinished line over the maximum")
            << QByteArray("ab\nabcdefgh") << 4 << L{"ab"} << int(ZUC_ERR_LINE_TOO_LONG);
}

void TestCompanionC::lineReader()
{
    QFETCH(QByteArray, stream);
    QFETCH(int, maxLine);
    QFETCH(QList<QByteArray>, lines);
    QFETCH(int, status);

    // Every read size, from single bytes to the whole stream at once.
    for (int nRead = 1; nRead <= stream.size(); ++nRead) {
        zuc_line_reader reader;
        zuc_line_reader_init(&reader, size_t(maxLine));
        Lines got;
        int nStatus = 0;
        // Ten bytes read by fours come as 4, 4 and 2, as mid() shortens the last chunk. The loop
        // ends at the first nonzero status.
        for (int nAt = 0; nAt < stream.size() && nStatus == 0; nAt += nRead) {
            const QByteArray baChunk = stream.mid(nAt, nRead);
            nStatus = zuc_line_reader_push(&reader, baChunk.constData(), size_t(baChunk.size()),
                                           collect, &got);
            // Room for the longest line and its terminator: with a maximum of 4 the capacity may
            // reach 5 bytes, however long the line sent.
            if (maxLine > 0)
                QVERIFY(reader.cap <= size_t(maxLine) + 1);
        }
        QVERIFY2(got.list == lines, qPrintable(QString::number(nRead)));
        QCOMPARE(nStatus, status);
        // A failed reader stays failed and gives no more lines.
        if (status != 0) {
            // "x" would fit the maximum of 4, so only the remembered error can turn it away.
            QCOMPARE(zuc_line_reader_push(&reader, "x\n", 2, collect, &got), status);
            QCOMPARE(got.list.size(), lines.size());
        }
        zuc_line_reader_free(&reader);
    }
}

void TestCompanionC::lineReaderStops()
{
    // A callback's nonzero value stops the push; the lines after it are the
    // caller's to drop, and the reader serves the next push anew.
    zuc_line_reader reader;
    zuc_line_reader_init(&reader, 0);
    Lines got;
    got.nStopAfter = 1;
    // collect() returns 42 once "a" is in the list, so "b" from the same push is not delivered.
    QCOMPARE(zuc_line_reader_push(&reader, "a\nb\n", 4, collect, &got), 42);
    QCOMPARE(got.list, (QList<QByteArray>{"a"}));
    got.nStopAfter = -1;
    // "c" comes alone: "b" was not kept for later, and unlike a line that is too long, the 42 does
    // not stick.
    QCOMPARE(zuc_line_reader_push(&reader, "c\n", 2, collect, &got), 0);
    QCOMPARE(got.list, (QList<QByteArray>{"a", "c"}));
    zuc_line_reader_free(&reader);
}

void TestCompanionC::frameHeader_data()
{
    QTest::addColumn<qulonglong>("payload");
    QTest::addColumn<QByteArray>("header");

    QTest::newRow("empty") << 0ull << QByteArray("FCS5#");
    QTest::newRow("SYN-ACK") << 7ull << QByteArray("FCS13#");
    QTest::newRow("93 bytes, the last two-digit frame") << 93ull << QByteArray("FCS99#");
    // 94 and 4 make 98; two digits would give 100, which needs three, and three give 101.
    QTest::newRow("94 bytes, a third digit") << 94ull << QByteArray("FCS101#");
    QTest::newRow("992 bytes") << 992ull << QByteArray("FCS999#");
    // 993 and 4 make 997; three digits would give 1000, which needs four, and four give 1001.
    QTest::newRow("993 bytes skip 1000") << 993ull << QByteArray("FCS1001#");
    QTest::newRow("64 MiB") << 67108864ull << QByteArray("FCS67108876#");
}

void TestCompanionC::frameHeader()
{
    QFETCH(qulonglong, payload);
    QFETCH(QByteArray, header);

    // The constant has to leave room for the terminator too, which is checked below but not
    // counted in nHeader.
    char szHeader[ZUC_FRAME_HEADER_MAX];
    const size_t nHeader = zuc_frame_header(szHeader, size_t(payload));
    QCOMPARE(QByteArray(szHeader, int(nHeader)), header);
    QCOMPARE(szHeader[nHeader], '\0');
    // The whole frame: for "SYN-ACK" a header of 6 bytes and 7 of payload make 13.
    QCOMPARE(qulonglong(zuc_frame_length(size_t(payload))), qulonglong(nHeader) + payload);
}

void TestCompanionC::envelope_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("enveloped");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("request") << QByteArray("0001#hello") << true << QByteArray("hello");
    QTest::newRow("empty text") << QByteArray("01ff#") << true << QByteArray();
    // Only the "#" in fifth place, after the four-character id, separates; those after it are
    // text, so the body is "#x#".
    QTest::newRow("separator in the text") << QByteArray("0000##x#") << true << QByteArray("#x#");
    QTest::newRow("short id") << QByteArray("001#hi") << false << QByteArray();
    QTest::newRow("no separator") << QByteArray("hello") << false << QByteArray();
    QTest::newRow("four characters only") << QByteArray("0001") << false << QByteArray();
}

void TestCompanionC::envelope()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, enveloped);
    QFETCH(QByteArray, body);

    const char *pBody = nullptr;
    size_t nBody = 0;
    QCOMPARE(zuc_split_envelope(line.constData(), size_t(line.size()), &pBody, &nBody),
             enveloped ? 1 : 0);
    if (enveloped)
        QCOMPARE(QByteArray(pBody, int(nBody)), body);
}

void TestCompanionC::jsonString_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("json");

    QTest::newRow("plain") << QByteArray("hello") << QByteArray("\"hello\"");
    QTest::newRow("quote and backslash") << QByteArray("a\"b\\c") << QByteArray("\"a\\\"b\\\\c\"");
    QTest::newRow("control characters")
            << QByteArray("\n\t\r\x01\x1f", 5) << QByteArray("\"\\n\\t\\r\\u0001\\u001f\"");
    QTest::newRow("zero byte") << QByteArray("a\0b", 3) << QByteArray("\"a\\u0000b\"");
    QTest::newRow("UTF-8 unchanged") << QByteArray("gr\xc3\xbc\xc3\x9f"
                                                   "e")
                                     << QByteArray("\"gr\xc3\xbc\xc3\x9f"
                                                   "e\"");
    QTest::newRow("empty") << QByteArray() << QByteArray("\"\"");
}

void TestCompanionC::jsonString()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, json);

    zuc_buf buffer;
    zuc_buf_init(&buffer);
    // No text may come as a null pointer.
    QCOMPARE(zuc_buf_append_json_string(&buffer, text.isEmpty() ? nullptr : text.constData(),
                                        size_t(text.size())),
             0);
    QCOMPARE(QByteArray(buffer.data, int(buffer.len)), json);
    // What it wrote parses back to the text.
    const QByteArray baDocument = QByteArray("[") + json + "]";
    // QJsonDocument holds only an array or an object at the top, hence the brackets. fromUtf8()
    // gets the size so that a zero byte counts as text.
    QCOMPARE(QJsonDocument::fromJson(baDocument).array().at(0).toString(),
             QString::fromUtf8(text.constData(), text.size()));
    zuc_buf_free(&buffer);
}

void TestCompanionC::environment_data()
{
    // In error rows the expected columns are fillers, as environment() returns before reading
    // them.
    QTest::addColumn<QByteArray>("port");   // empty: unset
    QTest::addColumn<QByteArray>("socket"); // empty: unset
    QTest::addColumn<QByteArray>("role");   // empty: unset
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("expectedRole");
    QTest::addColumn<int>("expectedPort");
    QTest::addColumn<QByteArray>("expectedPath");

    // A row's values must have exactly the column's type, so the enum values go in as int.
    const int nListen = ZUC_LISTEN;
    const int nConnect = ZUC_CONNECT;
    // Without a role, port 0 listens, another valid port connects and a socket path listens; the
    // rows with a role show it overriding the last two.
    QTest::newRow("port 0 listens")
            << QByteArray("0") << QByteArray() << QByteArray() << 0 << nListen << 0 << QByteArray();
    QTest::newRow("a port connects") << QByteArray("4711") << QByteArray() << QByteArray() << 0
                                     << nConnect << 4711 << QByteArray();
    QTest::newRow("a port to listen on")
            << QByteArray("4711") << QByteArray() << QByteArray("listen") << 0 << nListen << 4711
            << QByteArray();
    QTest::newRow("a socket listens") << QByteArray() << QByteArray("/run/zu.sock") << QByteArray()
                                      << 0 << nListen << 0 << QByteArray("/run/zu.sock");
    QTest::newRow("a socket to connect to")
            << QByteArray() << QByteArray("/run/zu.sock") << QByteArray("connect") << 0 << nConnect
            << 0 << QByteArray("/run/zu.sock");
    QTest::newRow("nothing set") << QByteArray() << QByteArray() << QByteArray()
                                 << int(ZUC_ERR_NO_ENDPOINT) << 0 << 0 << QByteArray();
    const int nUsage = ZUC_ERR_USAGE;
    // Port 0 asks the system for a free port, which makes sense for listening only.
    QTest::newRow("connect to port 0") << QByteArray("0") << QByteArray() << QByteArray("connect")
                                       << nUsage << 0 << 0 << QByteArray();
    // One above the largest port, 65535; cut to 16 bits it would turn into 0 and pass for a
    // request to listen.
    QTest::newRow("port out of range") << QByteArray("65536") << QByteArray() << QByteArray()
                                       << nUsage << 0 << 0 << QByteArray();
    QTest::newRow("port with a sign")
            << QByteArray("+1") << QByteArray() << QByteArray() << nUsage << 0 << 0 << QByteArray();
    QTest::newRow("unknown role") << QByteArray("1") << QByteArray() << QByteArray("serve")
                                  << nUsage << 0 << 0 << QByteArray();
    QTest::newRow("port and socket") << QByteArray("1") << QByteArray("/run/zu.sock")
                                     << QByteArray() << nUsage << 0 << 0 << QByteArray();
    // 201 bytes, more than the 108 that sun_path holds on Linux.
    QTest::newRow("path too long")
            << QByteArray() << QByteArray("/" + QByteArray(200, 'x')) << QByteArray()
            << int(ZUC_ERR_PATH_TOO_LONG) << 0 << 0 << QByteArray();
}

void TestCompanionC::environment()
{
    QFETCH(QByteArray, port);
    QFETCH(QByteArray, socket);
    QFETCH(QByteArray, role);
    QFETCH(int, status);

    setEnvironment(port.isEmpty() ? nullptr : port.constData(),
                   socket.isEmpty() ? nullptr : socket.constData(),
                   role.isEmpty() ? nullptr : role.constData());
    zuc_endpoint endpoint;
    const int nStatus = zuc_endpoint_from_env(&endpoint);
    // Cleared before the first check, because a failing QCOMPARE returns at once and would leave
    // the variables set for the next row.
    setEnvironment(nullptr, nullptr, nullptr);
    QCOMPARE(nStatus, status);
    if (status != 0)
        return;
    QTEST(int(endpoint.role), "expectedRole");
    QTEST(int(endpoint.port), "expectedPort");
    QTEST(QByteArray(endpoint.path), "expectedPath");
}

void TestCompanionC::localName()
{
    // A bare name goes where the host's local server puts it; a path stays.
    const QByteArray baRuntime = qgetenv("XDG_RUNTIME_DIR");
    zuc_endpoint endpoint;
    qputenv("XDG_RUNTIME_DIR", "/run/user/1000");
    QCOMPARE(zuc_endpoint_local(&endpoint, ZUC_LISTEN, "zu"), 0);
    QCOMPARE(QByteArray(endpoint.path), QByteArray("/run/user/1000/zu"));
    qunsetenv("XDG_RUNTIME_DIR");
    QCOMPARE(zuc_endpoint_local(&endpoint, ZUC_CONNECT, "zu"), 0);
    // The fallback folder depends on the machine, so only the end of the path is checked.
    QVERIFY2(QByteArray(endpoint.path).endsWith("/zu"), endpoint.path);
    QCOMPARE(endpoint.role, ZUC_CONNECT);
    // The slash makes it a path, and even a relative one is left as it is.
    QCOMPARE(zuc_endpoint_local(&endpoint, ZUC_LISTEN, "./here/zu"), 0);
    QCOMPARE(QByteArray(endpoint.path), QByteArray("./here/zu"));
    QCOMPARE(zuc_endpoint_local(&endpoint, ZUC_LISTEN, ""), int(ZUC_ERR_USAGE));
    // Put back for whatever runs later in this process; if it was unset or empty before, it stays
    // unset.
    if (!baRuntime.isEmpty())
        qputenv("XDG_RUNTIME_DIR", baRuntime);
}

QTEST_GUILESS_MAIN(TestCompanionC)
#include "tst_companionc.moc"
