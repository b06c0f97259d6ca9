#pragma once

// What the site readers' tests share: fixture files, fake sites on 127.0.0.1 behind the real
// hosts, and a fetch through the social-media service that gives the user's text of a failure.

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "core/http_client.h"
#include "core/json.h"
#include "core/app_error.h"
#include "models/video_info.h"
#include "services/social/social_media_service.h"
#include "support/event_loop.h"
#include "support/test_http_server.h"

namespace zorbel::test {

inline QString q(const char *utf8) { return QString::fromUtf8(utf8); }

inline QByteArray siteFixture(const char *site, const char *name) {
    QFile file(qEnvironmentVariable("ZORBEL_SOURCE_DIR") + QStringLiteral("/tests/services/social/fixtures/") +
               QString::fromLatin1(site) + QLatin1Char('/') + QString::fromLatin1(name));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << site << "/" << name;
    return file.readAll();
}

// A fake site answering for every given host (over plain http); the hosts go back to normal with it.
class FakeSite {
public:
    explicit FakeSite(const QStringList &hosts) {
        QHash<QString, QString> overrides;
        for (const QString &host : hosts) overrides.insert(host, server.url(QString()));
        HttpClient::setHostOverridesForTesting(overrides);
        server.routePrefix(QStringLiteral("/"), [table = _answers](const Request &r) {
            const auto it = table->constFind(QString::fromLatin1(r.header("Host")) + r.path);
            return it == table->constEnd() ? Response::text(404, "not found") : (*it)(r);
        });
    }
    ~FakeSite() { HttpClient::setHostOverridesForTesting({}); }
    FakeSite(const FakeSite &) = delete;
    FakeSite &operator=(const FakeSite &) = delete;

    // The requests that reached the host (by its Host header) on the path.
    QList<Request> requestsTo(const QString &host, const QString &path = {}) const {
        QList<Request> out;
        for (const Request &r : server.requests())
            if (QString::fromLatin1(r.header("Host")) == host && (path.isEmpty() || r.path == path)) out.append(r);
        return out;
    }

    // What the host answers on the path (any query); a later answer replaces an earlier one.
    void answer(const QString &host, const QString &path, TestHttpServer::Handler handler) {
        _answers->insert(host + path, std::move(handler));
    }
    void answer(const QString &host, const QString &path, Response response) {
        answer(host, path, [response](const Request &) { return response; });
    }

    TestHttpServer server;

private:
    std::shared_ptr<QHash<QString, TestHttpServer::Handler>> _answers = std::make_shared<QHash<QString, TestHttpServer::Handler>>();
};

// A JSON answer.
inline Response jsonAnswer(int status, QByteArray body) { return Response::text(status, std::move(body), "application/json"); }

// What a fetch through the service gives: the info, or the text the user sees of its failure.
struct Outcome {
    std::optional<VideoInfo> info;
    QString failure; // empty on success; "not an AppError: ..." for a failure that should have been one

    const VideoInfo &operator*() const { return *info; }
    const VideoInfo *operator->() const { return &*info; }
};

inline Outcome fetchThroughService(const QString &url) {
    Outcome outcome;
    try {
        outcome.info = runSync(SocialMediaService::instance().fetchInfo(url));
    } catch (const AppError &e) {
        outcome.failure = e.message();
    } catch (const std::exception &e) {
        outcome.failure = QStringLiteral("not an AppError: ") + QString::fromUtf8(e.what());
    }
    return outcome;
}

// The names of a request's headers in the order sent, lower case.
inline QStringList headerNames(const Request &r) {
    QStringList names;
    for (const auto &[name, value] : r.headers) names.append(QString::fromLatin1(name).toLower());
    return names;
}

// Whether `names` holds `wanted` in this order (other headers may stand between).
inline bool inOrder(const QStringList &names, const QStringList &wanted) {
    qsizetype at = -1;
    for (const QString &w : wanted) {
        const qsizetype found = names.indexOf(w, at + 1);
        if (found < 0) return false;
        at = found;
    }
    return true;
}

} // namespace zorbel::test
