/*
 * Describes a video with its formats and deliverable heights (fetchInfo), and turns a chosen
 * format id into stream URLs (getBestStreamUrls). Both rely on _getManifestWithRetry, which asks
 * the player API as one client combination after another until a manifest will do. _select and its
 * helpers pick streams from a manifest, and _probe requests a stream's last bytes to see whether
 * it is served to its end. Ids written by _formats are read back by _select, so the two must
 * change together. The client, its cookie and the last good combination are kept between calls.
 */
#include "services/youtube_service.h"

#include <QDebug>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>

#include <algorithm>
#include <cmath>

#include "core/async.h"
#include "core/format.h"
#include "core/http_client.h"
#include "core/preferences.h"
#include "l10n/strings.h"
#include "core/app_error.h"
#include "services/cookie_store.h"
#include "youtube_client/exceptions/video_requires_purchase_exception.h"
#include "youtube_client/exceptions/video_unplayable_exception.h"
#include "youtube_client/videos/video_id.h"
#include "youtube_client/youtube_client_settings.h"

namespace zorbel {

namespace {

using MuxedPtr = std::shared_ptr<const MuxedStreamInfo>;
using VideoPtr = std::shared_ptr<const VideoOnlyStreamInfo>;
using AudioPtr = std::shared_ptr<const AudioOnlyStreamInfo>;

int heightOf(const VideoStreamInfo &s) { return s.videoResolution().height(); }

// Sorts its own copy. The sort is stable, so streams of equal height keep the manifest's order and
// front() is the first of them.
template <typename P>
std::vector<P> tallestFirst(std::vector<P> list) {
    std::stable_sort(list.begin(), list.end(), [](const P &a, const P &b) { return heightOf(*a) > heightOf(*b); });
    return list;
}

std::vector<AudioPtr> byBitrate(std::vector<AudioPtr> list) {
    std::stable_sort(list.begin(), list.end(),
                     [](const AudioPtr &a, const AudioPtr &b) { return a->bitrate().bitsPerSecond() > b->bitrate().bitsPerSecond(); });
    return list;
}

// audioUrl stays unset for a muxed file; _deliverableHeights tells a joined pair from a single
// file by that field.
BestStreamUrls muxedResult(const MuxedStreamInfo &m) {
    BestStreamUrls r;
    r.ext = m.container().name();
    r.filesize = m.size().totalBytes();
    r.height = heightOf(m);
    r.videoUrl = m.url().toString(QUrl::FullyEncoded);
    return r;
}

QString audioExt(const QString &container) {
    if (container == QLatin1String("mp4")) return QStringLiteral("m4a");
    if (container == QLatin1String("webm")) return QStringLiteral("weba");
    return container;
}

QString urlText(const QUrl &url) { return url.toString(QUrl::FullyEncoded); }

// A stream the download can fetch: its URL names an http(s) host.
bool hasUrl(const StreamInfo &s) {
    const QUrl &url = s.url();
    return (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http")) && !url.host().isEmpty();
}

// Keeps the order of the list, so later choices of "the first of equals" still follow the
// manifest.
template <typename P>
std::vector<P> withUrls(const std::vector<P> &list) {
    std::vector<P> out;
    for (const P &s : list)
        if (hasUrl(*s)) out.push_back(s);
    return out;
}

bool isDefaultTrack(const AudioOnlyStreamInfo &s) { return s.audioTrack() && s.audioTrack()->audioIsDefault(); }

// The audio a download takes unless the user chose a track: when the player answer marks a default
// track (the original), the streams of other tracks (dubs, audio description) are passed over; a
// stream without a track is the video's one audio.
std::vector<AudioPtr> ofDefaultTrack(const std::vector<AudioPtr> &list) {
    // With no marked track the list goes back whole. If each stream had an unmarked track, the
    // filter below would leave nothing.
    if (std::none_of(list.begin(), list.end(), [](const AudioPtr &s) { return isDefaultTrack(*s); })) return list;
    std::vector<AudioPtr> out;
    for (const AudioPtr &s : list)
        if (!s->audioTrack() || s->audioTrack()->audioIsDefault()) out.push_back(s);
    return out;
}

// The highest bit rate of the list, the first on equal ones; none for an empty list.
AudioPtr highestBitrate(const std::vector<AudioPtr> &list) {
    AudioPtr best;
    for (const auto &s : list)
        if (!best || s->bitrate().bitsPerSecond() > best->bitrate().bitsPerSecond()) best = s;
    return best;
}

// Gives 0 when no muxed stream has a usable URL, which sorts such a manifest last in
// _getManifestWithRetry.
int tallestMuxed(const StreamManifest &manifest) {
    int tallest = 0;
    for (const auto &s : withUrls(manifest.muxed())) tallest = std::max(tallest, heightOf(*s));
    return tallest;
}

Json clientObject(std::initializer_list<std::pair<const char *, Json>> members) {
    Json client = Json::object();
    for (const auto &m : members) client[m.first] = m.second;
    return client;
}

Json wrap(Json client) {
    Json payload = Json::object();
    payload["context"] = Json::object();
    payload["context"]["client"] = std::move(client);
    return payload;
}

QString playerUrl() { return YoutubeClientSettings::mainSiteOrigin() + QStringLiteral("/youtubei/v1/player?prettyPrint=false"); }

} // namespace

// ---------------------------------------------------------------------------------------------
// The cookie client

HttpHeaderList _CookieHttpClient::defaultHeaders() const {
    // Replaces the value where the base list has a cookie entry, in any letter case. A list
    // without one comes back unchanged; no entry is added.
    HttpHeaderList headers = baseDefaultHeaders();
    for (auto &h : headers)
        if (h.first.compare("cookie", Qt::CaseInsensitive) == 0) h.second = _cookie.toUtf8();
    return headers;
}

HttpHeaderList _CookieHttpClient::defaultHeadersFor(const QUrl &url) const {
    // The stored cookie is put in for the site's own hosts; a host elsewhere gets the base
    // headers.
    return YouTubeService::isYouTubeOwnHost(url.host()) ? defaultHeaders() : baseDefaultHeaders();
}

// ---------------------------------------------------------------------------------------------
// The service

YouTubeService &YouTubeService::instance() {
    static YouTubeService service(CookieStore::instance());
    return service;
}

QString YouTubeService::mainSiteOrigin() { return YoutubeClientSettings::mainSiteOrigin(); }

bool YouTubeService::isYouTubeUrl(const QString &url) {
    const QUrl parsed(url.trimmed(), QUrl::StrictMode);
    if (!parsed.isValid()) return false;
    QString host = parsed.host().toLower();
    const qsizetype www = host.indexOf(QLatin1String("www."));
    if (www >= 0) host.remove(www, 4);
    const QString main = YoutubeClientSettings::mainDomain();
    return host == main || host == YoutubeClientSettings::shortDomain() || host == QStringLiteral("m.") + main ||
           host == QStringLiteral("music.") + main;
}

// Both hosts go through CookieStore::rootDomain before they are compared. An empty host, as a
// relative URL has, is refused first.
bool YouTubeService::isYouTubeOwnHost(const QString &host) {
    if (host.isEmpty()) return false;
    return CookieStore::rootDomain(host) == CookieStore::rootDomain(QUrl(mainSiteOrigin()).host());
}

// An empty cookie counts as none, so _build then makes a client without the cookie layer.
std::optional<QString> YouTubeService::storedCookie() const {
    auto cookie = _cookies.forUrl(mainSiteOrigin());
    if (!cookie || cookie->isEmpty()) return std::nullopt;
    return cookie;
}

std::optional<QString> YouTubeService::cookieForUrl(const QString &url) const {
    if (!isYouTubeOwnHost(QUrl(url).host())) return std::nullopt;
    return storedCookie();
}

// Makes a new client with the cookie as it is now. The cookie is handed over at construction,
// which is why _yt builds again after a change.
std::shared_ptr<YoutubeKavrel> YouTubeService::_build() const {
    if (const auto cookie = storedCookie()) return std::make_shared<YoutubeKavrel>(std::make_shared<_CookieHttpClient>(*cookie));
    return std::make_shared<YoutubeKavrel>();
}

// Reuses one client while the stored cookie stays the same. Optionals are compared, so going from
// no cookie to one, or back, also closes the old client and builds another.
std::shared_ptr<YoutubeKavrel> YouTubeService::_yt() {
    const auto cookie = storedCookie();
    if (_cached && cookie == _cachedCookie) return _cached;
    if (_cached) _cached->close();
    _cached = _build();
    _cachedCookie = cookie;
    return _cached;
}

// The next _yt call builds a client again. _remembered is kept, so the preferred combination
// outlives a dispose.
void YouTubeService::dispose() {
    if (_cached) _cached->close();
    _cached.reset();
    _cachedCookie.reset();
}

void YouTubeService::_resetForTests() {
    dispose();
    _remembered.reset();
}

// Builds the player request body for a context name. An unknown name gives an empty object, not an
// error, so names here and in _clientCombos must match exactly.
Json YouTubeService::_payload(const QString &context) {
    const Json android = clientObject({{"clientName", "ANDROID"},
                                       {"clientVersion", "20.10.38"},
                                       {"androidSdkVersion", 30},
                                       {"userAgent", "com.google.android.youtube/20.10.38 (Linux; U; Android 11) gzip"},
                                       {"hl", "en"},
                                       {"timeZone", "UTC"},
                                       {"utcOffsetMinutes", 0},
                                       {"osName", "Android"},
                                       {"osVersion", "11"}});
    if (context == QLatin1String("ANDROID_SDK")) return wrap(android);
    if (context == QLatin1String("ANDROID")) {
        // Works on a copy, as android is const. An edit to that object changes both the
        // ANDROID_SDK and the ANDROID body.
        Json client = android;
        client.erase("androidSdkVersion");
        return wrap(std::move(client));
    }
    if (context == QLatin1String("ANDROID_VR"))
        return wrap(clientObject({{"clientName", "ANDROID_VR"},
                                  {"clientVersion", "1.56.21"},
                                  {"deviceModel", "Quest 3"},
                                  {"osVersion", "12"},
                                  {"osName", "Android"},
                                  {"androidSdkVersion", "32"},
                                  {"hl", "en"},
                                  {"timeZone", "UTC"},
                                  {"utcOffsetMinutes", 0}}));
    if (context == QLatin1String("WEB"))
        return wrap(clientObject({{"clientName", "WEB"},
                                  {"clientVersion", "2.20250312.04.00"},
                                  {"userAgent", "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
                                                "Version/15.5 Safari/605.1.15,gzip(gfe)"},
                                  {"hl", "en"},
                                  {"timeZone", "UTC"},
                                  {"utcOffsetMinutes", 0}}));
    if (context == QLatin1String("TVHTML5")) {
        Json payload = wrap(clientObject({{"deviceMake", ""},
                                          {"deviceModel", ""},
                                          {"userAgent", "Mozilla/5.0 (ChromiumStylePlatform) Cobalt/Version,gzip(gfe)"},
                                          {"clientName", "TVHTML5"},
                                          {"clientVersion", "7.20251105.10.00"},
                                          {"hl", "en"},
                                          {"timeZone", "UTC"},
                                          {"gl", "US"},
                                          {"utcOffsetMinutes", 0},
                                          {"originalUrl", (mainSiteOrigin() + QStringLiteral("/tv")).toStdString()},
                                          {"theme", "CLASSIC"},
                                          {"platform", "DESKTOP"},
                                          {"clientFormFactor", "UNKNOWN_FORM_FACTOR"},
                                          {"webpSupport", false},
                                          {"configInfo", Json::object()},
                                          {"tvAppInfo", Json::object({{"appQuality", "TV_APP_QUALITY_FULL_ANIMATION"}})},
                                          {"acceptHeader", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"}}));
        // user and request go beside client inside the context that wrap has made; the two check
        // flags go at the top of the body.
        payload["context"]["user"] = Json::object({{"lockedSafetyMode", false}});
        payload["context"]["request"] = Json::object({{"useSsl", true}});
        payload["contentCheckOk"] = true;
        payload["racyCheckOk"] = true;
        return payload;
    }
    if (context == QLatin1String("ANDROID_MUSIC"))
        return wrap(clientObject({{"clientName", "ANDROID_MUSIC"},
                                  {"clientVersion", "2.16.032"},
                                  {"androidSdkVersion", 31},
                                  {"userAgent", "com.google.android.youtube/19.29.1  (Linux; U; Android 11) gzip"},
                                  {"hl", "en"},
                                  {"timeZone", "UTC"},
                                  {"utcOffsetMinutes", 0}}));
    return Json::object();
}

// A position in this list is what _rememberCombo stores in the preferences, so moving or inserting
// an entry makes a stored number mean another combination. The number of entries must equal n in
// _loadPreferredCombo.
QList<YoutubeApiClients> YouTubeService::_clientCombos() {
    auto make = [](const char *name) { return std::make_shared<YoutubeApiClient>(_payload(QString::fromLatin1(name)), playerUrl()); };
    const auto androidSdk = make("ANDROID_SDK");
    const auto vr = make("ANDROID_VR");
    const auto web = make("WEB");
    // Built without make, which has no way to pass extra headers.
    const auto tv = std::make_shared<YoutubeApiClient>(
        _payload(QStringLiteral("TVHTML5")), playerUrl(),
        YoutubeApiClient::Headers{{QStringLiteral("Sec-Fetch-Mode"), QStringLiteral("navigate")},
                                  {QStringLiteral("Content-Type"), QStringLiteral("application/json")},
                                  {QStringLiteral("Origin"), mainSiteOrigin()}});
    const auto android = make("ANDROID");
    // Asks the music site's origin with its API key in the query, where make uses playerUrl().
    const auto music = std::make_shared<YoutubeApiClient>(_payload(QStringLiteral("ANDROID_MUSIC")),
                                                          YoutubeClientSettings::musicSiteOrigin() + QStringLiteral("/youtubei/v1/player?key=") +
                                                              YoutubeClientSettings::musicApiKey() + QStringLiteral("&prettyPrint=false"));
    const auto ios = YoutubeApiClient::ios();
    // An inner list is one combination, handed to getManifest together. Client objects are shared:
    // androidSdk stands in 0 and 1, vr in 2 and 3, ios in 1 and 3.
    return {{androidSdk}, {androidSdk, ios}, {vr}, {ios, vr}, {web}, {tv}, {android}, {music}};
}

// Reads the preference on the first call and works from _remembered afterwards. A failed read
// counts as 0, the first combination.
QCoro::Task<int> YouTubeService::_loadPreferredCombo() {
    if (!_remembered) {
        try {
            _remembered = Preferences::instance()->getInt(QLatin1String(kComboPrefsKey)).value_or(0);
        } catch (...) {
            _remembered = 0;
        }
    }
    // The stored number may not fit the list, so it is clamped: 12 gives 7 and -3 gives 0. A
    // negative start would make a negative index in the sweep's (start + i) % n.
    const int n = 8;
    co_return int(std::clamp<qint64>(*_remembered, 0, n - 1));
}

// Memory is set before the preferences, so after a failed write the choice still holds until the
// program ends. An unchanged index skips the write and the flush.
void YouTubeService::_rememberCombo(int index) {
    if (_remembered && *_remembered == index) return;
    _remembered = index;
    try {
        auto prefs = Preferences::instance();
        prefs->setInt(QLatin1String(kComboPrefsKey), index);
        prefs->flush();
    } catch (...) {
    }
}

// Starts at the combination that worked last and wraps round: with start 6 of 8 the order is 6, 7,
// 0, 1 and so on to 5. A manifest wins at once when it has a usable video-only stream and accept,
// if given, agrees. An exception or a refusal leads to the next combination.
QCoro::Task<StreamManifest> YouTubeService::_getManifestWithRetry(std::shared_ptr<YoutubeKavrel> yt, QString video, Accept accept) {
    auto loading = _loadPreferredCombo();
    const int start = co_await std::move(loading);
    const QList<YoutubeApiClients> combos = _clientCombos();
    const int n = int(combos.size());
    bool rejected = false;
    std::exception_ptr last;
    // Answers without a video-only stream, in the order they came: set aside while another
    // combination may give the adaptive streams.
    std::vector<StreamManifest> muxedOnly;
    for (int i = 0; i < n; ++i) {
        const int k = (start + i) % n;
        try {
            auto asking = yt->videos().streamsClient()->getManifest(video, combos.at(k));
            // The limit covers one attempt, not the sweep, so a client that hangs does not use up
            // the time of the others.
            auto limited = withTimeout(std::move(asking), attemptLimit, QStringLiteral("YouTube manifest"));
            StreamManifest manifest = co_await std::move(limited);
            if (!_hasAdaptiveVideo(manifest)) {
                muxedOnly.push_back(std::move(manifest));
                continue;
            }
            if (accept) {
                auto testing = accept(manifest);
                const bool ok = co_await std::move(testing);
                if (!ok) {
                    // Kept apart from exceptions: a manifest came but its streams failed the test,
                    // which decides the error thrown at the end.
                    rejected = true;
                    continue;
                }
            }
            // Stored only once accept has agreed, so a combination whose streams are cut short
            // does not become the next starting point.
            _rememberCombo(k);
            co_return manifest;
        } catch (...) {
            last = std::current_exception();
        }
    }
    // No combination gave adaptive streams: the answer with the tallest muxed stream (the first of
    // equal ones), then the others. Such an answer is not remembered: the next video would start
    // at a combination known to answer in part.
    std::stable_sort(muxedOnly.begin(), muxedOnly.end(),
                     [](const StreamManifest &a, const StreamManifest &b) { return tallestMuxed(a) > tallestMuxed(b); });
    // Without accept the first answer is returned at once. With it the answers are tested in turn,
    // and a test that throws leads on to the next, as a refusal does.
    for (const StreamManifest &manifest : muxedOnly) {
        if (!accept) co_return StreamManifest(manifest);
        try {
            auto testing = accept(manifest);
            const bool ok = co_await std::move(testing);
            if (ok) co_return StreamManifest(manifest);
            rejected = true;
        } catch (...) {
            last = std::current_exception();
        }
    }
    // A refusal outranks an exception: once a manifest has been turned down, the caller gets
    // errQualityTruncated rather than, say, the timeout of another combination.
    if (rejected) throw AppError(S::errQualityTruncated());
    if (last) std::rethrow_exception(last);
    throw AppError(S::errQualityTruncated());
}

// Runs the sweep beside fetchInfo and passes its result or exception on through the promise, so a
// failure surfaces where the promise is awaited. The coroutine holds its own yt and id, so they
// stay valid even if fetchInfo has already left on a details error.
QCoro::Task<void> YouTubeService::_runSweep(YouTubeService *service, std::shared_ptr<YoutubeKavrel> yt, QString id,
                                            Promise<StreamManifest> outcome) {
    try {
        auto sweep = service->_getManifestWithRetry(yt, id);
        StreamManifest manifest = co_await std::move(sweep);
        outcome.resolve(std::move(manifest));
    } catch (...) {
        outcome.reject(std::current_exception());
    }
}

// Streams without a usable URL do not count, so a manifest that lists video-only streams but no
// address for them is set aside with the muxed-only ones.
bool YouTubeService::_hasAdaptiveVideo(const StreamManifest &manifest) {
    const auto &videos = manifest.videoOnly();
    return std::any_of(videos.begin(), videos.end(), [](const VideoPtr &v) { return hasUrl(*v); });
}

// ---------------------------------------------------------------------------------------------
// Stream choice

const QHash<int, int> &YouTubeService::itagHeights() {
    // Built once, on the first call. _select turns to it when the manifest lacks the requested
    // itag: 22 then means height 720, and the choice goes on by height.
    static const QHash<int, int> table = [] {
        QHash<int, int> t;
        auto row = [&t](int height, std::initializer_list<int> itags) {
            for (int itag : itags) t.insert(itag, height);
        };
        row(144, {17, 160, 278, 330, 394});
        row(240, {133, 242, 331, 395});
        row(360, {18, 43, 134, 243, 332, 396});
        row(480, {59, 78, 135, 212, 244, 245, 246, 333, 397});
        row(720, {22, 136, 247, 298, 302, 334, 398});
        row(1080, {37, 137, 248, 299, 303, 335, 399});
        row(1440, {264, 271, 308, 336, 400});
        row(2160, {138, 266, 272, 313, 315, 337, 401});
        row(4320, {402, 571});
        return t;
    }();
    return table;
}

// "4k" is tested first because it has too few digits for the pattern. Otherwise the first three or
// four digits in a row count: "1080p60" gives 1080, and a label without such digits also gives
// 1080, the default.
int YouTubeService::targetHeight(const QString &label) {
    if (label.toLower().contains(QLatin1String("4k"))) return 2160;
    static const QRegularExpression digits(QStringLiteral("(\\d{3,4})"));
    const auto m = digits.match(label);
    if (m.hasMatch()) return m.captured(1).toInt();
    return 1080;
}

std::optional<BestStreamUrls> YouTubeService::_wholeMuxed(const StreamManifest &manifest) {
    const auto sorted = tallestFirst(withUrls(manifest.muxed()));
    if (sorted.empty()) return std::nullopt;
    return muxedResult(*sorted.front());
}

// Chooses by height, then codec, then bit rate: the tallest MP4 up to target, among those avc1 if
// there is one, then the highest bit rate. Height comes first, so with target 2160 an av01 stream
// of 2160 beats an avc1 stream of 1080. Null when no MP4 stream is low enough.
VideoPtr YouTubeService::_muxVideo(const StreamManifest &manifest, int target) {
    std::vector<VideoPtr> c;
    for (const auto &v : withUrls(manifest.videoOnly()))
        if (v->container().name() == QLatin1String("mp4") && heightOf(*v) <= target) c.push_back(v);
    if (c.empty()) return nullptr;
    int m = 0;
    for (const auto &v : c) m = std::max(m, heightOf(*v));
    std::vector<VideoPtr> d, e;
    for (const auto &v : c)
        if (heightOf(*v) == m) d.push_back(v);
    for (const auto &v : d)
        if (v->videoCodec().startsWith(QLatin1String("avc1"))) e.push_back(v);
    const auto &from = e.empty() ? d : e;
    VideoPtr best;
    for (const auto &v : from)
        if (!best || v->bitrate().bitsPerSecond() > best->bitrate().bitsPerSecond()) best = v;
    return best;
}

AudioPtr YouTubeService::_muxAudio(const StreamManifest &manifest) {
    static const QSet<int> passedOver{256, 258, 325, 327, 328, 380};
    std::vector<AudioPtr> a, b;
    // A dub or a description is never joined while the original exists, even in another container:
    // the tallest muxed stream, with the original sound, is the better fall-back.
    for (const auto &s : ofDefaultTrack(withUrls(manifest.audioOnly())))
        if (s->container().name() == QLatin1String("mp4") && s->audioCodec().startsWith(QLatin1String("mp4a"))) a.push_back(s);
    if (a.empty()) return nullptr;
    // The limit is 200 times 1024 bits per second: 130000 is about 127 and passes, 258000 is about
    // 252 and does not. When no stream passes, the choice is made from the whole of a, so this
    // step alone cannot leave the video without sound.
    for (const auto &s : a)
        if (!passedOver.contains(s->tag()) && double(s->bitrate().bitsPerSecond()) / 1024.0 <= 200.0) b.push_back(s);
    return highestBitrate(b.empty() ? a : b);
}

std::optional<BestStreamUrls> YouTubeService::_pairWithAudio(const StreamManifest &manifest, const VideoPtr &v) {
    const AudioPtr a = _muxAudio(manifest);
    // With no MP4 audio to join there is no pair, and _selectForHeight goes on to the muxed
    // streams.
    if (!a) return std::nullopt;
    BestStreamUrls r;
    r.audioFilesize = a->size().totalBytes();
    r.audioUrl = urlText(a->url());
    // Both parts are MP4 by the filters in _muxVideo and _muxAudio. filesize is that of the video
    // part alone: it must match videoUrl, whose end _servesToEnd probes with it.
    r.ext = QStringLiteral("mp4");
    r.filesize = v->size().totalBytes();
    r.height = heightOf(*v);
    r.videoUrl = urlText(v->url());
    return r;
}

// Gives "140_audio", or "140_audio_en.4" when the stream has a track with id en.4. audioForm in
// _select takes this shape apart again.
QString YouTubeService::_audioFormatId(const AudioOnlyStreamInfo &stream) {
    QString id = QString::number(stream.tag()) + QStringLiteral("_audio");
    if (stream.audioTrack()) id += QLatin1Char('_') + stream.audioTrack()->id();
    return id;
}

// An audio choice comes back as one stream in videoUrl. For video, digits alone or with "_video"
// are an itag and other text is a label for targetHeight, so a height needs more than its digits,
// like the p in "720p".
std::optional<BestStreamUrls> YouTubeService::_select(const StreamManifest &manifest, const QString &formatId, bool audioOnly) {
    if (audioOnly) {
        // An audio row of the preview names its itag and track: that stream when the manifest has
        // it, else the best of that track; any other id takes the default track.
        const std::vector<AudioPtr> all = withUrls(manifest.audioOnly());
        std::vector<AudioPtr> pool;
        std::optional<int> itag;
        // "140_audio_en.4" gives itag 140 and track en.4. "audio_only", the row from
        // _onlyDeliverable, does not match and so takes the default track. \z is stricter than $,
        // which would also match before a final line break.
        static const QRegularExpression audioForm(QStringLiteral("^(\\d+)_audio(?:_(.+))?\\z"));
        if (const auto m = audioForm.match(formatId); m.hasMatch()) {
            bool ok = false;
            const int tag = m.captured(1).toInt(&ok);
            if (ok) itag = tag;
            if (m.hasCaptured(2))
                for (const auto &s : all)
                    if (s->audioTrack() && s->audioTrack()->id() == m.captured(2)) pool.push_back(s);
        }
        // Reached both for an id without a track and for a track that this manifest lacks.
        if (pool.empty()) pool = ofDefaultTrack(all);
        AudioPtr pick;
        // The itag is looked up inside the pool, so when several tracks share an itag the stream
        // of another track is not taken.
        if (itag)
            for (const auto &s : pool)
                if (s->tag() == *itag) {
                    pick = s;
                    break;
                }
        // Without the exact itag, the MP4 stream with the highest bit rate is taken, and failing
        // that the highest bit rate in another container.
        const auto sorted = byBitrate(pool);
        for (const auto &s : sorted)
            if (!pick && s->container().name() == QLatin1String("mp4")) pick = s;
        if (!pick && !sorted.empty()) pick = sorted.front();
        if (!pick) return std::nullopt;
        BestStreamUrls r;
        r.ext = audioExt(pick->container().name());
        r.filesize = pick->size().totalBytes();
        r.videoUrl = urlText(pick->url());
        return r;
    }

    static const QRegularExpression itagForm(QStringLiteral("^(\\d+)(_video)?\\z"));
    const auto m = itagForm.match(formatId);
    if (!m.hasMatch()) return _selectForHeight(manifest, targetHeight(formatId));
    bool ok = false;
    const int itag = m.captured(1).toInt(&ok);
    if (!ok) return _selectForHeight(manifest, 1080);
    for (const auto &s : withUrls(manifest.muxed()))
        if (s->tag() == itag) return muxedResult(*s);
    // A video-only itag selects a height, not that very stream: "248_video" at height 1080 may
    // come back as an MP4 stream of 1080 joined with audio.
    for (const auto &v : withUrls(manifest.videoOnly()))
        if (v->tag() == itag) return _selectForHeight(manifest, heightOf(*v));
    return _selectForHeight(manifest, itagHeights().value(itag, 1080));
}

// Up to 360 a muxed file that is low enough wins, as it needs no joining. Otherwise an MP4 pair is
// tried, then the tallest muxed file up to t, then the tallest one there is. The result can differ
// from t: for 240, a muxed file of 144 wins over a video-only stream of 240, so callers that need
// the exact height compare it.
std::optional<BestStreamUrls> YouTubeService::_selectForHeight(const StreamManifest &manifest, int t) {
    const auto sorted = tallestFirst(withUrls(manifest.muxed()));
    if (t <= 360) {
        for (const auto &s : sorted)
            if (heightOf(*s) <= t) return muxedResult(*s);
    }
    if (const VideoPtr v = _muxVideo(manifest, t))
        if (auto paired = _pairWithAudio(manifest, v)) return paired;
    for (const auto &s : sorted)
        if (heightOf(*s) <= t) return muxedResult(*s);
    // Reached when no pair was found and each muxed file is taller than t, such as a lone 360 file
    // for t = 144: a larger picture is given rather than none.
    if (!sorted.empty()) return muxedResult(*sorted.front());
    return std::nullopt;
}

// Asks for at most the last 65536 bytes: for size 1000000 the range is 934464-999999, and a
// smaller stream is asked for from 0. Status 206 means whole, another status means cut, and a
// failure before the response arrives leaves none. A size below 1 gives no range to ask for and
// counts as whole.
QCoro::Task<ProbeAnswer> YouTubeService::_probe(QString url, qint64 size) {
    if (size < 1) co_return ProbeAnswer::whole;
    const qint64 start = size < 65536 ? 0 : size - 65536;
    auto client = std::make_shared<HttpClient>();
    HttpRequest request;
    request.method = "GET";
    request.url = QUrl(url);
    request.setHeader("Range", "bytes=" + QByteArray::number(start) + '-' + QByteArray::number(size - 1));
    // The range is counted in bytes of the stream as stored, so the server is asked not to
    // compress it.
    request.setHeader("Accept-Encoding", "identity");
    ProbeAnswer answer = ProbeAnswer::none;
    try {
        auto sending = client->send(request);
        auto limited = withTimeout(std::move(sending), probeLimit, QStringLiteral("stream probe"));
        HttpResponse response = co_await std::move(limited);
        // Set before the body is read, so an error while draining still leaves the answer at
        // whole.
        answer = response.status == 206 ? ProbeAnswer::whole : ProbeAnswer::cut;
        // Decided at the head: only a 206 body (at most 64 KiB) is read; any other is dropped
        // unread, so a server that ignores the range never sends the whole stream here.
        if (answer == ProbeAnswer::whole) {
            auto draining = response.body->drain();
            co_await std::move(draining);
        } else {
            response.body->cancel();
        }
    } catch (...) {
    }
    client->close();
    co_return answer;
}

// A probe that got no answer counts as serving: a passing network error does not turn a stream
// down, an answer other than 206 does.
QCoro::Task<bool> YouTubeService::_servesToEnd(QString url, qint64 size) {
    auto probing = _probe(std::move(url), size);
    const ProbeAnswer answer = co_await std::move(probing);
    co_return answer != ProbeAnswer::cut;
}

// Tests the stream that _select would hand to the download and, if it is cut, the tallest muxed
// file. The winner is written to picked; on false, picked is left as it was and the sweep moves
// on. A missing file size is passed as 0, which _probe takes as whole without a request.
QCoro::Task<bool> YouTubeService::_acceptChoice(StreamManifest manifest, QString formatId, bool audioOnly,
                                                std::shared_ptr<std::optional<BestStreamUrls>> picked) {
    const auto choice = _select(manifest, formatId, audioOnly);
    if (!choice) co_return false;
    auto probing = _servesToEnd(choice->videoUrl, choice->filesize.value_or(0));
    const bool serves = co_await std::move(probing);
    if (serves) {
        *picked = *choice;
        co_return true;
    }
    const auto whole = _wholeMuxed(manifest);
    // The same URL has just failed its probe, so it is not probed again.
    if (!whole || whole->videoUrl == choice->videoUrl) co_return false;
    auto probingWhole = _servesToEnd(whole->videoUrl, whole->filesize.value_or(0));
    const bool wholeServes = co_await std::move(probingWhole);
    if (!wholeServes) co_return false;
    // An audio request met by a muxed file: extractAudio marks that the sound has to be taken out,
    // and ext names the result, while filesize is that of the whole muxed file.
    if (audioOnly) {
        BestStreamUrls r;
        r.ext = QStringLiteral("m4a");
        r.extractAudio = true;
        r.filesize = whole->filesize;
        r.videoUrl = whole->videoUrl;
        *picked = r;
    } else {
        *picked = *whole;
    }
    co_return true;
}

QCoro::Task<BestStreamUrls> YouTubeService::getBestStreamUrls(QString formatId, bool audioOnly, QString videoId) {
    // A client of its own, not the one from _yt, so closing it below cannot end a client that
    // fetchInfo is using.
    auto yt = _build();
    auto picked = std::make_shared<std::optional<BestStreamUrls>>();
    // The test of each manifest: a choice that serves to its end, else the tallest muxed stream.
    Accept accept = [picked, formatId, audioOnly](const StreamManifest &manifest) -> QCoro::Task<bool> {
        // The lambda is not a coroutine itself. _acceptChoice takes its arguments by value, so the
        // running task does not depend on the lambda's captures or on the manifest reference.
        return _acceptChoice(manifest, formatId, audioOnly, picked);
    };
    std::exception_ptr failure;
    try {
        auto sweep = _getManifestWithRetry(yt, videoId, accept);
        co_await std::move(sweep);
    } catch (...) {
        failure = std::current_exception();
    }
    // The client is closed before the failure is thrown on, so it is closed on both ways out.
    yt->close();
    if (failure) std::rethrow_exception(failure);
    // The sweep returns normally only after accept has said yes, and accept fills picked before it
    // does, so the optional holds a value here.
    co_return BestStreamUrls(**picked);
}

// ---------------------------------------------------------------------------------------------
// Video information

QList<VideoFormat> YouTubeService::_formats(const StreamManifest &manifest) {
    // The shape of formatId tells _select which kind of stream is meant: "18" for muxed,
    // "137_video" for video-only, and the form of _audioFormatId for audio.
    QList<VideoFormat> out;
    auto base = [](const StreamInfo &s) {
        VideoFormat f;
        f.filesize = s.size().totalBytes();
        f.tbr = double(s.bitrate().bitsPerSecond()) / 1024.0;
        f.url = urlText(s.url());
        return f;
    };
    for (const auto &s : manifest.muxed()) {
        VideoFormat f = base(*s);
        f.formatId = QString::number(s->tag());
        f.ext = s->container().name();
        f.height = heightOf(*s);
        f.width = s->videoResolution().width();
        f.vcodec = s->videoCodec();
        f.acodec = s->audioCodec();
        f.fps = double(s->framerate().framesPerSecond());
        out.append(f);
    }
    for (const auto &s : manifest.videoOnly()) {
        VideoFormat f = base(*s);
        f.formatId = QString::number(s->tag()) + QStringLiteral("_video");
        f.ext = s->container().name();
        f.height = heightOf(*s);
        f.width = s->videoResolution().width();
        f.vcodec = s->videoCodec();
        f.acodec = QStringLiteral("none");
        f.fps = double(s->framerate().framesPerSecond());
        out.append(f);
    }
    for (const auto &s : manifest.audioOnly()) {
        VideoFormat f = base(*s);
        f.formatId = _audioFormatId(*s);
        f.ext = audioExt(s->container().name());
        f.vcodec = QStringLiteral("none");
        f.acodec = s->audioCodec();
        // tbr is in units of 1024 bits per second and is rounded half up: 130000 bits per second
        // is 126.95 and is shown as 127.
        QString note = S::audioRateFmt().replace(QStringLiteral("{n}"), QString::number(qint64(std::floor(*f.tbr + 0.5))));
        // The tracks of a dubbed or described video are told apart by their names.
        if (s->audioTrack() && !s->audioTrack()->displayName().trimmed().isEmpty())
            note += QStringLiteral(" · ") + s->audioTrack()->displayName().trimmed();
        f.formatNote = note;
        out.append(f);
    }
    // Combined rows come first, then video-only, then audio-only, each group tallest first. Audio
    // rows get no height above and compare as 0, so the stable sort leaves them in manifest order.
    auto kind = [](const VideoFormat &f) { return f.isCombined() ? 0 : f.hasVideo() ? 1 : 2; };
    std::stable_sort(out.begin(), out.end(), [&kind](const VideoFormat &a, const VideoFormat &b) {
        if (kind(a) != kind(b)) return kind(a) < kind(b);
        return a.height.value_or(0) > b.height.value_or(0);
    });
    return out;
}

// Tries _selectForHeight on each height in the manifest. With muxed 360, MP4 video of 720 and 1080
// with MP4 audio, and WebM of 1440, the choice for 1440 comes back as 1080 and is dropped, leaving
// 360, 720 and 1080. If the 1080 stream then proves cut, 360 alone remains.
QCoro::Task<DeliverableHeights> YouTubeService::_deliverableHeights(StreamManifest manifest) {
    auto sorted = [](const QSet<qint64> &set) {
        QList<qint64> list(set.begin(), set.end());
        std::sort(list.begin(), list.end());
        return list;
    };
    QSet<qint64> muxedHeights, candidates;
    for (const auto &s : withUrls(manifest.muxed())) muxedHeights.insert(heightOf(*s));
    candidates = muxedHeights;
    for (const auto &s : withUrls(manifest.videoOnly())) candidates.insert(heightOf(*s));
    // A height counts when the download's choice for it delivers that height: a height that only
    // WebM video has, or one without MP4 audio to join, is not offered.
    QSet<qint64> deliverable;
    std::optional<BestStreamUrls> tallestJoined;
    // The ascending order matters: each joined choice overwrites the one before, so tallestJoined
    // ends as the tallest.
    for (const qint64 h : sorted(candidates)) {
        const auto choice = _selectForHeight(manifest, int(h));
        if (!choice || choice->height != h) continue;
        deliverable.insert(h);
        if (choice->audioUrl) tallestJoined = choice;
    }
    DeliverableHeights out;
    if (!tallestJoined) {
        out.heights = sorted(deliverable);
        co_return out;
    }
    auto probing = _servesToEnd(tallestJoined->videoUrl, tallestJoined->filesize.value_or(0));
    const bool serves = co_await std::move(probing);
    // The tallest joined stream stands for the others, which are not probed. gated tells fetchInfo
    // to cut the format rows down to match.
    if (!serves) {
        out.gated = true;
        out.heights = sorted(muxedHeights);
        co_return out;
    }
    out.heights = sorted(deliverable);
    co_return out;
}

// Keeps the muxed rows, drops the video-only ones and folds the audio rows into one. That row's id
// names no itag, so _select takes the default track, and _acceptChoice can fall back to extracting
// the sound from a muxed file.
QList<VideoFormat> YouTubeService::_onlyDeliverable(const QList<VideoFormat> &formats) {
    QList<VideoFormat> out;
    bool anyAudio = false;
    for (const VideoFormat &f : formats) {
        if (f.isCombined()) out.append(f);
        if (f.isAudioOnly()) anyAudio = true;
    }
    if (anyAudio) {
        VideoFormat a;
        a.formatId = QStringLiteral("audio_only");
        a.ext = QStringLiteral("m4a");
        a.vcodec = QStringLiteral("none");
        a.acodec = QStringLiteral("mp4a.40.2");
        a.formatNote = S::audioOnlyM4A();
        out.append(a);
    }
    return out;
}

QString YouTubeService::_formatViews(qint64 n) { return viewCountText(n, MillionsRounding::halfUp); }

// Rethrows the failure to sort it by type. An AppError passes unchanged, as it already carries its
// message. Types not named here are sorted by their text, and a text that fits no case is appended
// to the general message.
std::exception_ptr YouTubeService::_mapFailure(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const VideoRequiresPurchaseException &) {
        return std::make_exception_ptr(AppError(S::errMembersOnly()));
    } catch (const VideoUnplayableException &e) {
        const QString text = e.toString().toLower();
        if (text.contains(QLatin1String("bot")) || text.contains(QLatin1String("sign in")))
            return std::make_exception_ptr(AppError(S::errLoginRequired()));
        return std::make_exception_ptr(AppError(S::errVideoUnavailable()));
    } catch (const TimeoutError &) {
        return std::make_exception_ptr(AppError(S::errConnectionFailed()));
    } catch (const AppError &) {
        return failure;
    } catch (...) {
        const QString text = failureText(failure);
        // Matches "age" as a whole word, so "page" or "message" in a failure text does not ask the
        // user to log in.
        static const QRegularExpression age(QStringLiteral("\\bage\\b"));
        if (text.contains(QLatin1String("private"))) return std::make_exception_ptr(AppError(S::errPrivateVideo()));
        if (age.match(text).hasMatch()) return std::make_exception_ptr(AppError(S::errLoginRequired()));
        return std::make_exception_ptr(AppError(S::errReadVideoInfo() + QStringLiteral(": ") + text));
    }
}

QCoro::Task<VideoInfo> YouTubeService::fetchInfo(QString url) {
    std::exception_ptr failure;
    VideoInfo info;
    try {
        // A shorts link is rewritten as a watch link before the id is parsed. The lookahead
        // refuses a longer run of id characters instead of cutting it to 11; such a link goes to
        // parseVideoId as it came.
        static const QRegularExpression shorts(QRegularExpression::escape(YoutubeClientSettings::mainDomain()) +
                                               QStringLiteral("/shorts/([A-Za-z0-9_-]{11})(?![A-Za-z0-9_-])"));
        const auto m = shorts.match(url);
        if (m.hasMatch()) url = QStringLiteral("https://www.") + YoutubeClientSettings::mainDomain() + QStringLiteral("/watch?v=") + m.captured(1);
        const auto id = VideoId::parseVideoId(url);
        if (!id) throw AppError(S::errUnsupportedUrl());
        const QString idText = *id;

        auto yt = _yt();
        Promise<StreamManifest> sweep;
        // Started before the details are requested, so the two overlap. The returned task is not
        // kept; the outcome is read from the promise below.
        _runSweep(this, yt, idText, sweep);

        auto details = withTimeout(yt->videos().get(idText), detailsLimit, QStringLiteral("YouTube details"));
        const Video video = co_await std::move(details);
        const StreamManifest manifest = co_await sweep;

        QList<VideoFormat> formats = _formats(manifest);
        auto probing = _deliverableHeights(manifest);
        const DeliverableHeights deliverable = co_await std::move(probing);
        // Keeps the rows in step with deliverable.heights, which holds just the muxed heights when
        // the joined streams are cut.
        if (deliverable.gated) formats = _onlyDeliverable(formats);

        info.id = idText;
        info.title = video.title();
        info.thumbnail = video.thumbnails().maxResUrl();
        info.duration = qint64(video.duration().count());
        info.uploader = video.author();
        info.viewCount = _formatViews(video.engagement().viewCount());
        info.formats = formats;
        info.isYouTube = true;
        info.deliverableHeights = deliverable.heights;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(_mapFailure(failure));
    co_return info;
}

} // namespace zorbel
