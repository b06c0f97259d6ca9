#pragma once

// A fake YouTube main site on 127.0.0.1 for the YouTube client's tests: the watch page, the player
// endpoint (one answer per client name), "/sw.js_data", manifests and the media URLs that stream
// HEAD requests go to. Point YoutubeClientSettings::mainSiteOrigin at origin().

#include <QMap>
#include <QString>

#include <nlohmann/json.hpp>

#include "support/test_http_server.h"

namespace zorbel::test {

// One stream of a player answer: muxed when its media type names two codecs.
struct FakeFormat {
    int itag;
    QString url;
    QByteArray mimeType;  // such as video/mp4; codecs="avc1.640028"
    int width = 0;
    int height = 0;       // 0 for audio
    qint64 bitrate = 500000;
    qint64 contentLength = 1000;
    // An audio stream of one of several tracks (dubbed, described): "audioTrack" of the answer.
    QString trackName = {};
    QString trackId = {};
    bool trackIsDefault = false;
    // Listed without any URL, as YouTube answers some client contexts for all but the muxed stream.
    bool withoutUrl = false;
};

// A playable player answer holding the formats.
inline QByteArray fakePlayerAnswer(const QList<FakeFormat> &fmts) {
    nlohmann::ordered_json formats = nlohmann::ordered_json::array(), adaptive = nlohmann::ordered_json::array();
    for (const FakeFormat &f : fmts) {
        nlohmann::ordered_json j = nlohmann::ordered_json::object();
        j["itag"] = f.itag;
        if (!f.withoutUrl) j["url"] = f.url.toStdString();
        j["mimeType"] = f.mimeType.toStdString();
        j["bitrate"] = f.bitrate;
        j["contentLength"] = std::to_string(f.contentLength);
        if (f.height) {
            j["width"] = f.width;
            j["height"] = f.height;
            j["fps"] = 30;
            j["qualityLabel"] = std::to_string(f.height) + "p";
        }
        if (!f.trackId.isEmpty())
            j["audioTrack"] = {{"displayName", f.trackName.toStdString()}, {"id", f.trackId.toStdString()}, {"audioIsDefault", f.trackIsDefault}};
        (f.mimeType.contains(',') ? formats : adaptive).push_back(j);
    }
    nlohmann::ordered_json a = nlohmann::ordered_json::object();
    a["playabilityStatus"] = {{"status", "OK"}};
    a["streamingData"] = {{"formats", formats}, {"adaptiveFormats", adaptive}};
    return QByteArray::fromStdString(a.dump());
}

// The player response embedded in a watch page of a playable video with these details.
inline QString fakeWatchPlayerResponse(const QString &id, const QString &title, const QString &author, int seconds, qint64 views) {
    nlohmann::ordered_json details = {{"videoId", id.toStdString()},      {"title", title.toStdString()},
                                      {"author", author.toStdString()},   {"channelId", "UCuAXFkgsw1L7xaCfnd5JJOw"},
                                      {"shortDescription", ""},           {"lengthSeconds", std::to_string(seconds)},
                                      {"viewCount", std::to_string(views)}};
    nlohmann::ordered_json r = {{"playabilityStatus", {{"status", "OK"}}}, {"videoDetails", details}};
    return QString::fromStdString(r.dump());
}

// What the site answers; FakeYoutubeSite::reset() puts these defaults back.
struct FakeYoutubeSiteState {
    // ---- the watch page ----
    bool player = true;
    bool ogUrl = true;
    std::optional<qint64> sts = 19876;                   // "STS" of the page's ytcfg, absent when empty
    QString pageVisitorData = QStringLiteral("CgtQYWdl"); // INNERTUBE_CONTEXT.client.visitorData
    QString embeddedPlayerResponse;                      // JSON text after "var ytInitialPlayerResponse = "
    QString initialData = QStringLiteral("{}");          // JSON text after "var ytInitialData = "
    QString extraHead;                                   // more head elements (meta itemprop=...)
    QList<QByteArray> setCookies = {"YSC=abc; path=/; secure", "VISITOR_INFO1_LIVE=xyz; path=/; HttpOnly"};

