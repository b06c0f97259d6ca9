#include "services/youtube_service.h"
#include "services/youtube_service_test_access.h"
#include "services/social/social_media_service.h"

#include "core/preferences.h"
#include "l10n/strings.h"
#include "services/cookie_store.h"
#include "services/cookie_store_test_access.h"
#include "support/event_loop.h"
#include "support/virtual_time.h"

#include <QFile>
#include <QTemporaryDir>
#include <limits>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "youtube_client/common/errors.h"
#include "youtube_client/exceptions/fatal_failure_exception.h"
#include "youtube_client/exceptions/video_requires_purchase_exception.h"
#include "youtube_client/exceptions/video_unavailable_exception.h"
#include "youtube_client/youtube_client_settings.h"
#include "youtube_client/fake_youtube_site.h"

using namespace zorbel;
using zorbel::test::runSync;

TEST(YouTubeService, IsYouTubeUrlTable) {
    struct Case {
        const char *url;
        bool yes;
    };
    const Case cases[] = {
        {"https://www.youtube.com/watch?v=dQw4w9WgXcQ", true},
        {"https://youtube.com/shorts/abc", true},
        {"https://youtu.be/dQw4w9WgXcQ", true},
        {"https://WWW.YouTube.COM/watch?v=x", true},
        {"https://m.youtube.com/watch?v=x", true},
        {"https://music.youtube.com/watch?v=x", true},
        {"http://www.youtu.be/x", true},
        {"https://gaming.youtube.com/x", false},
        {"https://notyoutube.com/watch", false},
        {"https://youtube.com.evil.example/watch", false},
        {"https://www.www.youtube.com/", false},
        {"youtube.com/watch?v=x", false},
        {"https://m.www.youtube.com/watch?v=x", true},
        {"https://www.music.youtube.com/watch?v=x", true},
        {"http://[::1", false},
        {"", false},
    };
    for (const Case &c : cases) EXPECT_EQ(YouTubeService::isYouTubeUrl(QString::fromLatin1(c.url)), c.yes) << c.url;
}

TEST(YouTubeService, CookieComesFromTheStoreForTheMainSite) {
    // The real main site's name (no request is sent here).
    YoutubeClientSettings::setMainSiteOrigin(QStringLiteral("https://www.youtube.com"));
    // A store of the test's own, in memory (never loaded, so never written).
    CookieStore cookies;
    // The cookie set further down is found by this service, so the store is read at each call and
    // not copied here. It is declared first and therefore outlives the service.
    YouTubeService service(cookies);
    EXPECT_FALSE(service.storedCookie());
    // Set for the mobile host, yet found for the main site and the music host: a cookie belongs to
    // the domain, not to the one host it was set for.
    cookies.setForUrl(QStringLiteral("https://m.youtube.com/"), QStringLiteral("SID=1"));
    EXPECT_EQ(service.storedCookie(), QStringLiteral("SID=1"));
    EXPECT_EQ(service.cookieForUrl(QStringLiteral("https://music.youtube.com/x")), QStringLiteral("SID=1"));
    // Streams come from another domain, which must not receive the account's cookie.
    EXPECT_FALSE(service.cookieForUrl(QStringLiteral("https://rr1---sn-abc.googlevideo.com/videoplayback")));
    // Nothing is expected to listen on this port, so a stray request from a later test is refused
    // instead of reaching the real site.
    YoutubeClientSettings::setMainSiteOrigin(QStringLiteral("http://127.0.0.1:1"));
}

TEST(SocialMediaService, LinksOutsideTheHostTableAreUnsupported) {
    S::_lang = AppLang::fr;
    // The YouTube link is refused here as well, since this service does not handle that host.
    for (const char *url : {"https://www.youtube.com/watch?v=abc", "https://example.com/v.mp4", "not a url"}) {
        EXPECT_FALSE(SocialMediaService::isSupportedUrl(QString::fromLatin1(url))) << url;
        EXPECT_FALSE(SocialMediaService::platformForUrl(QString::fromLatin1(url))) << url;
    }
    // One host that is in the table, so the refusals above cannot come from an empty one.
    EXPECT_EQ(SocialMediaService::platformForUrl(QStringLiteral("https://www.instagram.com/p/x")), QStringLiteral("instagram"));
    try {
        runSync(SocialMediaService::instance().fetchInfo(QStringLiteral("https://example.com/v.mp4")));
        ADD_FAILURE() << "fetchInfo succeeded";
    } catch (const AppError &e) {
        // The expected text is fetched under the same language as the failure, so the check does
        // not depend on the wording.
        EXPECT_EQ(e.message(), S::errUnsupportedUrl());
    }
    S::_lang = AppLang::ar;
}

// ---- the service over a fake YouTube site on 127.0.0.1 --------------------------------------------

