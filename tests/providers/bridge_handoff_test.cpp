// The browser extension meets the running provider: over the bridge's real socket, an approved
// extension's hand-off reaches the provider and its answer goes back by name; a new extension
// becomes the provider's pending approval.

#include "providers/startup_fixture.h"

#include "support/raw_http.h"
#include "support/test_http_server.h"

using namespace zorbel;
using namespace zorbel::test;

namespace {

class BridgeHandoffTest : public StartupFixture {
protected:
    // The request is written out by hand so that the test sets the Origin, which carries the
    // extension's id, and the browser's name. Content-Length is the body's size in bytes. Only the
    // body of the answer is returned.
    QByteArray post(quint16 port, const QByteArray &id, const QByteArray &body) {
        const QByteArray request = "POST /download HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
                                   "\r\nOrigin: chrome-extension://" + id +
                                   "\r\nX-Zorbel-Ext: 1\r\nX-Zorbel-Browser: Chromium\r\nContent-Type: application/json\r\n"
                                   "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
        return rawExchange(port, request).body();
    }
};

} // namespace

TEST_F(BridgeHandoffTest, AnApprovedExtensionsDownloadIsQueuedAndANewOneAwaitsApproval) {
    seedStoredUser();
    TestHttpServer server;
    server.serveBytes(q("/files/report.pdf"), QByteArray(3000, 'p'), "application/pdf");
    runSync(provider->initialize());
    const auto port = BrowserBridgeService::instance().port();
    // The port is optional and is dereferenced below, so the test stops here if the bridge is not
    // listening.
    ASSERT_TRUE(port);

    const QByteArray body = R"({"url":")" + server.url(q("/files/report.pdf")).toUtf8() + R"(","filename":"Q3.pdf"})";
    EXPECT_EQ(post(quint16(*port), kExtensionId, body), R"({"ok":true,"queued":true,"handoff":"queued"})");
    const bool queued = std::any_of(provider->queue->tasks.begin(), provider->queue->tasks.end(), [&](const auto &task) {
        // The title has to be the filename from the request, Q3.pdf, and not report.pdf from the
        // URL.
        return task->url == server.url(q("/files/report.pdf")) && task->info.title == q("Q3.pdf");
    });
    EXPECT_TRUE(queued);
    EXPECT_EQ(provider->handoffCount, 1);

    const QByteArray stranger = "qrstuvwxyzabcdefghij";
    // The body is the same as before, so the different answer comes from the id in the Origin
    // alone.
    EXPECT_EQ(post(quint16(*port), stranger, body), R"({"ok":false,"reason":"pending_approval"})");
    ASSERT_TRUE(provider->pendingExtension);
    EXPECT_EQ(provider->pendingExtension->extensionId, QString::fromLatin1(stranger));
    EXPECT_EQ(provider->pendingExtension->browser, q("Chromium"));
    provider->approveExtension(QString::fromLatin1(stranger));
    // Approval does two things: it clears the pending request and adds the id to the approved
    // ones.
    EXPECT_FALSE(provider->pendingExtension);
    EXPECT_TRUE(provider->approvedExtensions().contains(QString::fromLatin1(stranger)));

    // Switching the integration off closes the port.
    runSync(provider->setBrowserIntegration(false));
    EXPECT_FALSE(BrowserBridgeService::instance().port());
    // The number kept from before the switch is used here, since the service no longer gives one.
    // Asking the socket itself shows that nothing answers HTTP there, beyond what the service
    // reports about itself.
    EXPECT_FALSE(rawExchange(quint16(*port), "GET /ping HTTP/1.1\r\n\r\n").raw.startsWith("HTTP/1.1"));
}
