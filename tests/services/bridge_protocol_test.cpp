// What the bridge reads from the extension: one HTTP request, fed as it arrives, and the names in
// a hand-off.

#include "services/bridge_protocol.h"

#include <gtest/gtest.h>

#include <vector>

using namespace zorbel;

TEST(BridgeProtocol, FileNamesAreCleanedAndIdsChecked) {
    struct Case {
        QString in;
        std::optional<QString> out;
    };
    const std::vector<Case> cases = {
        {QStringLiteral("C:\\dir\\a.mp4"), QStringLiteral("a.mp4")},
        {QStringLiteral("..\\..\\x.exe"), QStringLiteral("x.exe")},
        {QStringLiteral("...hidden"), QStringLiteral("hidden")},
        {QStringLiteral("...."), std::nullopt},
        {QStringLiteral("   "), std::nullopt},
        {QStringLiteral("a:b?.txt"), QStringLiteral("a_b_.txt")},
        {QStringLiteral("<x>|\"*\t.bin"), QStringLiteral("_x_____.bin")},
        {QString(200, u'a'), QString(180, u'a')},
        // 180 characters of three bytes each are cut to 240 bytes.
        {QString(180, QChar(0x20AC)), QString(80, QChar(0x20AC))},
        // Spaces and dots in turn: nothing of either is left in front, nor spaces behind.
        {QStringLiteral(" . . "), std::nullopt},
        {QStringLiteral(" . .x "), QStringLiteral("x")},
        {QStringLiteral(". .bashrc"), QStringLiteral("bashrc")},
        {QString(179, u'a') + QStringLiteral(" b"), QString(179, u'a')},
        // Names that read otherwise than they are, or break a line in the list.
        {QStringLiteral("\u202Egnp.exe"), QStringLiteral("_gnp.exe")},
        {QStringLiteral("a\u2066b\u2069.txt"), QStringLiteral("a_b_.txt")},
        {QStringLiteral("a\u2028b\u2029.txt"), QStringLiteral("a_b_.txt")},
        // Other scripts stay as written, the joiners of Persian text too.
        {QStringLiteral("名前 ملف.mp4"), QStringLiteral("名前 ملف.mp4")},
        {QStringLiteral("\u0645\u06CC\u200C\u062E.mp3"), QStringLiteral("\u0645\u06CC\u200C\u062E.mp3")},
    };
    for (const Case &c : cases) EXPECT_EQ(bridge::cleanFileName(c.in), c.out) << c.in.toStdString();

    EXPECT_TRUE(bridge::isValidExtensionId(QString(16, u'a')));
    EXPECT_TRUE(bridge::isValidExtensionId(QString(64, u'Z')));
    EXPECT_FALSE(bridge::isValidExtensionId(QString(15, u'a')));
    EXPECT_FALSE(bridge::isValidExtensionId(QString(65, u'a')));
    EXPECT_FALSE(bridge::isValidExtensionId(QStringLiteral("abcdefghijklmno_")));
}

TEST(BridgeProtocol, ThePortsVariableNamesAPortARangeOrAnyFreePort) {
    struct Case {
        const char *text;
        std::optional<QList<int>> ports;
    };
    const std::vector<Case> cases = {
        {"0", QList<int>{0}},
        {"47700", QList<int>{47700}},
        {" 47700-47702 ", QList<int>{47700, 47701, 47702}},
        {"65535", QList<int>{65535}},
        {"1-64", [] { QList<int> l; for (int p = 1; p <= 64; ++p) l << p; return l; }()},
        {"1-65", std::nullopt},
        {"47702-47700", std::nullopt},
        {"0-5", std::nullopt},
        {"65536", std::nullopt},
        {"-1", std::nullopt},
        {"+5", std::nullopt},
        {"1-2-3", std::nullopt},
        {"0x10", std::nullopt},
        {"", std::nullopt},
        {"47700,47701", std::nullopt},
        {"000000047700", std::nullopt},
    };
    for (const Case &c : cases) EXPECT_EQ(bridge::portsFromText(QString::fromLatin1(c.text)), c.ports) << c.text;
    EXPECT_EQ(bridge::describePorts(bridge::defaultPorts()), QStringLiteral("47623-47628"));
}