namespace {

using zorbel::test::FakeYoutubeSite;
using zorbel::test::Response;

// The same id is written out in kWatchPlayer, in the page links and in the expected thumbnail
// address; they have to change together.
const QString kId = QStringLiteral("dQw4w9WgXcQ");

// UTF-8 and not Latin-1, because some expected texts hold Arabic letters or a middle dot.
QString q(const char *s) { return QString::fromUtf8(s); }

// Gives an empty array when the file cannot be opened, for example when ZORBEL_SOURCE_DIR is not
// set; the caller has to check for that. Trimming keeps a final line break in the file from
// spoiling the byte comparison.
QByteArray goldenPayload(const char *name) {
    QFile file(qEnvironmentVariable("ZORBEL_SOURCE_DIR") + QStringLiteral("/tests/services/fixtures/youtube_payloads/") +
               QString::fromLatin1(name) + QStringLiteral(".json"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll().trimmed();
}

// One stream format of a player answer.
struct Fmt {
    int itag;
    const char *path;     // on the fake site; a leading "//" puts it on "localhost" instead
    const char *mime;
    int width = 0;
    // A height of 0 marks a stream without a picture: answer() then leaves out width, height,
    // frame rate and quality label.
    int height = 0;
    qint64 bitrate = 500000;
    // In bytes. answer() announces this size and serve() builds a body of the same size, so the
    // last bytes that a probe asks for exist.
    qint64 length = 1000;
    const char *trackId = nullptr;  // an "audioTrack" of this id and name
    const char *trackName = nullptr;
    bool trackIsDefault = false;
    bool withoutUrl = false;        // listed without a URL
};

// The codecs steer the choice of streams: at equal height avc1 goes before av01, and AAC in MP4 is
// the audio that can be joined to a video.
const char *kMuxed = "video/mp4; codecs=\"avc1.42001E, mp4a.40.2\"";
const char *kWebmMuxed = "video/webm; codecs=\"vp8, vorbis\"";
const char *kAvc = "video/mp4; codecs=\"avc1.640028\"";
const char *kAv1 = "video/mp4; codecs=\"av01.0.08M.08\"";
const char *kVp9 = "video/webm; codecs=\"vp9\"";
const char *kAac = "audio/mp4; codecs=\"mp4a.40.2\"";
const char *kOpus = "audio/webm; codecs=\"opus\"";

// One fake site serves the whole suite, while each test gets its own folder and preferences. The
// helpers work on both sides of the service: answer() and serve() set up what the site says,
// playerCalls() reads back what it was asked.
class YouTubeServiceSite : public ::testing::Test {
protected:
    // The main and the music origin both point at the one fake site, so player requests for either
    // end up in the same log.
    static void SetUpTestSuite() {
        site = new FakeYoutubeSite();
        YoutubeClientSettings::setMainSiteOrigin(site->origin());
        YoutubeClientSettings::setMusicSiteOrigin(site->origin());
        YoutubeClientSettings::setIosPlayerApiKey(q("TESTKEY-0123456789abcdefghijklmnopqrstu"));
        YoutubeClientSettings::setMusicApiKey(q("MUSICKEY-123456789abcdefghijklmnopqrstu"));
    }
    // The settings go back to their defaults so that tests outside this suite are not sent to a
    // site that is gone.
    static void TearDownTestSuite() {
        delete site;
        site = nullptr;
        YoutubeClientSettings::reset();
    }
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test works without its
        // folder.
        ASSERT_TRUE(tmp.isValid());
        S::_lang = AppLang::en;
        site->reset();
        // A fresh file for each test, so none starts its sweep at a combination that another one
        // stored. The pointer is kept in the fixture to read and change the value behind the
        // service's back.
        prefs = std::make_shared<FilePreferences>(tmp.filePath(q("p.ini")));
        Preferences::setInstance(prefs);
        inside(CookieStore::instance()).resetForTests();
        inside(YouTubeService::instance()).resetForTests();
        // The real clock: every answer of the fake site comes well within the service's limits, and
        // a case that needs a limit to pass speeds the clock up only while nothing else is awaited.
        Clock::reset();
    }
    void TearDown() override {
        // The service and the cookie store are reset while the test's preferences are still
        // installed; those are taken away afterwards.
        inside(YouTubeService::instance()).resetForTests();
        inside(CookieStore::instance()).resetForTests();
        Preferences::setInstance(nullptr);
        Clock::reset();
        S::_lang = AppLang::ar;
    }

    static QString media(const char *path) {
        if (QByteArray(path).startsWith("//")) return QStringLiteral("http://localhost:%1").arg(site->server.port()) + q(path + 1);
        return site->url(q(path));
    }
    // A player answer holding the formats (muxed ones in "formats", the others adaptive).
    static QByteArray answer(const QList<Fmt> &fmts) {
        Json formats = Json::array(), adaptive = Json::array();
        for (const Fmt &f : fmts) {
            Json j = Json::object();
            j["itag"] = f.itag;
            // A stream without the "url" key is still listed, which is how a client context that
            // names a format but does not hand it out looks.
            if (!f.withoutUrl) j["url"] = media(f.path).toStdString();
            j["mimeType"] = f.mime;
            j["bitrate"] = f.bitrate;
            // Sent as a string of digits and not as a number, like lengthSeconds in kWatchPlayer.
            j["contentLength"] = std::to_string(f.length);
            if (f.height) {
                j["width"] = f.width;
                j["height"] = f.height;
                j["fps"] = 30;
                j["qualityLabel"] = std::to_string(f.height) + "p";
            }
            if (f.trackId)
                j["audioTrack"] = Json::object({{"displayName", f.trackName}, {"id", f.trackId}, {"audioIsDefault", f.trackIsDefault}});
            // Two codecs in the MIME type mean picture and sound in one stream. kMuxed has a comma
            // and lands in "formats"; kAvc has none and lands in "adaptiveFormats".
            const bool muxed = QByteArray(f.mime).contains(",");
            (muxed ? formats : adaptive).push_back(j);
        }
        Json a = Json::object();
        a["playabilityStatus"] = Json::object({{"status", "OK"}});
        a["streamingData"] = Json::object({{"formats", formats}, {"adaptiveFormats", adaptive}});
        return QByteArray::fromStdString(a.dump());
    }
    // Every stream path answers ranges in full unless `cut` names it (then 200 without a range).
    static void serve(const QList<Fmt> &fmts, const QStringList &cut = {}) {
        for (const Fmt &f : fmts) {
            QString path = q(f.path);
            // The server sees the path alone, whichever host name was used, so "//m18" is
            // registered as "/m18".
            if (path.startsWith(q("//"))) path = path.mid(1);
            Response r = Response::text(200, QByteArray(int(f.length), 'm'), "video/mp4");
            // The names in `cut` are compared after the step above, so they are written as server
            // paths, such as "/v137".
            r.honorRanges = !cut.contains(path);
            // Replaces an earlier answer for the same path. Tests call serve() again with another
            // `cut` list to change which streams are whole.
            site->paths.insert(path, r);
        }
    }
    // Builds a manifest through the real client code with the WEB context alone, past the sweep,
    // the remembered combination and the probe. The answer is stored under "*", which applies to
    // client names without an entry of their own. Its requests stay in the log, so tests that
    // count later ones clear it first.
    static StreamManifest manifestOf(const QList<Fmt> &fmts) {
        site->playerAnswers[q("*")] = answer(fmts);
        serve(fmts);
        YoutubeKavrel yt;
        auto context = std::make_shared<YoutubeApiClient>(YouTubeServiceTestAccess::payload(q("WEB")), site->url(q("/youtubei/v1/player")));
        return runSync(yt.videos().streamsClient()->getManifest(kId, {context}));
    }
    // The client names of the player requests, in order ("ANDROID+sdk" for the one with an SDK).
    static QStringList playerCalls() {
        QStringList out;
        for (const auto &r : site->server.requestsFor(q("/youtubei/v1/player"))) {
            const Json body = json::parse(r.body);
            const Json &client = body["context"]["client"];
            QString name = QString::fromStdString(client.value("clientName", ""));
            // Two contexts share the client name ANDROID; the SDK version is what tells them apart
            // in the expected lists.
            if (name == q("ANDROID") && client.contains("androidSdkVersion")) name += q("+sdk");
            out << name;
        }
        return out;
    }
    // Given to getManifestWithRetry as the check of a manifest. Turning each one down forces the
    // sweep through all combinations.
    static QCoro::Task<bool> rejectAll(const StreamManifest &) { co_return false; }
    static QCoro::Task<bool> acceptAll(const StreamManifest &) { co_return true; }

    // Made and deleted once for the suite, so its answers and its request log outlive a test;
    // SetUp clears them.
    static inline FakeYoutubeSite *site = nullptr;
    // Declared before prefs and so destroyed after it: the folder is still there when the fixture
    // lets go of the preferences.
    QTemporaryDir tmp;
    std::shared_ptr<FilePreferences> prefs;
};

const char *kWatchPlayer = R"({
  "playabilityStatus": {"status": "OK"},
  "videoDetails": {"videoId": "dQw4w9WgXcQ", "title": "A title", "author": "Someone", "channelId": "UCuAXFkgsw1L7xaCfnd5JJOw",
                   "shortDescription": "Words", "lengthSeconds": "213", "viewCount": "1234567"}
})";

// YouTube's answers of today: the ANDROID context gives a URL for the muxed 360p stream only; the
// IOS context gives the adaptive streams, heights above 1080 only in WebM, and three audio tracks
// of one itag (the original is the default; the described one has the highest bit rate).
const char *kUnplayable = R"({"playabilityStatus": {"status": "UNPLAYABLE", "reason": "not for this client"}})";

// The "/x" paths never reach the service, since these entries are listed without a URL. What
// remains usable is the muxed stream of itag 18.
const QList<Fmt> kAndroidToday{
    {18, "/m18", kMuxed, 640, 360, 300000},
    {137, "/x137", kAvc, 1920, 1080, 4000000, 1000, nullptr, nullptr, false, true},
    {136, "/x136", kAvc, 1280, 720, 2000000, 1000, nullptr, nullptr, false, true},
    {140, "/x140", kAac, 0, 0, 130000, 1000, "en.4", "English (original)", true, true},
};
// The last letter of an audio path names the track: d for the description, o for the original, g
// for German. Within itag 140 the description has 130500 against 130000, so a choice by bit rate
// alone would take the wrong track.
const QList<Fmt> kIosToday{
    {18, "/m18", kMuxed, 640, 360, 300000},
    {313, "/v313", kVp9, 3840, 2160, 16000000},
    {271, "/v271", kVp9, 2560, 1440, 9000000},
    {137, "/v137", kAvc, 1920, 1080, 4000000},
    {248, "/v248", kVp9, 1920, 1080, 3000000},
    {136, "/v136", kAvc, 1280, 720, 2000000},
    {140, "/a140d", kAac, 0, 0, 130500, 1000, "en.2", "English descriptive", false},
    {140, "/a140o", kAac, 0, 0, 130000, 1000, "en.4", "English (original)", true},
    {140, "/a140g", kAac, 0, 0, 130000, 1000, "de.3", "German", false},
    {251, "/a251o", kOpus, 0, 0, 140000, 1000, "en.4", "English (original)", true},
};

} // namespace

