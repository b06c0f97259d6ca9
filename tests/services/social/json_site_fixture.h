#pragma once

// Fake sites for the readers of JSON-speaking sites: one local server per host of the site, put
// behind the host's real name with HttpClient's host override, answering each path with a status
// and a body (a fixture file of tests/services/social/fixtures/<site>/, or inline text).

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <map>
#include <ostream>
#include <memory>
#include <optional>
#include <stdexcept>

#include "core/http_client.h"
#include "l10n/strings.h"
#include "core/app_error.h"
#include "models/video_info.h"
#include "services/social/social_media_service.h"
#include "support/event_loop.h"
#include "support/test_http_server.h"

inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

namespace zorbel::test::social {

inline QByteArray fixture(const QString &site, const QString &name) {
    QFile f(qEnvironmentVariable("ZORBEL_SOURCE_DIR") + QStringLiteral("/tests/services/social/fixtures/") + site +
            QLatin1Char('/') + name);
    if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("no fixture " + (site + "/" + name).toStdString());
    return f.readAll();
}

// One answer of a fake host. A body "@name" is the fixture file of that name.
struct Answer {
    int status = 200;
    QByteArray body;
    QByteArray location; // a redirect's target
    bool drop = false;   // the connection ends before the body promised
    bool never = false;  // no answer at all (the connection stays open)
};

inline Answer ok(QByteArray body) { return Answer{200, std::move(body), {}, false}; }
inline Answer status(int code, QByteArray body = "refused") { return Answer{code, std::move(body), {}, false}; }
inline Answer redirect(QByteArray location) { return Answer{302, {}, std::move(location), false}; }
inline Answer dropped() { return Answer{200, {}, {}, true}; }
inline Answer silent() { return Answer{200, {}, {}, false, true}; }

class FakeSite {
public:
    // Every host gets a server of its own; requests to them reach the servers from now on.
    FakeSite(QString fixtureFolder, const QStringList &hosts) : _folder(std::move(fixtureFolder)) {
        QHash<QString, QString> overrides;
        for (const QString &host : hosts) {
            auto server = std::make_unique<TestHttpServer>();
            overrides.insert(host, server->origin());
            _servers.emplace(host, std::move(server));
        }
        HttpClient::setHostOverridesForTesting(overrides);
    }
    ~FakeSite() { HttpClient::setHostOverridesForTesting({}); }
    FakeSite(const FakeSite &) = delete;
    FakeSite &operator=(const FakeSite &) = delete;

    TestHttpServer &server(const QString &host) { return *_servers.at(host); }

    // Answers the path (query ignored) of the host.
    void on(const QString &host, const QString &path, Answer answer) {
        QByteArray body = answer.body;
        if (body.startsWith('@')) body = fixture(_folder, QString::fromUtf8(body.mid(1)));
        server(host).route(path, [answer, body](const Request &) {
            Response r;
            r.status = answer.status;
            r.body = body;
            if (!answer.location.isEmpty()) r.header("Location", answer.location);
            r.never = answer.never;
            if (answer.drop) {
                r.body = QByteArray(64, 'x');
                r.declaredLength = 1000;
                r.dropAfter = 10;
            }
            return r;
        });
    }

    QList<Request> requests(const QString &host, const QString &path) { return server(host).requestsFor(path); }
    int requestCount(const QString &host) { return int(server(host).requests().size()); }

private:
    QString _folder;
    std::map<QString, std::unique_ptr<TestHttpServer>> _servers;
};

// What a fetch gave: the information, or the message of its failure.
struct Outcome {
    std::optional<VideoInfo> info;
    QString error;
    bool loginRequired = false;
};

inline Outcome fetchLink(const QString &url) {
    Outcome out;
    try {
        out.info = runSync(SocialMediaService::instance().fetchInfo(url));
    } catch (const LoginRequiredError &e) {
        out.error = e.message();
        out.loginRequired = true;
    } catch (const AppError &e) {
        out.error = e.message();
    } catch (const std::exception &e) {
        out.error = QStringLiteral("not an AppError: ") + QString::fromUtf8(e.what());
    }
    return out;
}

// Every field of a format on one line, "-" for none.
inline QString describe(const VideoFormat &f) {
    auto opt = [](const auto &v) -> QString {
        if (!v) return QStringLiteral("-");
        if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, QString>) return *v;
        else return QString::number(*v);
    };
    return QStringList{f.formatId, f.ext, opt(f.height), opt(f.width), opt(f.vcodec), opt(f.acodec), opt(f.filesize),
                       opt(f.filesizeApprox), opt(f.tbr), opt(f.fps), opt(f.formatNote), opt(f.quality), opt(f.url),
                       opt(f.refererHeader), opt(f.cookieHeader)}
        .join(QLatin1Char('|'));
}

inline QStringList describe(const QList<VideoFormat> &formats) {
    QStringList out;
    for (const auto &f : formats) out << describe(f);
    return out;
}

// The descriptive fields of an information, one line: id|title|thumbnail|duration|uploader|views|platform.
inline QString describeInfo(const VideoInfo &i) {
    auto opt = [](const auto &v) -> QString {
        if (!v) return QStringLiteral("-");
        if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, QString>) return *v;
        else return QString::number(*v);
    };
    return QStringList{i.id, i.title, opt(i.thumbnail), opt(i.duration), opt(i.uploader), opt(i.viewCount), opt(i.platform),
                       i.isSocialMedia ? QStringLiteral("social") : QStringLiteral("not-social")}
        .join(QLatin1Char('|'));
}

// The names of a request's headers among the wanted ones, in the order sent, lower case (the
// client adds its own, such as Host and Connection).
inline QStringList headerNames(const Request &r, const QStringList &wanted) {
    QStringList names;
    for (const auto &[name, value] : r.headers) {
        const QString lower = QString::fromLatin1(name).toLower();
        if (wanted.contains(lower)) names << lower;
    }
    return names;
}

} // namespace zorbel::test::social
