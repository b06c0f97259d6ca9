#pragma once

// What the Facebook, TikTok, Instagram and Threads reader tests share: fixture files, fake sites on
// 127.0.0.1 behind the real https links (HttpClient's host override), and the outcome of one fetch
// (the VideoInfo, or the failure with its kind, text and sign-in address).

#include <QFile>
#include <QHash>
#include <QString>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "core/http_client.h"
#include "core/app_error.h"
#include "models/video_info.h"
#include "services/social/social_fetch.h"
#include "support/event_loop.h"
#include "support/test_http_server.h"

inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

namespace zorbel::test::social_sites {

inline QString q(const char *text) { return QString::fromUtf8(text); }

// A fixture of tests/services/social/fixtures/<site>/<name>.
inline QByteArray fixture(const char *site, const char *name) {
    QFile file(qEnvironmentVariable("ZORBEL_SOURCE_DIR") + QStringLiteral("/tests/services/social/fixtures/") +
               QString::fromUtf8(site) + QLatin1Char('/') + QString::fromUtf8(name));
    if (!file.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "missing fixture " << site << "/" << name;
        return {};
    }
    return file.readAll();
}

inline Response htmlPage(QByteArray body, int status = 200) {
    return Response::text(status, std::move(body), "text/html; charset=utf-8");
}

// The named hosts answered by local servers for the length of a test.
class HostOverrides {
public:
    explicit HostOverrides(QHash<QString, QString> map) { HttpClient::setHostOverridesForTesting(map); }
    ~HostOverrides() { HttpClient::setHostOverridesForTesting({}); }
    HostOverrides(const HostOverrides &) = delete;
    HostOverrides &operator=(const HostOverrides &) = delete;
};

// What one fetch ended with.
struct Outcome {
    std::optional<VideoInfo> info;
    enum class Kind { none, app, login, other } kind = Kind::none;
    QString message;
    QString loginUrl;
};

using Reader = std::function<QCoro::Task<VideoInfo>(social::FetchContext &, QString)>;

inline QCoro::Task<VideoInfo> runReader(Reader reader, std::optional<QString> cookie, QString url) {
    social::FetchContext ctx(cookie, url);
    auto task = reader(ctx, url);
    co_return co_await std::move(task);
}

inline Outcome fetchWith(const Reader &reader, const QString &url, std::optional<QString> cookie = std::nullopt) {
    Outcome out;
    try {
        out.info = runSync(runReader(reader, cookie, url), std::chrono::seconds(60));
    } catch (const LoginRequiredError &e) {
        out.kind = Outcome::Kind::login;
        out.message = e.message();
        out.loginUrl = e.loginUrl();
    } catch (const AppError &e) {
        out.kind = Outcome::Kind::app;
        out.message = e.message();
    } catch (const std::exception &e) {
        out.kind = Outcome::Kind::other;
        out.message = failureText(e);
    }
    return out;
}

// The formats as (id, url) pairs, in order.
inline QList<QPair<QString, QString>> idsAndUrls(const VideoInfo &info) {
    QList<QPair<QString, QString>> out;
    for (const auto &f : info.formats) out.append({f.formatId, f.url.value_or(QString())});
    return out;
}

} // namespace zorbel::test::social_sites