TEST(YouTubeServicePayloads, TheSixOwnContextsAreByteEqualToTheirGoldenFiles) {
    // Default settings: nothing here sends a request.
    YoutubeClientSettings::reset();
    for (const char *name : {"ANDROID_SDK", "ANDROID_VR", "WEB", "TVHTML5", "ANDROID", "ANDROID_MUSIC"}) {
        const QByteArray golden = goldenPayload(name);
        // Stops here when a golden file could not be read, so the failure names the file instead
        // of showing a long difference.
        ASSERT_FALSE(golden.isEmpty()) << name;
        // Equal bytes also fix the order of the keys and the spacing, which a comparison of parsed
        // JSON would let pass.
        EXPECT_EQ(json::dump(YouTubeServiceTestAccess::payload(q(name))), golden) << name;
    }
    // The eight combinations: contexts, endpoints and the TV client's headers.
    const auto combos = YouTubeServiceTestAccess::clientCombos();
    ASSERT_EQ(combos.size(), 8);
    // Contexts per combination, ten in all, so one full round makes ten player requests.
    // Combinations 1 and 3 have two contexts each, and the expected call lists in the sweep tests
    // rest on these counts.
    const QList<int> sizes{1, 2, 1, 2, 1, 1, 1, 1};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(combos[i].size(), sizes[i]) << i;
    EXPECT_EQ(combos[1][1], YoutubeApiClient::ios());
    EXPECT_EQ(combos[3][0], YoutubeApiClient::ios());
    EXPECT_EQ(combos[0][0]->apiUrl(), q("https://www.youtube.com/youtubei/v1/player?prettyPrint=false"));
    // The last combination goes to the music site and carries its key in the address, unlike the
    // first one.
    EXPECT_EQ(combos[7][0]->apiUrl(), q("https://music.youtube.com/youtubei/v1/player?key=") + YoutubeClientSettings::musicApiKey() +
                                          q("&prettyPrint=false"));
    EXPECT_EQ(YoutubeClientSettings::musicApiKey().size(), 39);
    EXPECT_EQ(combos[5][0]->headers(), (YoutubeApiClient::Headers{{q("Sec-Fetch-Mode"), q("navigate")},
                                                                  {q("Content-Type"), q("application/json")},
                                                                  {q("Origin"), q("https://www.youtube.com")}}));
    for (int i : {0, 2, 4, 6, 7}) EXPECT_TRUE(combos[i][0]->headers().isEmpty()) << i;
}

TEST_F(YouTubeServiceSite, TheSweepStartsAtTheStoredCombinationClampedAndGoesRoundOnce) {
    // The answer itself is good, so it is the check given to the sweep that keeps it going and not
    // a failing player.
    site->playerAnswers[q("*")] = answer({{18, "/m18", kMuxed, 640, 360}});
    serve({{18, "/m18", kMuxed, 640, 360}});
    struct Case {
        std::optional<qint64> stored;
        QStringList order;
    };
    // By combination: 0 is ANDROID+sdk, 1 is ANDROID+sdk with IOS, 2 is ANDROID_VR, 3 is IOS with
    // ANDROID_VR, and 4 to 7 are the last four names.
    const QStringList fromZero{q("ANDROID+sdk"), q("ANDROID+sdk"), q("IOS"), q("ANDROID_VR"), q("IOS"), q("ANDROID_VR"),
                               q("WEB"),         q("TVHTML5"),     q("ANDROID"), q("ANDROID_MUSIC")};
    // The first nine entries cover combinations 0 to 6. With ANDROID_MUSIC put before them the
    // round reads 7, 0, 1 and so on up to 6.
    QStringList fromSeven = fromZero.mid(0, 9);
    fromSeven.prepend(q("ANDROID_MUSIC"));
    // There are eight combinations, so a stored 9 is clamped to 7 and -4 to 0; with nothing stored
    // the sweep starts at 0.
    const Case cases[] = {{9, fromSeven}, {std::nullopt, fromZero}, {-4, fromZero}};
    for (const Case &c : cases) {
        site->server.clearRequests();
        // The service also keeps its combination in memory, and that would win over the value
        // stored for this case.
        inside(YouTubeService::instance()).resetForTests();
        if (c.stored) prefs->setInt(q(YouTubeService::kComboPrefsKey), *c.stored);
        else prefs->remove(q(YouTubeService::kComboPrefsKey));
        auto yt = inside(YouTubeService::instance()).build();
        try {
            runSync(inside(YouTubeService::instance()).getManifestWithRetry(yt, kId, &YouTubeServiceSite::rejectAll));
            ADD_FAILURE() << "a sweep of rejected manifests succeeded";
        } catch (const AppError &e) {
            EXPECT_EQ(e.message(), S::errQualityTruncated());
        }
        EXPECT_EQ(playerCalls(), c.order) << c.stored.value_or(-100);
        // The stored value stays as it was, out of range or not: clamping is done for the sweep
        // and not written back.
        EXPECT_EQ(prefs->getInt(q(YouTubeService::kComboPrefsKey)), c.stored) << "a rejected manifest is not remembered";
    }
}

TEST_F(YouTubeServiceSite, ASuccessIsRememberedAndTheNextSweepStartsThere) {
    const QByteArray unplayable = R"({"playabilityStatus": {"status": "UNPLAYABLE", "reason": "not for this client"}})";
    site->playerAnswers[q("*")] = unplayable;
    const QList<Fmt> fmts{{18, "/m18", kMuxed, 640, 360}, {137, "/v137", kAvc, 1920, 1080}};
    // WEB is combination 4. Combinations 0 to 3 fail before it, so the sweep has to get past four
    // failures.
    site->playerAnswers[q("WEB")] = answer(fmts);
    serve(fmts);
    auto &service = YouTubeService::instance();
    const StreamManifest m = runSync(inside(service).getManifestWithRetry(inside(service).build(), kId, &YouTubeServiceSite::acceptAll));
    EXPECT_EQ(m.muxed().size(), 1u);
    EXPECT_EQ(prefs->getInt(q(YouTubeService::kComboPrefsKey)), 4);
    site->server.clearRequests();
    // The same combination again is not written again.
    prefs->remove(q(YouTubeService::kComboPrefsKey));
    runSync(inside(service).getManifestWithRetry(inside(service).build(), kId));
    // A single request, to WEB: the sweep started at 4 although the preference was gone, so the
    // number is held in memory too.
    EXPECT_EQ(playerCalls(), QStringList{q("WEB")});
    EXPECT_FALSE(prefs->contains(q(YouTubeService::kComboPrefsKey)));

    // Every combination failing without a rejection: the failure of the last one tried (3).
    site->playerAnswers[q("WEB")] = unplayable;
    // The round from 4 runs 4, 5, 6, 7, 0, 1, 2, 3. Combination 3 ends with ANDROID_VR, so a
    // reason of its own shows that the last failure is the one reported.
    site->playerAnswers[q("ANDROID_VR")] = R"({"playabilityStatus": {"status": "UNPLAYABLE", "reason": "vr reason"}})";
    try {
        runSync(inside(service).getManifestWithRetry(inside(service).build(), kId));
        ADD_FAILURE() << "the sweep succeeded";
    } catch (const VideoUnplayableException &e) {
        EXPECT_TRUE(e.message().contains(q("vr reason"))) << e.message().toStdString();
    }
}