    // ---- the player endpoint: the answer for a client name; "*" for any other ----
    QMap<QString, QByteArray> playerAnswers;
    // Client names whose player requests are never answered.
    QStringList silentPlayers;

    // ---- "/sw.js_data": the visitor id sits at [0][2][0][0][13] ----
    QByteArray swJsData = R"()]}'[["a","b",[[[null,null,null,null,null,null,null,null,null,null,null,null,null,"CgtJT1M"]]]]])";

    // ---- media and manifests: the answer for a path (HEAD and GET); any other media path gives
    // 200 with 1000 bytes ----
    QMap<QString, Response> paths;
};

class FakeYoutubeSite : public FakeYoutubeSiteState {
public:
    TestHttpServer server;

    void reset() {
        static_cast<FakeYoutubeSiteState &>(*this) = FakeYoutubeSiteState{};
        server.clearRequests();
    }

    FakeYoutubeSite() {
        server.route("/watch", [this](const Request &) {
            Response r = Response::text(200, watchHtml(), "text/html; charset=utf-8");
            for (const QByteArray &c : setCookies) r.header("Set-Cookie", c);
            return r;
        });
        server.route("/youtubei/v1/player", [this](const Request &req) {
            const auto body = nlohmann::json::parse(req.body.toStdString(), nullptr, false);
            QString name;
            if (body.is_object() && body.contains("context")) name = QString::fromStdString(body["context"]["client"].value("clientName", ""));
            if (silentPlayers.contains(name)) {
                Response r;
                r.never = true;
                return r;
            }
            const QByteArray answer = playerAnswers.value(name, playerAnswers.value(QStringLiteral("*"), "{}"));
            return Response::text(200, answer, "application/json");
        });
        server.route("/sw.js_data", [this](const Request &) { return Response::text(200, swJsData, "application/json"); });
        server.routePrefix("/", [this](const Request &req) {
            if (paths.contains(req.path)) return paths.value(req.path);
            return Response::text(200, QByteArray(1000, 'm'), "video/mp4");
        });
    }

    QString origin() const { return server.origin(); }
    QString url(const QString &path) const { return server.url(path); }

    QByteArray watchHtml() const {
        QString cfg = QStringLiteral(R"({"INNERTUBE_CONTEXT": {"client": {"visitorData": ")") + pageVisitorData + QStringLiteral(R"("}}})");
        if (sts) cfg = QStringLiteral(R"({"STS": %1, "INNERTUBE_CONTEXT": {"client": {"visitorData": "%2"}}})").arg(*sts).arg(pageVisitorData);
        QString out = QStringLiteral("<!DOCTYPE html><html><head><title>A video</title>");
        if (ogUrl) out += QStringLiteral(R"(<meta property="og:url" content="https://www.youtube.com/watch?v=dQw4w9WgXcQ">)");
        out += extraHead + QStringLiteral("</head><body>");
        if (player) out += QStringLiteral(R"(<div id="player"></div>)");
        out += QStringLiteral("<script>ytcfg.set(") + cfg + QStringLiteral(");</script>");
        if (!embeddedPlayerResponse.isEmpty())
            out += QStringLiteral("<script>var ytInitialPlayerResponse = ") + embeddedPlayerResponse + QStringLiteral(";var meta = {};</script>");
        if (!initialData.isEmpty()) out += QStringLiteral("<script>var ytInitialData = ") + initialData + QStringLiteral(";</script>");
        out += QStringLiteral("</body></html>");
        return out.toUtf8();
    }

    // Requests that went to a path (query ignored).
    int count(const QString &path) const { return int(server.requestsFor(path).size()); }
    int count(const QString &path, const QByteArray &method) const {
        int n = 0;
        for (const Request &r : server.requestsFor(path)) n += r.method == method;
        return n;
    }
};

} // namespace zorbel::test
