/*
 * Runs the SoundCloud reader through the service's own fetch against a fake site, and checks both
 * the result and the requests made to get it. The fixture's resolve and progressive stream
 * handlers read the fixture's members when a request arrives, so a test steers the API by
 * assigning them, even between two fetches. Most tests follow the client id: a remembered id goes
 * before the configured one, a 401 or 403 sends the reader to the home page's scripts for another,
 * and an id that works is remembered. The remembered id and the reader settings outlive a fixture,
 * so they are reset around each test.
 */
#include "services/social/soundcloud.h"

#include <QUrlQuery>

#include "services/social/reader_settings.h"
#include "services/social/social_fetch.h"
#include "site_test_support.h"

using namespace zorbel;
using namespace zorbel::test;

namespace {

const QString kWeb = QStringLiteral("soundcloud.com");
const QString kApi = QStringLiteral("api-v2.soundcloud.com");
const QString kAssets = QStringLiteral("a-v2.sndcdn.com");
// The ids in these tests are all 32 letters and digits and differ from each other, so a recorded
// request shows which one was used.
const QString kConfigured = QStringLiteral("C0nfiguredC0nfiguredC0nfigured12");
const QString kFresh = QStringLiteral("Fr3shCl1entIdFr3shCl1entIdAbCdEf"); // the one script_with_id.js holds
// Compared below with the raw request target, so the colons must arrive unescaped.
const char *kProgressive = "/media/soundcloud:tracks:123456789/bbb/stream/progressive";
const char *kUserAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36";

// Empty when the request has no client_id. No test puts an empty string in `accepted`, so such a
// request is refused like a wrong id.
QString clientIdOf(const Request &r) { return QUrlQuery(r.url).queryItemValue(QStringLiteral("client_id")); }

// GoogleTest builds a new fixture for each test, so the changes a test makes to the members or the
// answers end with it.
class SoundCloud : public ::testing::Test {
protected:
    SoundCloud() {
        // The API takes the ids in `accepted`; it answers `refusal` to any other.
        site.answer(kApi, QStringLiteral("/resolve"), [this](const Request &r) {
            // `refusal` sets the status of the resolve step only, which lets a test choose between
            // 401 and 403.
            if (!accepted.contains(clientIdOf(r))) return jsonAnswer(refusal, R"({"code":401})");
            return jsonAnswer(200, track);
        });
        site.answer(kApi, q(kProgressive), [this](const Request &r) {
            // The stream step checks the id too, so a fetch that resolved with a new id but asked
            // for the stream with the old one would fail here.
            if (!accepted.contains(clientIdOf(r))) return jsonAnswer(401, "{}");
            return jsonAnswer(200, R"({"url":"https://cf-media.sndcdn.example.net/track.mp3?Policy=p&Signature=s"})");
        });
        // Answers whatever id is sent, so the HLS test covers the choice of stream and not the id.
        site.answer(kApi, QStringLiteral("/media/t/ccc/stream/hls"),
                    jsonAnswer(200, R"({"url":"https://cf-hls-media.sndcdn.example.net/playlist/track.m3u8"})"));
        site.answer(kWeb, QStringLiteral("/"), Response::text(200, siteFixture("soundcloud", "home.html"), "text/html"));
        // Answered although the reader should stop before it: a needless read then shows up in
        // scriptsRead() instead of as a failed request.
        site.answer(kAssets, QStringLiteral("/assets/0-1a2b3c.js"), Response::text(200, siteFixture("soundcloud", "script_first.js"), "application/javascript"));
        site.answer(kAssets, QStringLiteral("/assets/49-4d5e6f.js"), Response::text(200, siteFixture("soundcloud", "script_with_id.js"), "application/javascript"));
        site.answer(kAssets, QStringLiteral("/assets/app-7g8h9i.js"), Response::text(200, siteFixture("soundcloud", "script_last.js"), "application/javascript"));
    }
    // Also called by hand where one test runs several cases. It resets the ids only: `accepted`,
    // `refusal`, `track`, the answers and the recorded requests stay as they are.
    void SetUp() override {
        social::setRememberedSoundCloudClientIdForTesting(std::nullopt);
        social::ReaderSettings::setSoundCloudClientId(kConfigured);
    }
    // Without this, a test that runs later in the same process could start with an id remembered
    // here.
    void TearDown() override {
        social::setRememberedSoundCloudClientIdForTesting(std::nullopt);
        social::ReaderSettings::reset();
    }

    // The ids in the order they were sent, repeats included, since the last clearRequests().
    // Comparing the whole list therefore checks the number of attempts as well as their order.
    QStringList resolveIds() const {
        QStringList ids;
        for (const Request &r : site.requestsTo(kApi, QStringLiteral("/resolve"))) ids.append(clientIdOf(r));
        return ids;
    }
    QStringList scriptsRead() const {
        QStringList paths;
        for (const Request &r : site.requestsTo(kAssets)) paths.append(r.path);
        return paths;
    }

    // While this is empty, the API refuses every id.
    QSet<QString> accepted;
    int refusal = 401;
    // What a successful resolve returns, whatever link was asked for.
    QByteArray track = siteFixture("soundcloud", "track.json");
    // Declared last, so it is built after the members its handlers read and destroyed before them.
    FakeSite site{{kWeb, kApi, kAssets, QStringLiteral("m.soundcloud.com"), QStringLiteral("on.soundcloud.com")}};
};

} // namespace

// Only the scheme and the host change; the path and the query come through, as `?in=x` shows. The
// api host is not rewritten.
TEST(SoundCloudLink, SchemeAndHostMadeCanonical) {
    const struct {
        const char *link, *canonical;
    } cases[] = {
        {"https://m.soundcloud.com/late-hours/night-drive", "https://soundcloud.com/late-hours/night-drive"},
        {"http://www.soundcloud.com/late-hours/night-drive?in=x", "https://soundcloud.com/late-hours/night-drive?in=x"},
        {"https://on.soundcloud.com/AbCd", "https://soundcloud.com/AbCd"},
        {"https://soundcloud.com/a/b", "https://soundcloud.com/a/b"},
        {"https://api.soundcloud.com/tracks/1", "https://api.soundcloud.com/tracks/1"},
        {"https://soundcloud.community/x", "https://soundcloud.community/x"}, // the domain, not a longer name
    };
    for (const auto &c : cases) EXPECT_EQ(social::canonicalSoundCloudLink(q(c.link)), q(c.canonical)) << c.link;
}

TEST_F(SoundCloud, TheConfiguredIdWorksAndIsRemembered) {
    accepted = {kConfigured};
    const Outcome got = fetchThroughService(q("https://m.soundcloud.com/late-hours/night-drive"));
    // An assertion and not an expectation, because the lines below look into the result.
    ASSERT_TRUE(got.info) << got.failure.toStdString();
    ASSERT_EQ(got->formats.size(), 1);
    const VideoFormat &f = got->formats[0];
    EXPECT_EQ(f.formatId, "sc_audio");
    EXPECT_EQ(f.ext, "mp3"); // the progressive stream, though HLS comes first
    EXPECT_EQ(f.acodec, q("mp3"));
    EXPECT_EQ(f.vcodec, std::nullopt);
    EXPECT_TRUE(f.isAudioOnly());
    EXPECT_EQ(f.url, q("https://cf-media.sndcdn.example.net/track.mp3?Policy=p&Signature=s"));
    EXPECT_EQ(f.refererHeader, std::nullopt);
    EXPECT_EQ(got->id, "123456789");
    EXPECT_EQ(got->platform, q("soundcloud"));
    EXPECT_EQ(got->title, "Night Drive (demo)");
    EXPECT_EQ(got->thumbnail, q("https://i1.sndcdn.example.net/artworks-000111-abcdef-t500x500.jpg"));
    // The milliseconds are cut down to whole seconds, not rounded: 215,999 / 1000 gives 215, not
    // 216.
    EXPECT_EQ(got->duration, 215); // 215,999 ms
    EXPECT_EQ(got->uploader, q("LateHours"));
    // A configured id that works is remembered too, not just a scraped one.
    EXPECT_EQ(social::rememberedSoundCloudClientId(), kConfigured);

    const auto resolves = site.requestsTo(kApi, QStringLiteral("/resolve"));
    ASSERT_EQ(resolves.size(), 1);
    // The link is made canonical before it is encoded: the m. host passed in above arrives as
    // soundcloud.com, with its colon and slashes percent-encoded so that it stays a single query
    // value.
    EXPECT_EQ(resolves[0].target, "/resolve?url=https%3A%2F%2Fsoundcloud.com%2Flate-hours%2Fnight-drive&client_id=" + kConfigured.toLatin1());
    EXPECT_EQ(resolves[0].header("User-Agent"), kUserAgent);
    const auto streams = site.requestsTo(kApi, q(kProgressive));
    ASSERT_EQ(streams.size(), 1);
    EXPECT_EQ(streams[0].target, QByteArray(kProgressive) + "?client_id=" + kConfigured.toLatin1());
    EXPECT_EQ(streams[0].header("User-Agent"), kUserAgent);
    EXPECT_TRUE(site.requestsTo(kWeb).isEmpty()); // no scrape
}

// Covers the whole recovery inside one fetch: a 401 for the configured id, the scrape, a second
// resolve, then the stream.
TEST_F(SoundCloud, ARefusedIdIsReplacedByTheOneOfTheSitesScripts) {
    accepted = {kFresh};
    const Outcome got = fetchThroughService(q("https://soundcloud.com/late-hours/night-drive"));
    ASSERT_TRUE(got.info) << got.failure.toStdString();
    EXPECT_EQ(got->formats[0].url, q("https://cf-media.sndcdn.example.net/track.mp3?Policy=p&Signature=s"));
    // The refused id, then the scraped one; the stream request carries the new one.
    EXPECT_EQ(resolveIds(), QStringList({kConfigured, kFresh}));
    // value(0) gives an empty request when none was recorded, so a missing request fails the
    // comparison instead of reading past the end of the list.
    EXPECT_EQ(clientIdOf(site.requestsTo(kApi, q(kProgressive)).value(0)), kFresh);
    // The last script first, then the one before it, which holds the id; the first is never read.
    EXPECT_EQ(scriptsRead(), QStringList({q("/assets/app-7g8h9i.js"), q("/assets/49-4d5e6f.js")}));
    EXPECT_EQ(site.requestsTo(kWeb, QStringLiteral("/")).value(0).header("User-Agent"), kUserAgent);
    EXPECT_EQ(social::rememberedSoundCloudClientId(), kFresh);

    // The next fetch starts with the remembered id: one resolve, no scrape.
    site.server.clearRequests();
    ASSERT_TRUE(fetchThroughService(q("https://soundcloud.com/late-hours/night-drive")).info);
    // The configured id is still set and would be refused, so a single resolve with the fresh id
    // shows that the remembered one goes first.
    EXPECT_EQ(resolveIds(), QStringList({kFresh}));
    EXPECT_TRUE(site.requestsTo(kWeb).isEmpty());
}

TEST_F(SoundCloud, ARememberedIdThatIsRefusedIsDroppedBeforeTheScrape) {
    // The test above recovers from a 401; here a 403 must lead to the same scrape.
    refusal = 403;
    accepted = {kFresh};
    const QString stale = QStringLiteral("St4leSt4leSt4leSt4leSt4leSt4le12");
    // Must come after SetUp(), which clears the remembered id.
    social::setRememberedSoundCloudClientIdForTesting(stale);
    const Outcome got = fetchThroughService(q("https://soundcloud.com/late-hours/night-drive"));
    ASSERT_TRUE(got.info) << got.failure.toStdString();
    EXPECT_EQ(resolveIds(), QStringList({stale, kFresh}));
    EXPECT_EQ(social::rememberedSoundCloudClientId(), kFresh);

    // A stale id and a site whose scripts hold none: the fetch fails, and the stale id is gone,
    // so the next fetch tries the configured one.
    site.answer(kAssets, QStringLiteral("/assets/49-4d5e6f.js"), Response::text(200, "no id here", "application/javascript"));
    // The first half left the fresh id remembered, so the stale one has to be put back.
    social::setRememberedSoundCloudClientIdForTesting(stale);
    accepted = {kConfigured};
    site.server.clearRequests();
    EXPECT_EQ(fetchThroughService(q("https://soundcloud.com/late-hours/night-drive")).failure, "Failed to extract video (SoundCloud)");
    // The API would now take the configured id, yet this fetch does not fall back to it. Only the
    // next one does, once the stale id has been dropped.
    EXPECT_EQ(resolveIds(), QStringList({stale}));
    EXPECT_EQ(social::rememberedSoundCloudClientId(), std::nullopt);
    site.server.clearRequests();
    ASSERT_TRUE(fetchThroughService(q("https://soundcloud.com/late-hours/night-drive")).info);
    EXPECT_EQ(resolveIds(), QStringList({kConfigured}));
}

// Each case ends in the same failure text, so the list of resolves is what tells them apart. When
// the scrape yields the id that was just refused, there is no second resolve; a different id gets
// exactly one more try.
TEST_F(SoundCloud, RefusedEvenAfterTheScrape) {
    const struct {
        const char *name;
        int refusal;
        QString scriptId; // what the middle script holds
        QStringList resolves;
    } cases[] = {
        {"the scrape finds the refused id", 403, kConfigured, {kConfigured}},
        {"the new id is refused too", 401, kFresh, {kConfigured, kFresh}},
        {"no script holds an id", 401, QString(), {kConfigured}},
    };
    for (const auto &c : cases) {
        // Starts each case from the configured id with nothing remembered, whatever the case
        // before it left behind.
        SetUp();
        refusal = c.refusal;
        accepted = {};
        const QByteArray script = c.scriptId.isEmpty() ? QByteArray("x") : "a={client_id:\"" + c.scriptId.toLatin1() + "\"}";
        site.answer(kAssets, QStringLiteral("/assets/49-4d5e6f.js"), Response::text(200, script, "application/javascript"));
        // resolveIds() reads all recorded requests, so those of the case before must go first.
        site.server.clearRequests();
        EXPECT_EQ(fetchThroughService(q("https://soundcloud.com/late-hours/night-drive")).failure, "Failed to extract video (SoundCloud)")
            << c.name;
        EXPECT_EQ(resolveIds(), c.resolves) << c.name;
    }
    // The home page cannot be fetched: no id, the same failure.
    SetUp();
    // The API still leads to the fake server, where `accepted` is empty and the id is refused. The
    // web host leads to port 1 on the loopback address, where nothing is expected to listen, so
    // the scrape fails on its first request.
    HttpClient::setHostOverridesForTesting({{kApi, site.server.url({})}, {kWeb, QStringLiteral("http://127.0.0.1:1")}});
    EXPECT_EQ(fetchThroughService(q("https://soundcloud.com/late-hours/night-drive")).failure, "Failed to extract video (SoundCloud)");
}

TEST_F(SoundCloud, StreamsAndTrackFields) {
    accepted = {kConfigured};
    // Only HLS: the first one, as a playlist.
    track = siteFixture("soundcloud", "track_hls_only.json");
    const Outcome hls = fetchThroughService(q("https://soundcloud.com/a/b"));
    ASSERT_TRUE(hls.info) << hls.failure.toStdString();
    // The address is that of an .m3u8 playlist, but the format's extension is `ts`.
    EXPECT_EQ(hls->formats[0].ext, "ts");
    EXPECT_EQ(hls->formats[0].url, q("https://cf-hls-media.sndcdn.example.net/playlist/track.m3u8"));
    // Without id, title, artwork, duration and user.
    EXPECT_EQ(hls->id, social::fallbackId(q("https://soundcloud.com/a/b")));
    EXPECT_EQ(hls->title, "SoundCloud Track");
    EXPECT_EQ(hls->thumbnail, std::nullopt);
    // A missing duration gives 0, while a missing thumbnail or uploader stays unset.
    EXPECT_EQ(hls->duration, 0);
    EXPECT_EQ(hls->uploader, std::nullopt);
}

// Three kinds of text are told apart: the plain one when the track offers no usable stream, one
// with a detail after a colon when the answer has the wrong shape or the transport fails, and one
// naming SoundCloud when the resolve is refused.
TEST_F(SoundCloud, Failures) {
    accepted = {kConfigured};
    // A `failure` that ends in a colon and a space is only the start of the expected text, since
    // the detail after it is not fixed here; the others must match in full.
    const struct {
        const char *name;
        QByteArray track;
        const char *failure;
    } cases[] = {
        {"no media", R"({"id":1})", "Failed to extract video"},
        {"no transcodings", R"({"media":{}})", "Failed to extract video"},
        {"empty transcodings", R"({"media":{"transcodings":[]}})", "Failed to extract video"},
        {"transcoding without address", R"({"media":{"transcodings":[{"format":{"protocol":"progressive"}}]}})", "Failed to extract video"},
        {"stream refused", R"({"media":{"transcodings":[{"url":"https://api-v2.soundcloud.com/media/refused"}]}})", "Failed to extract video"},
        {"stream without address", R"({"media":{"transcodings":[{"url":"https://api-v2.soundcloud.com/media/empty"}]}})", "Failed to extract video"},
        {"track not an object", R"([1])", "Failed to extract video: "},
        {"track not JSON", "<html>", "Failed to extract video: "},
        {"transcodings of the wrong kind", R"({"media":{"transcodings":{}}})", "Failed to extract video: "},
    };
    site.answer(kApi, QStringLiteral("/media/refused"), jsonAnswer(404, "{}"));
    site.answer(kApi, QStringLiteral("/media/empty"), jsonAnswer(200, R"({"location":"x"})"));
    for (const auto &c : cases) {
        // The resolve handler returns this member, so assigning it is enough to change the API's
        // answer.
        track = c.track;
        const QString failure = fetchThroughService(q("https://soundcloud.com/a/b")).failure;
        if (QByteArray(c.failure).endsWith(": ")) EXPECT_TRUE(failure.startsWith(q(c.failure))) << c.name << ": " << failure.toStdString();
        else EXPECT_EQ(failure, q(c.failure)) << c.name;
    }
    // A resolve the API answers with another refusal than 401 or 403.
    site.answer(kApi, QStringLiteral("/resolve"), jsonAnswer(404, "{}"));
    // The fixed 404 has taken the place of the fixture's handler, so `accepted` no longer plays a
    // part, although it still holds the configured id.
    EXPECT_EQ(fetchThroughService(q("https://soundcloud.com/a/gone")).failure, "Failed to extract video (SoundCloud)");
    // The API cannot be reached: the transport's text, without the client id.
    HttpClient::setHostOverridesForTesting({{kApi, QStringLiteral("http://127.0.0.1:1")}});
    const QString failure = fetchThroughService(q("https://soundcloud.com/a/b")).failure;
    EXPECT_TRUE(failure.startsWith(q("Failed to extract video: "))) << failure.toStdString();
    // The id travels in the query of the request's address, so an error text that quoted the full
    // address would show it to the user.
    EXPECT_FALSE(failure.contains(kConfigured));
}