TEST_F(YouTubeServiceSite, AnAttemptPast45SecondsIsSkippedAndATimeOutThatEndsTheSweepIsAConnectionFailure) {
    // The silent attempts need the 45 s limits to pass, on the test's clock; an answer that comes
    // takes none of it.
    test::VirtualTime time;
    const QList<Fmt> fmts{{18, "/m18", kMuxed, 640, 360}, {137, "/v137", kAvc, 1920, 1080}};
    site->playerAnswers[q("*")] = answer(fmts);
    serve(fmts);
    site->silentPlayers = {q("ANDROID")};  // combinations 0 and 1 both start with it
    auto &service = YouTubeService::instance();
    const StreamManifest m = runSync(inside(service).getManifestWithRetry(inside(service).build(), kId));
    EXPECT_EQ(m.muxed().size(), 1u);
    // Combinations 0 and 1 ran into their limit, and 2, which is ANDROID_VR, was the first to
    // answer.
    EXPECT_EQ(prefs->getInt(q(YouTubeService::kComboPrefsKey)), 2);

    // Every player silent: the details arrive, the sweep ends with a time-out.
    service.detailsLimit = std::chrono::hours(1);
    site->embeddedPlayerResponse = q(kWatchPlayer);
    // All client names are listed, so no combination can answer and the sweep ends with a time-out
    // as its last failure.
    site->silentPlayers = {q("ANDROID"), q("IOS"), q("ANDROID_VR"), q("WEB"), q("TVHTML5"), q("ANDROID_MUSIC")};
    try {
        runSync(service.fetchInfo(q("https://www.youtube.com/watch?v=dQw4w9WgXcQ")));
        ADD_FAILURE() << "fetchInfo succeeded";
    } catch (const AppError &e) {
        EXPECT_EQ(e.message(), q("Connection failed"));
    }
    // The longer limit kept the details from running out while the sweep used up its own limits on
    // the fast clock. It is a member of the shared service, so it goes back to 45 s for later
    // tests.
    service.detailsLimit = std::chrono::seconds(45);
    // The silent requests are still open at the server and will not get an answer; this lets them
    // go.
    site->server.dropAll();
}

// Runs the stream choice alone, without a probe, over a manifest that holds a wrong candidate
// beside many a right one. For best_720 the joined /v136 wins although muxed itag 22 has the same
// height; at 360 and below a muxed stream goes first.
TEST_F(YouTubeServiceSite, SelectTable) {
    const StreamManifest m = manifestOf({
        {18, "/m18", kMuxed, 640, 360},
        {22, "/m22", kMuxed, 1280, 720},
        {43, "/m43", kWebmMuxed, 640, 360},
        {137, "/v137", kAvc, 1920, 1080, 4000000},
        {399, "/v399", kAv1, 1920, 1080, 5000000},
        {136, "/v136", kAvc, 1280, 720, 2000000},
        {160, "/v160", kAvc, 256, 144, 100000},
        {248, "/v248", kVp9, 1920, 1080, 3000000},
        {271, "/v271", kVp9, 2560, 1440, 9000000},
        {140, "/a140", kAac, 0, 0, 130000},
        {139, "/a139", kAac, 0, 0, 50000},
        {258, "/a258", kAac, 0, 0, 390000},
        {251, "/a251", kOpus, 0, 0, 160000},
    });
    ASSERT_EQ(m.muxed().size(), 3u);
    struct Case {
        const char *formatId;
        bool audioOnly;
        const char *video;
        const char *audio;  // nullptr: no audio part
        const char *ext;
        std::optional<int> height;
    };
    // For a target of 1080 both /v137 and /v399 fit, and avc1 wins over the higher bit rate of
    // av01. For the sound, itag 258 is passed over in spite of its 390000, and 140 with 130000
    // beats 139 with 50000.
    const Case cases[] = {
        {"137", false, "/v137", "/a140", "mp4", 1080},        // not muxed: tallest MP4 video ≤1080 (avc1) with audio
        {"137_video", false, "/v137", "/a140", "mp4", 1080},
        {"18", false, "/m18", nullptr, "mp4", 360},           // muxed itag: taken directly
        {"43", false, "/m43", nullptr, "webm", 360},
        {"999_video", false, "/v137", "/a140", "mp4", 1080},  // unknown itag aims at 1080
        {"best", false, "/v137", "/a140", "mp4", 1080},
        {"best_1080", false, "/v137", "/a140", "mp4", 1080},
        {"best_4k", false, "/v137", "/a140", "mp4", 1080},    // 2160 target; the tallest MP4 video is 1080
        {"best_720", false, "/v136", "/a140", "mp4", 720},
        {"best_360", false, "/m18", nullptr, "mp4", 360},     // ≤360: a muxed stream when there is one
        {"best_240", false, "/v160", "/a140", "mp4", 144},    // none muxed ≤240: joined
        {"160", false, "/v160", "/a140", "mp4", 144},
        {"audio_only", true, "/a258", nullptr, "m4a", std::nullopt},  // highest MP4 audio (258 is passed over only for joining)
    };
    for (const Case &c : cases) {
        const auto r = YouTubeServiceTestAccess::select(m, q(c.formatId), c.audioOnly);
        // The choice can come back empty when nothing fits, so it is checked before it is read.
        ASSERT_TRUE(r) << c.formatId;
        EXPECT_EQ(QUrl(r->videoUrl).path(), q(c.video)) << c.formatId;
        // A missing audio part becomes an empty string on both sides, so one comparison covers a
        // wrong stream, a missing one and one too many.
        EXPECT_EQ(r->audioUrl ? QUrl(*r->audioUrl).path() : QString(), c.audio ? q(c.audio) : QString()) << c.formatId;
        EXPECT_EQ(r->ext, q(c.ext)) << c.formatId;
        EXPECT_EQ(r->height, c.height) << c.formatId;
        EXPECT_FALSE(r->extractAudio) << c.formatId;
        // 1000 is the default length in Fmt. The sizes of the video and the audio are given
        // separately and not as a sum.
        EXPECT_EQ(r->filesize, 1000) << c.formatId;
        EXPECT_EQ(r->audioFilesize, c.audio ? std::optional<qint64>(1000) : std::nullopt) << c.formatId;
    }
}

TEST_F(YouTubeServiceSite, AudioPicksAndTheJoinAudioFallBacksWhenOnlyExcludedOrLoudStreamsExist) {
    // The highest bit rate wins among MP4 audio; without MP4 any container, "weba" for WebM.
    const StreamManifest audio = manifestOf({{251, "/a251", kOpus, 0, 0, 160000}, {250, "/a250", kOpus, 0, 0, 70000}});
    const auto a = YouTubeServiceTestAccess::select(audio, q("audio_only"), true);
    ASSERT_TRUE(a);
    // For an audio-only choice the address of the sound is in videoUrl, and audioUrl stays empty.
    EXPECT_EQ(QUrl(a->videoUrl).path(), q("/a251"));
    EXPECT_EQ(a->ext, q("weba"));
    EXPECT_FALSE(YouTubeServiceTestAccess::muxAudio(audio)) << "no MP4 AAC audio to join";

    const StreamManifest excluded = manifestOf({{258, "/a258", kAac, 0, 0, 390000}, {141, "/a141", kAac, 0, 0, 260000}});
    ASSERT_TRUE(YouTubeServiceTestAccess::muxAudio(excluded));
    // Both itags here are passed over for joining as long as there is another. With nothing else
    // left they are used after all, and the higher bit rate decides: 390000 against 260000.
    EXPECT_EQ(YouTubeServiceTestAccess::muxAudio(excluded)->tag(), 258);
    // Of two MP4 videos of the greatest height, avc1 wins over a higher bit rate.
    const StreamManifest two = manifestOf({{399, "/v399", kAv1, 1920, 1080, 9000000}, {137, "/v137", kAvc, 1920, 1080, 100}});
    // The gap is made extreme, 100 against 9000000, so the bit rate cannot be what decides between
    // the two.
    EXPECT_EQ(YouTubeServiceTestAccess::muxVideo(two, 1080)->tag(), 137);
    EXPECT_FALSE(YouTubeServiceTestAccess::select(two, q("best"), false)) << "no audio to join, no muxed stream";

    // A described track is taken when it is the only audio; beside the original it never is, even
    // where the original is only WebM: then the muxed stream keeps the original sound.
    const Fmt video{137, "/v137", kAvc, 1920, 1080};
    // The flag at the end is audioIsDefault: false for the description and true for the original,
    // and that is what the choices below turn on.
    const Fmt described{140, "/a140d", kAac, 0, 0, 130000, 1000, "en.2", "English descriptive", false};
    const Fmt originalOpus{251, "/a251o", kOpus, 0, 0, 140000, 1000, "en.4", "English (original)", true};
    const StreamManifest alone = manifestOf({video, described});
    // With no default track in the manifest there is no original to prefer, so the description is
    // better than no sound.
    EXPECT_EQ(QUrl(YouTubeServiceTestAccess::select(alone, q("best"), false)->audioUrl.value_or(QString())).path(), q("/a140d"));
    EXPECT_EQ(QUrl(YouTubeServiceTestAccess::select(alone, q("audio_only"), true)->videoUrl).path(), q("/a140d"));
    const StreamManifest beside = manifestOf({{18, "/m18", kMuxed, 640, 360}, video, described, originalOpus});
    const auto joined = YouTubeServiceTestAccess::select(beside, q("best"), false);
    // The 1080p video would need AAC audio, and the only AAC track is the description. The choice
    // gives up height, 1080 for 360, to keep the original sound.
    EXPECT_EQ(QUrl(joined->videoUrl).path(), q("/m18"));
    EXPECT_FALSE(joined->audioUrl);
    // Being the original counts for more than being MP4, so Opus is taken here although an AAC
    // track exists.
    EXPECT_EQ(QUrl(YouTubeServiceTestAccess::select(beside, q("audio_only"), true)->videoUrl).path(), q("/a251o"));
    // A format id that names a track gets that track, even the description that the automatic
    // choice leaves out.
    EXPECT_EQ(QUrl(YouTubeServiceTestAccess::select(beside, q("140_audio_en.2"), true)->videoUrl).path(), q("/a140d"));
}

