#pragma once

// A local server that plays the Drive hosts for the resolver (its web and file-content origins point
// at it for the test), and the little helpers of its routes.

#include "core/clock.h"
#include "services/runs/gdrive_resolver.h"
#include "support/test_http_server.h"

#include <QUrlQuery>

#include <gtest/gtest.h>

namespace zorbel::test {

inline QString queryValue(const Request &request, const QString &key) {
    return QUrlQuery(request.url).queryItemValue(key, QUrl::FullyDecoded);
}

inline Response html(const QByteArray &page) { return Response::text(200, page, "text/html; charset=utf-8"); }

class GDriveResolve : public ::testing::Test {
protected:
    void SetUp() override {
        saved = GDriveResolver::sites;
        GDriveResolver::sites.webOrigin = server.origin();
        GDriveResolver::sites.contentOrigin = server.origin();
    }
    void TearDown() override {
        GDriveResolver::sites = saved;
        Clock::reset();
    }
    // The address the resolver asks first for a file id.
    QString endpoint(const QString &id) const {
        return server.url("/download?id=" + id + "&export=download&authuser=0");
    }

    TestHttpServer server;
    GDriveResolver::Sites saved;
};

// For the rest of a scope: the Drive hosts played by `server`, whose file (`bytes` of it) comes only
// `headerDelayMs` after its request, so that a run is still resolving the link when the test acts.
class SlowDriveFile {
public:
    SlowDriveFile(TestHttpServer &server, qsizetype bytes, int headerDelayMs) : _saved(GDriveResolver::sites) {
        GDriveResolver::sites.webOrigin = server.origin();
        GDriveResolver::sites.contentOrigin = server.origin();
        server.route(QStringLiteral("/download"), [bytes, headerDelayMs](const Request &) {
            Response r = Response::text(200, QByteArray(bytes, 'd'), "application/octet-stream");
            r.headerDelayMs = headerDelayMs;
            return r;
        });
    }
    ~SlowDriveFile() { GDriveResolver::sites = _saved; }
    SlowDriveFile(const SlowDriveFile &) = delete;
    SlowDriveFile &operator=(const SlowDriveFile &) = delete;

private:
    GDriveResolver::Sites _saved;
};

} // namespace zorbel::test
