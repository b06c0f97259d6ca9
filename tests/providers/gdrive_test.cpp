// Drive links in the provider: the preview fills the provider's fields from a resolution, or its
// fetch error; a sign-in page reaches the intake as LoginRequiredError. The resolution itself is
// tested in tests/services/runs/gdrive_resolver_test.cpp.

#include "core/app_error.h"
#include "providers/download_provider.h"
#include "providers/download_provider_test_access.h"
#include "services/runs/gdrive_fixture.h"
#include "support/event_loop.h"

#include <gtest/gtest.h>

using namespace zorbel;
using zorbel::test::GDriveResolve;
using zorbel::test::html;
using zorbel::test::queryValue;
using zorbel::test::Request;
using zorbel::test::Response;
using zorbel::test::runSync;

// The preview road: the provider's fields from a resolution, and its failures.
TEST_F(GDriveResolve, PreviewFillsThePendingFieldsOrTheFetchError) {
    server.route("/download", [](const Request &req) {
        const QString id = queryValue(req, "id");
        if (id == "privateFile1") return html("<a href=\"https://accounts.google.com/ServiceLogin\">x</a>");
        if (id == "brokenFile01") return html("<p>nothing here</p>");
        Response r = Response::text(200, QByteArray(1234, 'x'), "application/pdf");
        r.header("Content-Disposition", id == "malformedId1" ? "attachment; filename*=UTF-8''%zz.pdf"
                                                                : "attachment; filename*=UTF-8''my%20file.pdf");
        return r;
    });
    DownloadProvider provider(nullptr);
    inside(provider).setPendingUrl("stale");
    runSync(inside(provider).fetchGDrive("publicFile01", QString("sid=7")));
    ASSERT_TRUE(provider.videoInfo.has_value());
    EXPECT_EQ(provider.videoInfo->title, "my file.pdf");
    EXPECT_EQ(provider.pendingUrl, endpoint("publicFile01"));
    EXPECT_EQ(provider.pendingFilename, QString("my file.pdf"));
    EXPECT_EQ(provider.pendingCookie, QString("sid=7"));
    EXPECT_EQ(provider.fetchError, std::nullopt);

    for (const char *id : {"malformedId1", "brokenFile01"}) {
        DownloadProvider failing(nullptr);
        runSync(inside(failing).fetchGDrive(id, std::nullopt));
        EXPECT_EQ(failing.fetchError, QString("Failed to download from Google Drive")) << id;
        EXPECT_FALSE(failing.videoInfo.has_value()) << id;
        EXPECT_EQ(failing.pendingUrl, std::nullopt) << id;
    }
    DownloadProvider signIn(nullptr);
    EXPECT_THROW(runSync(inside(signIn).fetchGDrive("privateFile1", std::nullopt)), LoginRequiredError);
}