// The name is read without regard to case, and no number in it means 1080.
TEST(YouTubeServiceChoice, TargetHeightAndItagTable) {
    EXPECT_EQ(YouTubeService::targetHeight(q("best_4k")), 2160);
    EXPECT_EQ(YouTubeService::targetHeight(q("BEST_4K")), 2160);
    EXPECT_EQ(YouTubeService::targetHeight(q("best_1080")), 1080);
    EXPECT_EQ(YouTubeService::targetHeight(q("best")), 1080);
    EXPECT_EQ(YouTubeService::targetHeight(q("720p HD")), 720);
    // A longer run of digits gives its first four.
    EXPECT_EQ(YouTubeService::targetHeight(q("x12345")), 1234);
    // Fixes the size of the table, so an entry added or lost by accident shows up here.
    EXPECT_EQ(YouTubeService::itagHeights().size(), 52);
    EXPECT_EQ(YouTubeService::itagHeights().value(571), 4320);
    EXPECT_EQ(YouTubeService::itagHeights().value(18), 360);
}

TEST_F(YouTubeServiceSite, ServesToEndAsksForTheLastBytesAndDecidesAtTheHead) {
    Response ranged = Response::text(200, QByteArray(100000, 'r'), "video/mp4");
    ranged.honorRanges = true;
    site->paths.insert(q("/ranged"), ranged);
    // A copy of the response above, so it honours ranges as well; its body is smaller than the
    // tail that a probe asks for.
    Response small = ranged;
    small.body = QByteArray(40000, 's');
    site->paths.insert(q("/small"), small);
    site->paths.insert(q("/whole"), Response::text(200, QByteArray(100000, 'w'), "video/mp4"));
    site->paths.insert(q("/gone"), Response::text(404, "no"));

    // On the real clock every answer of the site comes long before the 12 s limit, so each case is
    // decided by what the server said: a probe that ran out of time reads "none" and fails its case.
    struct Case {
        QString url;
        qint64 size;
        ProbeAnswer answer;
        bool serves;
        const char *range;  // the Range header the server saw; nullptr: no request reached it
    };
    // A probe asks for the last 65536 bytes, and both ends of a range count: 100000 - 65536 =
    // 34464, up to 99999. A file of 40000 bytes is shorter than that, so the start stays at 0
    // instead of going negative. servesToEnd() refuses on "cut" alone; "none" passes, so a network
    // hiccup does not discard a stream.
    const Case cases[] = {
        {site->url(q("/ranged")), 100000, ProbeAnswer::whole, true, "bytes=34464-99999"},
        {site->url(q("/small")), 40000, ProbeAnswer::whole, true, "bytes=0-39999"},
        {site->url(q("/whole")), 100000, ProbeAnswer::cut, false, "bytes=34464-99999"},  // 200: the range was ignored
        {site->url(q("/gone")), 100000, ProbeAnswer::cut, false, "bytes=34464-99999"},
        {q("http://127.0.0.1:1/x"), 100000, ProbeAnswer::none, true, nullptr},            // refused: no answer accepts
        {site->url(q("/ranged")), 0, ProbeAnswer::whole, true, nullptr},                   // an unknown size is not probed
    };
    for (const Case &c : cases) {
        site->server.clearRequests();
        EXPECT_EQ(runSync(YouTubeServiceTestAccess::probe(c.url, c.size)), c.answer) << c.url.toStdString() << " " << c.size;
        EXPECT_EQ(runSync(YouTubeServiceTestAccess::servesToEnd(c.url, c.size)), c.serves) << c.url.toStdString();
        const auto seen = site->server.requests();
        if (!c.range) {
            EXPECT_TRUE(seen.isEmpty()) << c.url.toStdString();
            continue;
        }
        // One request from probe() and one from servesToEnd(), which shows that the answer is not
        // kept between the two.
        ASSERT_EQ(seen.size(), 2) << c.url.toStdString();
        EXPECT_EQ(seen.value(0).method, QByteArray("GET"));
        EXPECT_EQ(seen.value(0).header("Range"), QByteArray(c.range)) << c.url.toStdString();
        // With a compressed answer the byte positions would no longer be those of the file.
        EXPECT_EQ(seen.value(0).header("Accept-Encoding"), QByteArray("identity"));
        EXPECT_FALSE(seen.value(0).hasHeader("Cookie"));
    }

    // A server that never answers: only the limit ends the probe, and nothing else is awaited
    // meanwhile, so the clock may run fast.
    Response never;
    never.never = true;
    site->paths.insert(q("/never"), never);
    // From here on the clock runs fast. The cases above had to come first, because on this clock a
    // slow answer could look like a time-out.
    test::VirtualTime time;
    EXPECT_EQ(runSync(YouTubeServiceTestAccess::probe(site->url(q("/never")), 100000)), ProbeAnswer::none);
    EXPECT_TRUE(runSync(YouTubeServiceTestAccess::servesToEnd(site->url(q("/never")), 100000))) << "a time-out accepts";
    Clock::reset();
    site->server.dropAll();
}

