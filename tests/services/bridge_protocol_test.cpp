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