TEST(BridgeProtocol, SplitsAndBoundsARequestFedByteByByte) {
    const QByteArray raw = "POST /download?x=1 HTTP/1.1\r\nHost: h\r\nX-A:  v \r\nContent-Length: 5\r\n\r\nhello-and-more";
    BridgeRequestReader reader;
    for (char c : raw) reader.feed(QByteArray(1, c));
    ASSERT_EQ(reader.state(), BridgeRequestReader::State::complete);
    EXPECT_EQ(reader.request().method, "POST");
    EXPECT_EQ(reader.request().path, "/download");
    EXPECT_EQ(reader.request().header("x-a"), QByteArray("v"));
    EXPECT_EQ(reader.request().body, "hello");

    struct Bad {
        QByteArray raw;
        int status;
    };
    for (const Bad &b : {Bad{"GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
                         Bad{"GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
                         Bad{"GET / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", 400},
                         Bad{"GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 501},
                         Bad{"GET / HTTP/2\r\n\r\n", 400},
                         Bad{"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", 400},
                         Bad{"GET / HTTP/1.1\r\n" + QByteArray(20000, 'a'), 431}}) {
        BridgeRequestReader r;
        EXPECT_EQ(r.feed(b.raw), BridgeRequestReader::State::failed) << b.raw.left(60).toStdString();
        EXPECT_EQ(r.failureStatus(), b.status) << b.raw.left(60).toStdString();
    }
}


// Bodies a hostile sender might try: each is refused (400) or read as a safe download, never one
// field taken over another.
TEST(BridgeProtocol, ABodyIsReadAsOneSafeDownloadOrRefused) {
    const struct {
        const char *body;
        const char *name; // the file name taken, "-" for none; nullptr: refused
    } cases[] = {
        // Sizes: whole numbers from -1 to 2^63 - 1 only, in JSON's own form.
        {R"({"url":"http://a.example/x","size":1e3})", nullptr},
        {R"({"url":"http://a.example/x","size":1.5})", nullptr},
        {R"({"url":"http://a.example/x","size":-0.0})", nullptr},
        {R"({"url":"http://a.example/x","size":1e400})", nullptr},
        {R"({"url":"http://a.example/x","size":"123"})", nullptr},
        {R"({"url":"http://a.example/x","size":null})", nullptr},
        {R"({"url":"http://a.example/x","size":18446744073709551616})", nullptr},
        {R"({"url":"http://a.example/x","size":-0})", "-"},
        {R"({"url":"http://a.example/x","size":9007199254740993})", "-"},
        // The link: one text.
        {R"({"url":{"href":"http://a.example/x"}})", nullptr},
        {R"({"url":["http://a.example/x"]})", nullptr},
        // A member named twice, at any depth: which one was meant is not for us to guess.
        {R"({"url":"http://a.example/x","url":"http://b.example/y"})", nullptr},
        {R"({"url":"http://a.example/x","filename":"a.bin","filename":"../../b"})", nullptr},
        {R"({"url":"http://a.example/x","extra":{"k":1,"k":2}})", nullptr},
        {R"({"url":"http://a.example/x","extra":[{"k":1},{"k":2}]})", "-"},
        // File names: only what follows the last slash, cleaned, or none.
        {R"({"url":"http://a.example/x","filename":"a\u0000b"})", nullptr},
        {R"({"url":"http://a.example/x","filename":"\ud800x"})", nullptr},
        {R"({"url":"http://a.example/x","filename":"a\u0001b\u007fc"})", "a_b_c"},
        {R"({"url":"http://a.example/x","filename":"../../etc/passwd"})", "passwd"},
        {R"({"url":"http://a.example/x","filename":"x/.."})", "-"},
        {R"({"url":"http://a.example/x","filename":" . . "})", "-"},
        {R"({"url":"http://a.example/x","filename":".bashrc"})", "bashrc"},
        {"not json", nullptr},
        {"", nullptr},
    };
    for (const auto &c : cases) {
        const auto request = BrowserDownloadRequest::fromBody(QByteArray(c.body));
        if (!c.name) {
            EXPECT_FALSE(request) << c.body;
            continue;
        }
        ASSERT_TRUE(request) << c.body;
        EXPECT_EQ(request->filename.value_or(QStringLiteral("-")).toStdString(), c.name) << c.body;
    }
    // A long name is cut to its limit; a long link is taken as it is (the body's limit bounds it).
    const QByteArray longBody = R"({"url":"http://a.example/)" + QByteArray(60000, 'a') + R"(","filename":")" + QByteArray(60000, 'b') + R"("})";
    const auto request = BrowserDownloadRequest::fromBody(longBody);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->filename->size(), bridge::kFileNameChars);
}