TEST_F(YouTubeServiceSite, GetBestStreamUrlsSkipsAStreamThatDoesNotServeToItsEnd) {
    // Every probe here is answered on the real clock, long before its 12 s limit.
    const QList<Fmt> fmts{{22, "/m22", kMuxed, 1280, 720}, {137, "/v137", kAvc, 1920, 1080}, {140, "/a140", kAac, 0, 0, 130000}};
    site->playerAnswers[q("*")] = answer(fmts);
    auto &service = YouTubeService::instance();

    // The same three streams are used throughout. Each step changes only which of them ignore
    // ranges, and so which ones the probe refuses.
    serve(fmts);
    BestStreamUrls r = runSync(service.getBestStreamUrls(q("best_1080"), false, kId));
    EXPECT_EQ(QUrl(r.videoUrl).path(), q("/v137"));
    EXPECT_EQ(QUrl(r.audioUrl.value_or(QString())).path(), q("/a140"));

    // The video is cut short: the tallest muxed stream instead.
    serve(fmts, {q("/v137")});
    r = runSync(service.getBestStreamUrls(q("best_1080"), false, kId));
    EXPECT_EQ(QUrl(r.videoUrl).path(), q("/m22"));
    // The height is that of the stream in hand, 720, and not the 1080 that was asked for.
    EXPECT_EQ(r.height, 720);
    EXPECT_FALSE(r.audioUrl);

    // Audio only, the audio cut: the muxed stream with its audio written out.
    serve(fmts, {q("/a140")});
    r = runSync(service.getBestStreamUrls(q("audio_only"), true, kId));
    EXPECT_EQ(QUrl(r.videoUrl).path(), q("/m22"));
    // Tells the caller that the address leads to a stream with a picture and that the sound still
    // has to be taken out of it.
    EXPECT_TRUE(r.extractAudio);
    EXPECT_EQ(r.ext, q("m4a"));
    // The result will be a sound file, so the 720 of the source stream is not passed on.
    EXPECT_FALSE(r.height);

    // Nothing serves to its end: every combination is rejected.
    serve(fmts, {q("/v137"), q("/m22")});
    try {
        runSync(service.getBestStreamUrls(q("best_1080"), false, kId));
        ADD_FAILURE() << "a cut stream was chosen";
    } catch (const AppError &e) {
        EXPECT_EQ(e.message(), q("This quality cannot be downloaded in full right now — try a lower one"));
    }
}

TEST_F(YouTubeServiceSite, TheYouTubeCookieGoesOnlyToYouTubesOwnDomain) {
    // The fake main site is 127.0.0.1; streams on "localhost" stand for another domain.
    CookieStore::instance().setForUrl(site->origin() + q("/"), q("SID=stored-secret"));
    // Without a stored cookie the checks below would pass with nothing to find, so the test stops
    // here if it is missing.
    ASSERT_EQ(YouTubeService::instance().storedCookie(), q("SID=stored-secret"));
    const QList<Fmt> fmts{{18, "//m18", kMuxed, 640, 360}};
    site->playerAnswers[q("*")] = answer(fmts);
    serve(fmts);
    const BestStreamUrls r = runSync(YouTubeService::instance().getBestStreamUrls(q("18"), false, kId));
    EXPECT_EQ(QUrl(r.videoUrl).host(), q("localhost"));
    int toStreams = 0;
    for (const auto &req : site->server.requests()) {
        // The log holds the path without the host; "/m18" is served under "localhost" alone in
        // this test, so these are the requests to the other domain.
        if (req.path != q("/m18")) continue;
        ++toStreams;
        EXPECT_FALSE(req.header("Cookie").contains("stored-secret")) << req.method.toStdString();
    }
    // Makes sure that the loop saw requests at all; with none, its check would prove nothing.
    EXPECT_GE(toStreams, 2) << "the client's HEAD and the probe";
    // The client's own default headers: the stored cookie for YouTube's domain, the consent cookie elsewhere.
    const _CookieHttpClient client(q("SID=stored-secret"));
    // Gives an empty array when there is no such header. The name is compared exactly, in lower
    // case.
    auto cookieOf = [](const HttpHeaderList &headers) {
        for (const auto &h : headers)
            if (h.first == "cookie") return h.second;
        return QByteArray();
    };
    EXPECT_EQ(cookieOf(client.defaultHeadersFor(QUrl(site->url(q("/watch"))))), QByteArray("SID=stored-secret"));
    EXPECT_EQ(cookieOf(client.defaultHeadersFor(QUrl(media("//m18")))), QByteArray("CONSENT=YES+cb"));
    // A download asks for its cookie by address, so the rule has to hold here as well as in the
    // client's own headers.
    EXPECT_FALSE(YouTubeService::instance().cookieForUrl(r.videoUrl));
    EXPECT_EQ(YouTubeService::instance().cookieForUrl(site->url(q("/watch"))), q("SID=stored-secret"));
}

TEST_F(YouTubeServiceSite, FetchInfoGivesTheDetailsEveryFormatAndTheDeliverableHeights) {
    site->embeddedPlayerResponse = q(kWatchPlayer);
    const QList<Fmt> fmts{{18, "/m18", kMuxed, 640, 360},       {22, "/m22", kMuxed, 1280, 720}, {137, "/v137", kAvc, 1920, 1080},
                          {248, "/v248", kVp9, 1920, 1080},     {136, "/v136", kAvc, 1280, 720}, {271, "/v271", kVp9, 2560, 1440},
                          {140, "/a140", kAac, 0, 0, 131072}};
    site->playerAnswers[q("*")] = answer(fmts);
    serve(fmts);
    auto &service = YouTubeService::instance();
    // A "shorts" link here and a short youtu.be link further down: both forms have to lead to the
    // same id.
    VideoInfo info = runSync(service.fetchInfo(q("https://www.youtube.com/shorts/dQw4w9WgXcQ")));
    EXPECT_EQ(info.id, kId);
    EXPECT_EQ(info.title, q("A title"));
    EXPECT_EQ(info.uploader, q("Someone"));
    EXPECT_EQ(info.duration, 213);
    EXPECT_EQ(info.viewCount, q("1.2M views"));
    // kWatchPlayer has no thumbnail entry, so this address is made from the id.
    EXPECT_EQ(info.thumbnail, q("https://i.ytimg.com/vi/dQw4w9WgXcQ/maxresdefault.jpg"));
    EXPECT_TRUE(info.isYouTube);
    EXPECT_FALSE(info.isDirect || info.isSocialMedia);
    QStringList ids;
    for (const VideoFormat &f : info.formats) ids << f.formatId;
    // Muxed formats come first, the tallest at the top. The video-only ones follow, starting with
    // 1440p, and the audio closes the list.
    EXPECT_EQ(ids.mid(0, 2), (QStringList{q("22"), q("18")}));
    EXPECT_EQ(ids.mid(2, 1), QStringList{q("271_video")});
    EXPECT_EQ(ids.last(), q("140_audio"));
    // All seven streams are listed, WebM ones included; the list of deliverable heights is the
    // stricter one.
    EXPECT_EQ(ids.size(), 7);
    EXPECT_EQ(info.formats.last().formatNote, q("Audio 128kbps"));
    EXPECT_EQ(info.formats.last().ext, q("m4a"));
    // The rate is divided by 1024 and not by 1000: 131072 / 1024 = 128.
    EXPECT_EQ(info.formats.last().tbr, 128.0);
    EXPECT_EQ(info.deliverableHeights, (QList<qint64>{360, 720, 1080})) << "1440p is only WebM: a download cannot join it";

    // The tallest MP4 video-only stream is cut short: muxed formats, "audio_only", muxed heights.
    serve(fmts, {q("/v137")});
    info = runSync(service.fetchInfo(q("https://youtu.be/dQw4w9WgXcQ")));
    ids.clear();
    for (const VideoFormat &f : info.formats) ids << f.formatId;
    // The video-only and audio formats are gone, because a joined download would end early. One
    // "audio_only" entry takes the place of the audio streams.
    EXPECT_EQ(ids, (QStringList{q("22"), q("18"), q("audio_only")}));
    // Taken from the second codec of the muxed stream, since the sound will come out of that one.
    EXPECT_EQ(info.formats.last().acodec, q("mp4a.40.2"));
    EXPECT_EQ(info.formats.last().formatNote, q("Audio Only"));
    EXPECT_EQ(info.deliverableHeights, (QList<qint64>{360, 720}));
}

TEST_F(YouTubeServiceSite, WithoutMp4VideoOnlyStreamsNothingIsProbedAndOnlyMuxedHeightsCount) {
    const StreamManifest m = manifestOf({{18, "/m18", kMuxed, 640, 360}, {248, "/v248", kVp9, 1920, 1080}});
    // Making the manifest sent requests of its own; after this the log can hold nothing but
    // probes.
    site->server.clearRequests();
    const DeliverableHeights d = runSync(YouTubeServiceTestAccess::deliverableHeights(m));
    EXPECT_FALSE(d.gated);
    EXPECT_EQ(d.heights, QList<qint64>{360});
    EXPECT_TRUE(site->server.requests().isEmpty());
    // The WebM video is still listed as a format, although its height does not count as
    // deliverable.
    EXPECT_EQ(YouTubeServiceTestAccess::formats(m).size(), 2);
}

TEST_F(YouTubeServiceSite, FetchInfoReusesItsClientUntilTheCookieChanges) {
    auto &service = YouTubeService::instance();
    const auto first = inside(service).yt();
    EXPECT_EQ(inside(service).yt(), first);
    // The client is built with the cookie in its headers, so a changed cookie needs a new client.
    CookieStore::instance().setForUrl(site->origin(), q("SID=1"));
    const auto second = inside(service).yt();
    EXPECT_NE(second, first);
    // The replaced client is closed although this test still holds a pointer to it. Code that
    // keeps such a pointer across a cookie change is left with a client that no longer works.
    EXPECT_TRUE(first->httpClient()->isClosed());
    EXPECT_EQ(inside(service).yt(), second);
    service.dispose();
    EXPECT_TRUE(second->httpClient()->isClosed());
}

TEST_F(YouTubeServiceSite, FetchInfoOfAnUnsupportedLinkFails) {
    try {
        // The host is right but the path holds no video id, so being a YouTube address is not
        // enough.
        runSync(YouTubeService::instance().fetchInfo(q("https://www.youtube.com/feed/trending")));
        ADD_FAILURE() << "fetchInfo succeeded";
    } catch (const AppError &e) {
        EXPECT_EQ(e.message(), q("Unsupported URL"));
    }
}

TEST_F(YouTubeServiceSite, TodaysAnswersGiveTheAdaptiveHeightsAndTheAudioTracksOnTheFirstFetch) {
    site->embeddedPlayerResponse = q(kWatchPlayer);
    // The other clients all fail, so the result can come from ANDROID and IOS alone.
    site->playerAnswers[q("*")] = kUnplayable;
    site->playerAnswers[q("ANDROID")] = answer(kAndroidToday);
    site->playerAnswers[q("IOS")] = answer(kIosToday);
    serve(kIosToday);
    auto &service = YouTubeService::instance();
    const VideoInfo info = runSync(service.fetchInfo(q("https://www.youtube.com/watch?v=dQw4w9WgXcQ")));
    // ANDROID alone gave the muxed stream only: set aside; ANDROID with IOS gave the rest.
    EXPECT_EQ(playerCalls(), (QStringList{q("ANDROID+sdk"), q("ANDROID+sdk"), q("IOS")}));
    // Combination 0 did answer, but in part, so the number kept is that of the combination that
    // gave the full set.
    EXPECT_EQ(prefs->getInt(q(YouTubeService::kComboPrefsKey)), 1);
    EXPECT_EQ(info.deliverableHeights, (QList<qint64>{360, 720, 1080})) << "1440p and 2160p are only WebM";

    QList<std::pair<QString, QString>> audio;  // id, note
    for (const VideoFormat &f : info.formats)
        if (f.isAudioOnly()) audio.append({f.formatId, f.formatNote.value_or(QString())});
    // Several tracks share itag 140, so the track id is added to the format id to keep the entries
    // apart. The notes again divide by 1024: 130500 and 130000 both round to 127, and 140000 gives
    // 137.
    EXPECT_EQ(audio, (QList<std::pair<QString, QString>>{
                         {q("140_audio_en.2"), q("Audio 127kbps · English descriptive")},
                         {q("140_audio_en.4"), q("Audio 127kbps · English (original)")},
                         {q("140_audio_de.3"), q("Audio 127kbps · German")},
                         {q("251_audio_en.4"), q("Audio 137kbps · English (original)")},
                     }));

    // The next fetch starts at the remembered combination; the notes follow the language.
    const std::pair<AppLang, const char *> notes[] = {{AppLang::fr, "Audio 127 kbit/s · English (original)"},
                                                       {AppLang::ar, "صوت 127 كيلوبت/ث · English (original)"}};
    for (const auto &[lang, note] : notes) {
        S::_lang = lang;
        site->server.clearRequests();
        const VideoInfo again = runSync(service.fetchInfo(q("https://www.youtube.com/watch?v=dQw4w9WgXcQ")));
        // Two requests instead of three: the sweep starts at combination 1 and no longer asks
        // ANDROID by itself first.
        EXPECT_EQ(playerCalls(), (QStringList{q("ANDROID+sdk"), q("IOS")}));
        bool found = false;
        // The id stays the same in each language and the note alone changes, so a stored format id
        // survives a switch of language.
        for (const VideoFormat &f : again.formats) found = found || (f.formatId == q("140_audio_en.4") && f.formatNote == q(note));
        EXPECT_TRUE(found) << note;
    }
}

TEST_F(YouTubeServiceSite, ADownloadOfTodaysAnswersJoinsTheBestMp4VideoWithTheOriginalTrackOrTheChosenOne) {
    site->playerAnswers[q("*")] = kUnplayable;
    site->playerAnswers[q("ANDROID")] = answer(kAndroidToday);
    site->playerAnswers[q("IOS")] = answer(kIosToday);
    serve(kIosToday);
    struct Case {
        const char *formatId;
        bool audioOnly;
        const char *video;
        const char *audio;
        const char *ext;
        std::optional<int> height;
    };
    // Without a track in the id the original is taken. A named track is matched exactly, and when
    // it is not there the choice returns to the original instead of failing.
    const Case cases[] = {
        {"best_1080", false, "/v137", "/a140o", "mp4", 1080},
        {"best_4k", false, "/v137", "/a140o", "mp4", 1080},     // 2160p is only WebM: the best MP4 instead
        {"313_video", false, "/v137", "/a140o", "mp4", 1080},
        {"audio_only", true, "/a140o", nullptr, "m4a", std::nullopt},  // the original, not the louder description
        {"140_audio_en.4", true, "/a140o", nullptr, "m4a", std::nullopt},
        {"140_audio_de.3", true, "/a140g", nullptr, "m4a", std::nullopt},  // a chosen dub
        {"140_audio_en.2", true, "/a140d", nullptr, "m4a", std::nullopt},  // the chosen description
        {"251_audio_en.4", true, "/a251o", nullptr, "weba", std::nullopt},
        {"140_audio_xx.9", true, "/a140o", nullptr, "m4a", std::nullopt},  // a track the video no longer has
    };
    auto &service = YouTubeService::instance();
    for (const Case &c : cases) {
        const BestStreamUrls r = runSync(service.getBestStreamUrls(q(c.formatId), c.audioOnly, kId));
        EXPECT_EQ(QUrl(r.videoUrl).path(), q(c.video)) << c.formatId;
        EXPECT_EQ(r.audioUrl ? QUrl(*r.audioUrl).path() : QString(), c.audio ? q(c.audio) : QString()) << c.formatId;
        EXPECT_EQ(r.ext, q(c.ext)) << c.formatId;
        EXPECT_EQ(r.height, c.height) << c.formatId;
        // Found in the first case and kept through the others, whatever format was asked for.
        EXPECT_EQ(prefs->getInt(q(YouTubeService::kComboPrefsKey)), 1) << c.formatId;
    }
}

TEST_F(YouTubeServiceSite, WhenNoCombinationGivesAdaptiveStreamsTheTallestMuxedAnswerIsUsed) {
    site->playerAnswers[q("*")] = kUnplayable;
    const QList<Fmt> small{{18, "/m18", kMuxed, 640, 360}};
    const QList<Fmt> taller{{18, "/m18", kMuxed, 640, 360}, {22, "/m22", kMuxed, 1280, 720}};
    // The answer goes by client name, so it serves ANDROID with and without the SDK version.
    // Combinations 2 and 3 contain ANDROID_VR and get the taller answer, in the middle of the
    // sweep and not at either end.
    site->playerAnswers[q("ANDROID")] = answer(small);
    site->playerAnswers[q("ANDROID_VR")] = answer(taller);
    serve(taller);
    auto &service = YouTubeService::instance();
    const StreamManifest m = runSync(inside(service).getManifestWithRetry(inside(service).build(), kId));
    // Answers with muxed streams alone are set aside, and the sweep goes on. At its end the
    // tallest one wins, not the first or the last to arrive.
    EXPECT_EQ(m.muxed().size(), 2u) << "the answer with 720p";
    EXPECT_EQ(playerCalls().size(), 10) << "every combination was asked";
    EXPECT_FALSE(prefs->contains(q(YouTubeService::kComboPrefsKey))) << "an answer in part is not remembered";

    // A download tries them tallest first: 720p is cut short, so the 360p answer is taken, and the
    // task learns the height it gets.
    serve(taller, {q("/m22")});
    // The probe is part of the check here, so an answer whose stream is cut leads on to the next
    // one that was set aside.
    const BestStreamUrls r = runSync(service.getBestStreamUrls(q("best_1080"), false, kId));
    EXPECT_EQ(QUrl(r.videoUrl).path(), q("/m18"));
    EXPECT_EQ(r.height, 360);
    // With both muxed streams cut, none of the answers set aside can be used, and the download
    // fails instead of delivering a short file.
    serve(taller, {q("/m22"), q("/m18")});
    try {
        runSync(service.getBestStreamUrls(q("best_1080"), false, kId));
        ADD_FAILURE() << "a cut stream was chosen";
    } catch (const AppError &e) {
        EXPECT_EQ(e.message(), S::errQualityTruncated());
    }
}

TEST_F(YouTubeServiceSite, DeliverableHeightsAreThoseTheChoiceDeliversTable) {
    struct Case {
        const char *what;
        QList<Fmt> fmts;
        QList<qint64> heights;
        bool probed;  // the tallest joined video was probed
    };
    // In the second row there is no AAC to join, so 1080p does not count and nothing is probed. In
    // the third a request for 720 would take the tallest MP4 video up to that height, the 480p
    // one, so the muxed 720p is not offered.
    const Case cases[] = {
        {"today's IOS answer", kIosToday, {360, 720, 1080}, true},
        {"MP4 video but only Opus audio", {{18, "/m18", kMuxed, 640, 360}, {137, "/v137", kAvc, 1920, 1080}, {251, "/a251", kOpus, 0, 0, 160000}},
         {360}, false},
        {"a muxed 720p above the tallest MP4 video",
         {{22, "/m22", kMuxed, 1280, 720}, {135, "/v135", kAvc, 854, 480}, {140, "/a140", kAac, 0, 0, 130000}}, {480}, true},
        {"muxed streams only", {{18, "/m18", kMuxed, 640, 360}, {22, "/m22", kMuxed, 1280, 720}}, {360, 720}, false},
        {"a WebM muxed 360p", {{43, "/m43", kWebmMuxed, 640, 360}, {248, "/v248", kVp9, 1920, 1080}}, {360}, false},
    };
    for (const Case &c : cases) {
        const StreamManifest m = manifestOf(c.fmts);
        site->server.clearRequests();
        const DeliverableHeights d = runSync(YouTubeServiceTestAccess::deliverableHeights(m));
        EXPECT_FALSE(d.gated) << c.what;
        EXPECT_EQ(d.heights, c.heights) << c.what;
        // Probing is read from the site's log, which was cleared after the manifest had been made.
        EXPECT_EQ(!site->server.requests().isEmpty(), c.probed) << c.what;
    }
}

TEST(YouTubeServiceFailures, MappingTable) {
    S::_lang = AppLang::en;
    const VideoId id(kId);
    struct Case {
        // An exception_ptr can hold any type, so one table covers the client's exceptions,
        // AppError and std::runtime_error.
        std::exception_ptr failure;
        QString text;
    };
    // Some rows are settled by the type and others by the wording. "page", "message" and "voyage"
    // all contain "age", yet they must not read as an age limit. "Sign in, Private" has the words
    // but not the phrases, so it gets the general text. An AppError keeps its message as it is.
    const Case cases[] = {
        {std::make_exception_ptr(VideoRequiresPurchaseException(id)), q("Members only content")},
        {std::make_exception_ptr(VideoUnplayableException(q("Sign in to confirm you're not a bot"))), q("Login required or age-restricted")},
        {std::make_exception_ptr(VideoUnavailableException::unavailable(id)), q("Video not available in your region")},
        {std::make_exception_ptr(VideoUnplayableException(q("It is a BOT check"))), q("Login required or age-restricted")},
        {std::make_exception_ptr(TimeoutError(q("late"))), q("Connection failed")},
        {std::make_exception_ptr(AppError(q("Unsupported URL"))), q("Unsupported URL")},
        {std::make_exception_ptr(FatalFailureException(q("This video is private now"))), q("This video is private")},
        {std::make_exception_ptr(GeneralException(q("Sign in to confirm your age"))), q("Login required or age-restricted")},
        {std::make_exception_ptr(GeneralException(q("Bad page message"))), q("Failed to read video info: Exception: Bad page message")},
        {std::make_exception_ptr(FatalFailureException(q("Sign in, Private"))), q("Failed to read video info: FatalFailureException: Sign in, Private")},
        {std::make_exception_ptr(FatalFailureException(q("The voyage ended"))), q("Failed to read video info: FatalFailureException: The voyage ended")},
        {std::make_exception_ptr(std::runtime_error("plain")), q("Failed to read video info: plain")},
    };
    for (const Case &c : cases) {
        try {
            // The mapping returns the new failure without throwing it; rethrowing is the way to
            // get at its type and message. Any other type is caught below, so a bad row fails
            // alone and the rest still run.
            std::rethrow_exception(YouTubeServiceTestAccess::mapFailure(c.failure));
        } catch (const AppError &e) {
            EXPECT_EQ(e.message(), c.text);
        } catch (...) {
            ADD_FAILURE() << "not an AppError: " << c.text.toStdString();
        }
    }
    // The text form used above: the class name, ": " and the message.
    EXPECT_EQ(failureText(FatalFailureException(q("m"))), q("FatalFailureException: m"));
    EXPECT_EQ(errorText(std::make_exception_ptr(FatalFailureException(q("m")))), q("FatalFailureException: m"));
    // An AppError already holds text for the user, so no class name is put before it.
    EXPECT_EQ(failureText(AppError(q("shown"))), q("shown"));
    S::_lang = AppLang::ar;
}

TEST(YouTubeServiceViews, FormatViewsTable) {
    S::_lang = AppLang::en;
    // The unit is chosen before rounding, so 999999 becomes 1000K and not 1.0M. Halves go up: 1500
    // gives 2K and 1250000 gives 1.3M. 1.15, 1.45 and 9.95 lie just below the half as doubles, and
    // printing them with one decimal would give 1.1, 1.4 and 9.9. For the largest qint64, adding
    // something to round before the division would overflow.
    const std::pair<qint64, const char *> cases[] = {
        {0, "0 views"},          {999, "999 views"},          {1000, "1K views"},        {1499, "1K views"},
        {1500, "2K views"},      {12345, "12K views"},        {999999, "1000K views"},   {1000000, "1.0M views"},
        {1234567, "1.2M views"}, {1250000, "1.3M views"},     {987654321, "987.7M views"},
        {1150000, "1.2M views"}, {1450000, "1.5M views"},     {9950000, "10.0M views"},
        {std::numeric_limits<qint64>::max(), "9223372036854.8M views"},
    };
    for (const auto &c : cases) EXPECT_EQ(YouTubeServiceTestAccess::formatViews(c.first), q(c.second)) << c.first;
    S::_lang = AppLang::ar;
}
