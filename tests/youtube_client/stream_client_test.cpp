/*
 * Drives StreamClient::getManifest against a local fake site and checks both the resulting streams
 * and the requests that led to them. A test scripts the player answers by client name and other
 * answers by path, asks for the manifest with one or more API contexts, and then reads the
 * manifest, the failure and the site's request log. For each context the client loads the watch
 * page, posts a player request and probes the first stream with a HEAD. The site is shared by the
 * suite and reset before each test, while the fixture with its virtual clock is new every time.
 */
#include <gtest/gtest.h>

#include "core/clock.h"
#include "fake_youtube_site.h"
#include "support/event_loop.h"
#include "support/virtual_time.h"
#include "youtube_client/common/errors.h"
#include "youtube_client/exceptions/transient_failure_exception.h"
#include "youtube_client/exceptions/video_requires_purchase_exception.h"
#include "youtube_client/exceptions/video_unavailable_exception.h"
#include "youtube_client/videos/streams/hls_stream_info.h"
#include "youtube_client/videos/streams/stream_client.h"
#include "youtube_client/youtube_client_settings.h"
#include "youtube_client/youtube_kavrel_base.h"

using namespace zorbel;
using zorbel::test::FakeYoutubeSite;
using zorbel::test::Request;
using zorbel::test::Response;
using zorbel::test::runSync;

namespace {

const QString kId = QStringLiteral("dQw4w9WgXcQ");

// ---- player answers ----------------------------------------------------------------------------

Json format(int itag, const QString &url, const char *mimeType) {
    // Holds no length, so a test gives one through "clen" in the URL, through contentLength, or
    // through the answer to a HEAD request.
    Json f = Json::object();
    f["itag"] = itag;
    f["url"] = url.toStdString();
    f["mimeType"] = mimeType;
    f["bitrate"] = 500000;
    return f;
}

// The number of codecs decides the kind of a stream: the first type names a video and an audio
// codec, the other two name one each.
const char *kMuxedMime = "video/mp4; codecs=\"avc1.42001E, mp4a.40.2\"";
const char *kVideoMime = "video/mp4; codecs=\"avc1.640028\"";
const char *kAudioMime = "audio/mp4; codecs=\"mp4a.40.2\"";

// Builds a playable answer around the given formats. The extras, such as manifest URLs, are copied
// in last and would replace a format list of the same name.
QByteArray answer(Json formats, Json adaptive = Json::array(), Json streamingExtras = Json::object()) {
    Json streaming = Json::object();
    streaming["formats"] = std::move(formats);
    streaming["adaptiveFormats"] = std::move(adaptive);
    for (auto it = streamingExtras.begin(); it != streamingExtras.end(); ++it) streaming[it.key()] = it.value();
    Json a = Json::object();
    a["playabilityStatus"] = Json::object({{"status", "OK"}});
    a["streamingData"] = std::move(streaming);
    return QByteArray::fromStdString(a.dump());
}

QByteArray answerText(const char *json) { return QByteArray(json); }

class StreamClientTest : public ::testing::Test {
protected:
    // The waits of what runs here are on the test's clock.
    test::VirtualTime time;
    static void SetUpTestSuite() {
        // The settings are global, so the main site's origin has to point at the fake site before
        // a test sends its first request. The iOS key is a recognisable text that a test finds
        // again in the request URL.
        site = new FakeYoutubeSite();
        YoutubeClientSettings::setMainSiteOrigin(site->origin());
        YoutubeClientSettings::setIosPlayerApiKey(QStringLiteral("TESTKEY-0123456789abcdefghijklmnopqrstu"));
    }
    static void TearDownTestSuite() {
        delete site;
        site = nullptr;
        // Puts the global settings back so that later suites in the same process do not go on
        // using the origin of the deleted site.
        YoutubeClientSettings::reset();
    }
    void SetUp() override {
        // Answers, paths and page switches set by one test would otherwise reach the next one, as
        // the site outlives the fixture.
        site->reset();
    }

    // The name becomes clientName in the payload, and it selects the entry of playerAnswers: "A"
    // gets its own answer, while a name without an entry gets the one under "*".
    static std::shared_ptr<YoutubeApiClient> context(const QString &name, YoutubeApiClient::Headers headers = {}) {
        Json client = Json::object();
        client["clientName"] = name.toStdString();
        client["clientVersion"] = "2.0";
        Json payload = Json::object();
        payload["context"] = Json::object({{"client", client}});
        return std::make_shared<YoutubeApiClient>(payload, site->url("/youtubei/v1/player?prettyPrint=false"), std::move(headers));
    }
    static QString media(const QString &path) { return site->url(path); }

    // Runs the event loop until the coroutine ends and lets its exception through, so a test can
    // use EXPECT_THROW on it directly.
    StreamManifest manifest(YoutubeApiClients contexts) { return runSync(yt.videos().streamsClient()->getManifest(kId, std::move(contexts))); }
    // Returns null when the manifest succeeds, so a caller can tell a missing failure from a wrong
    // one before rethrowing it.
    std::exception_ptr failure(YoutubeApiClients contexts) {
        try {
            manifest(std::move(contexts));
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }
    QList<Request> playerRequests() const { return site->server.requestsFor("/youtubei/v1/player"); }
    static Json bodyOf(const Request &r) { return Json::parse(r.body.toStdString()); }

    static FakeYoutubeSite *site;
    // A new one for each test, so nothing it keeps between calls, such as the iOS visitor id,
    // leaks from one test into another. It is declared after the virtual clock and therefore
    // created under it.
    YoutubeKavrel yt;
};

FakeYoutubeSite *StreamClientTest::site = nullptr;

// A failure of another type becomes a fixed text, so the comparison at the call fails with a
// readable message instead of an exception leaving the test. The pointer must not be null.
template <typename E>
QString messageOf(std::exception_ptr p) {
    try {
        std::rethrow_exception(p);
    } catch (const E &e) {
        return e.message();
    } catch (...) {
        return QStringLiteral("<another failure>");
    }
}

TEST_F(StreamClientTest, NoContextsMeansNoStreamsWithoutARequest) {
    EXPECT_EQ(messageOf<VideoUnavailableException>(failure({})), "Video \"dQw4w9WgXcQ\" has no available streams");
    EXPECT_TRUE(site->server.requests().isEmpty());
    // An invalid id fails before any request too.
    EXPECT_THROW(runSync(yt.videos().streamsClient()->getManifest(QStringLiteral("not an id"), {context("A")})), ArgumentError);
    EXPECT_TRUE(site->server.requests().isEmpty());
}

TEST_F(StreamClientTest, StreamsOfAllContextsAreMergedAndTheFirstOneFoundStays) {
    // Both contexts use itag 140, but with different audio tracks. Streams with equal tags are
    // therefore duplicates just when their tracks match as well.
    Json audioA = format(140, media("/a/140-en"), kAudioMime);
    audioA["audioTrack"] = Json::object({{"displayName", "English"}, {"id", "en.4"}, {"audioIsDefault", true}});
    Json audioB = format(140, media("/b/140-fr"), kAudioMime);
    audioB["audioTrack"] = Json::object({{"displayName", "French"}, {"id", "fr.3"}, {"audioIsDefault", false}});
    site->playerAnswers["A"] = answer(Json::array({format(18, media("/a/18?clen=1500"), kMuxedMime)}), Json::array({audioA}));
    site->playerAnswers["B"] = answer(Json::array({format(18, media("/b/18?clen=1500"), kMuxedMime)}),
                                      Json::array({audioB, format(140, media("/b/140-en"), kAudioMime)}));
    // Adds the track to the dumped JSON text, right behind the closing quote of the URL. This
    // gives the last format of B the same English track as the audio of A, which makes it the
    // duplicate to be dropped.
    site->playerAnswers["B"].replace("/b/140-en\"", "/b/140-en\",\"audioTrack\":{\"displayName\":\"English\",\"id\":\"en.4\",\"audioIsDefault\":true}");

    const StreamManifest m = manifest({context("A"), context("B")});
    // Five formats come in and three stay. The second itag 18 and the second English 140 go, while
    // the French 140 is kept because its track is new.
    ASSERT_EQ(m.streams().size(), 3u);
    EXPECT_EQ(m.streams()[0]->url().path(), "/a/18");
    // The size comes from "clen=1500" in the URL.
    EXPECT_EQ(m.streams()[0]->size().totalBytes(), 1500);
    EXPECT_EQ(m.streams()[1]->url().path(), "/a/140-en");
    EXPECT_EQ(m.streams()[2]->url().path(), "/b/140-fr");
    ASSERT_EQ(m.muxed().size(), 1u);
    ASSERT_EQ(m.audioOnly().size(), 2u);
    EXPECT_EQ(m.audioOnly()[1]->audioTrack()->displayName(), "French");
    EXPECT_EQ(playerRequests().size(), 2);
    // Each context fetched its own watch page and checked its first stream.
    EXPECT_EQ(site->count("/watch"), 2);
    EXPECT_EQ(site->count("/a/18", "HEAD"), 1);
    // B's stream was probed although it is dropped as a duplicate later: the check belongs to the
    // context, the merging comes after it.
    EXPECT_EQ(site->count("/b/18", "HEAD"), 1);
}

TEST_F(StreamClientTest, AnAnswerWithoutStreamsFailsThatContextOnly) {
    site->playerAnswers["EMPTY"] = answerText(R"({"playabilityStatus": {"status": "OK"}})");
    site->playerAnswers["GOOD"] = answer(Json::array({format(18, media("/g/18?clen=10"), kMuxedMime)}));
    const QString noStreams = QStringLiteral("Video \"dQw4w9WgXcQ\" does not contain any playable streams.");

    const StreamManifest m = manifest({context("EMPTY"), context("GOOD")});
    // A failed context costs only its own streams as long as another one delivers.
    EXPECT_EQ(m.streams().size(), 1u);
    EXPECT_EQ(site->count("/watch"), 2); // one attempt for EMPTY, one for GOOD

    // The request log keeps growing within a test, so it is cleared before each new count.
    site->server.clearRequests();
    // The same pair in reverse order shows that a failure after a success does not throw away the
    // streams already found.
    EXPECT_EQ(manifest({context("GOOD"), context("EMPTY")}).streams().size(), 1u);

    site->server.clearRequests();
    // With no other context to fall back on, the failure of this one reaches the caller. It is an
    // unavailable failure, which ends the retries after one attempt.
    EXPECT_EQ(messageOf<VideoUnavailableException>(failure({context("EMPTY")})), noStreams);
    EXPECT_EQ(site->count("/watch"), 1);
}

TEST_F(StreamClientTest, AForbiddenFirstStreamFailsTheContextAfterFiveAttempts) {
    site->playerAnswers["*"] = answer(Json::array({format(18, media("/f/18?clen=10"), kMuxedMime)}));
    // The player answer itself is good. The 403 comes from the HEAD request to the stream's own
    // URL.
    site->paths["/f/18"] = Response::text(403, "no");
    const std::exception_ptr f = failure({context("WEB")});
    // Rethrowing a null pointer is not allowed, so the test has to stop here if there was no
    // failure.
    ASSERT_TRUE(f) << "the manifest did not fail";
    try {
        // Stands before the handler of its base class, which would otherwise take this exception
        // too and hide the wrong kind.
        std::rethrow_exception(f);
    } catch (const VideoUnplayableException &) {
        FAIL() << "wrong kind";
    } catch (const YoutubeKavrelException &e) {
        EXPECT_EQ(e.toString(), "YoutubeKavrelException: Video dQw4w9WgXcQ returned 403 (stream: 18)");
    }
    // The three counts are equal because each attempt starts again from the watch page rather than
    // repeating the HEAD alone.
    EXPECT_EQ(site->count("/f/18", "HEAD"), 5);
    EXPECT_EQ(site->count("/watch"), 5);
    EXPECT_EQ(playerRequests().size(), 5);
}

TEST_F(StreamClientTest, WatchPageFailuresAcrossBothRetries) {
    site->playerAnswers["*"] = answer(Json::array({format(18, media("/w/18?clen=10"), kMuxedMime)}));
    // Without "#player": five attempts of the context, each with five page attempts.
    site->player = false;
    EXPECT_EQ(messageOf<TransientFailureException>(failure({context("WEB")})), "Video watch page is broken.");
    EXPECT_EQ(site->count("/watch"), 25);
    // The page is read before the player request is sent, so a broken page means that no such
    // request goes out.
    EXPECT_EQ(playerRequests().size(), 0);
    // Without og:url: the unavailable failure spends the whole budget of both loops at once.
    site->server.clearRequests();
    // The player marker is put back so that the missing og:url is the one thing wrong with the
    // page.
    site->player = true;
    site->ogUrl = false;
    EXPECT_EQ(messageOf<VideoUnavailableException>(failure({context("WEB")})), VideoUnavailableException::unavailable(VideoId(kId)).message());
    EXPECT_EQ(site->count("/watch"), 1);
    EXPECT_EQ(playerRequests().size(), 0);
}

TEST_F(StreamClientTest, TheIosContextSendsItsVisitorIdOtherContextsNone) {
    site->playerAnswers["*"] = answer(Json::array({format(18, media("/i/18?clen=10"), kMuxedMime)}));
    site->sts.reset();
    // One object is used for both manifests, which lets the test see what the first call leaves
    // behind in it.
    const auto ios = YoutubeApiClient::ios();
    // The two calls send three player requests in a fixed order: iOS, WEB, iOS. The indexes 0 to 2
    // below rely on that.
    manifest({ios, context("WEB")});
    manifest({ios});
    EXPECT_EQ(site->count("/sw.js_data"), 1); // once per controller
    // The visitor id is fetched with the iOS user agent and a fixed consent cookie, not with the
    // cookies of a watch page.
    const Request swRequest = site->server.requestsFor("/sw.js_data").first();
    EXPECT_EQ(swRequest.header("User-Agent"), "com.google.ios.youtube/20.10.4 (iPhone16,2; U; CPU iOS 18_3_2 like Mac OS X;)");
    EXPECT_EQ(swRequest.header("Content-Type"), "application/json");
    EXPECT_EQ(swRequest.header("Cookie"), "CONSENT=YES+cb");

    const auto requests = playerRequests();
    ASSERT_EQ(requests.size(), 3);
    const Json iosBody = bodyOf(requests[0]);
    EXPECT_EQ(iosBody["context"]["client"]["visitorData"], "CgtJT1M");
    EXPECT_EQ(iosBody["videoId"], kId.toStdString());
    EXPECT_FALSE(iosBody.contains("playbackContext")); // the page has no "STS"
    // The key from the settings is put in front of the query the URL already had.
    EXPECT_EQ(requests[0].target, "/youtubei/v1/player?key=TESTKEY-0123456789abcdefghijklmnopqrstu&prettyPrint=false");
    // WEB ran right after iOS in the same call, so this shows that the visitor id does not spill
    // over into another context's payload.
    EXPECT_FALSE(bodyOf(requests[1])["context"]["client"].contains("visitorData"));
    EXPECT_EQ(bodyOf(requests[2])["context"]["client"]["visitorData"], "CgtJT1M");
    // The visitor id stays in the shared iOS payload; its JSON form keeps the field order.
    EXPECT_EQ(ios->payload()["context"]["client"]["visitorData"], "CgtJT1M");
    const Json json = ios->toJson();
    std::vector<std::string> keys;
    for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
    // Sorted keys would begin with "apiUrl". Finding "payload" first proves that the order of
    // insertion is kept.
    EXPECT_EQ(keys, (std::vector<std::string>{"payload", "apiUrl", "headers"}));
    EXPECT_EQ(json["payload"]["context"]["client"].begin().key(), "clientName");
    EXPECT_EQ(json["payload"]["context"]["client"]["utcOffsetMinutes"], 0);
}

TEST_F(StreamClientTest, ThePlayerRequestBodyAndHeaders) {
    site->playerAnswers["*"] = answer(Json::array({format(18, media("/p/18?clen=10"), kMuxedMime)}));
    // The userAgent inside the payload is more than body data: it has to turn up as the User-Agent
    // header further down.
    Json client = Json::object({{"clientName", "TVHTML5"}, {"clientVersion", "7.1"}, {"userAgent", "TV agent"}});
    Json payload = Json::object({{"context", Json::object({{"client", client}})}, {"racyCheckOk", true}});
    auto tv = std::make_shared<YoutubeApiClient>(payload, site->url("/youtubei/v1/player?prettyPrint=false"),
                                                 YoutubeApiClient::Headers{{"Origin", "https://tv.test"}, {"X-Extra", "1"}});
    manifest({tv});
    const Request req = playerRequests().first();
    const Json body = bodyOf(req);
    std::vector<std::string> keys;
    for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
    // The context's own fields come first, in their order, and the two fields of the request are
    // appended behind them.
    EXPECT_EQ(keys, (std::vector<std::string>{"context", "racyCheckOk", "videoId", "playbackContext"}));
    // The timestamp is sent as a string, not as a number. When the watch page has none, the whole
    // playbackContext is left out, as the iOS test shows.
    EXPECT_EQ(body["playbackContext"].dump(), R"({"contentPlaybackContext":{"html5Preference":"HTML5_PREF_WANTS","signatureTimestamp":"19876"}})");
    // The video id goes into a copy of the payload, so the same context can be used for another
    // video.
    EXPECT_FALSE(tv->payload().contains("videoId"));

    // The list fixes the order on the wire as well as the names. Headers outside it, which the
    // HTTP layer may add, are filtered out before the comparison.
    const QList<QByteArray> expectedOrder = {"User-Agent", "X-Youtube-Client-Name", "X-Youtube-Client-Version", "X-Goog-Visitor-Id",
                                             "Origin",     "Sec-Fetch-Mode",        "Content-Type",             "Cookie",
                                             "X-Extra",    "accept",                "accept-language"};
    QList<QByteArray> sent;
    for (const auto &h : req.headers)
        if (expectedOrder.contains(h.first)) sent << h.first;
    EXPECT_EQ(sent, expectedOrder);
    EXPECT_EQ(req.header("User-Agent"), "TV agent");
    EXPECT_EQ(req.header("X-Youtube-Client-Name"), "TVHTML5");
    EXPECT_EQ(req.header("X-Youtube-Client-Version"), "7.1");
    EXPECT_EQ(req.header("X-Goog-Visitor-Id"), "CgtQYWdl");
    // The Origin given with the context is the one that is sent, and it keeps its place among the
    // standard headers. The unknown X-Extra goes behind them.
    EXPECT_EQ(req.header("Origin"), "https://tv.test");
    EXPECT_EQ(req.header("Cookie"), "YSC=abc; VISITOR_INFO1_LIVE=xyz; PREF=hl=en; SOCS=CAI; GPS=1");
}

TEST_F(StreamClientTest, ClassificationOfPlayerFormats) {
    // Five formats cover the ways to a length: a stated 0 for 22, none at all for 133, a HEAD
    // answer for 134, and "clen" for 18 and 135. The first two are left out of the manifest.
    Json zero = format(22, media("/c/22"), kMuxedMime);
    zero["contentLength"] = "0";
    Json noLength = format(133, media("/c/133"), kVideoMime);
    Json headLength = format(134, media("/c/134"), kVideoMime);
    headLength["width"] = 640;
    headLength["height"] = 360;
    headLength["qualityLabel"] = "360p60";
    Json adaptiveMuxedCodecs = format(135, media("/c/135?clen=30"), kMuxedMime);
    adaptiveMuxedCodecs["qualityLabel"] = "1080p60";
    Response noLengthAnswer = Response::text(200, "");
    // Without this the empty body could still announce a length. The case needs a successful HEAD
    // that tells nothing about the size.
    noLengthAnswer.omitContentLength = true;
    site->paths["/c/133"] = noLengthAnswer;
    site->paths["/c/134"] = Response::text(200, QByteArray(77, 'v'));
    site->playerAnswers["*"] = answer(Json::array({format(18, media("/c/18?clen=20"), kMuxedMime), zero}),
                                      Json::array({noLength, headLength, adaptiveMuxedCodecs}));

    const StreamManifest m = manifest({context("WEB")});
    ASSERT_EQ(m.streams().size(), 3u);
    EXPECT_EQ(site->count("/c/22"), 0);          // length 0: skipped, no HEAD
    EXPECT_EQ(site->count("/c/133", "HEAD"), 1); // no length anywhere: a HEAD, then skipped
    EXPECT_EQ(site->count("/c/134", "HEAD"), 1);

    ASSERT_TRUE(dynamic_cast<const MuxedStreamInfo *>(m.streams()[0].get()));
    const auto *muxed = dynamic_cast<const MuxedStreamInfo *>(m.streams()[0].get());
    EXPECT_EQ(muxed->audioCodec(), "mp4a.40.2");
    // The codec is reported in lower case, although the format says "avc1.42001E".
    EXPECT_EQ(muxed->videoCodec(), "avc1.42001e");
    // The format states neither frame rate nor quality label, so the rate falls back to 24 and the
    // quality to unknown.
    EXPECT_EQ(muxed->framerate().framesPerSecond(), 24);
    EXPECT_EQ(muxed->videoQuality(), VideoQuality::unknown);
    EXPECT_EQ(muxed->bitrate().bitsPerSecond(), 500000);

    const auto *byHead = dynamic_cast<const VideoOnlyStreamInfo *>(m.streams()[1].get());
    ASSERT_TRUE(byHead);
    // Neither the format nor its URL gives a length, so the size is that of the 77-byte answer to
    // the HEAD request.
    EXPECT_EQ(byHead->size().totalBytes(), 77);
    EXPECT_EQ(byHead->videoResolution(), VideoResolution(640, 360));
    // The label is not passed through as it came: "360p60" loses its frame rate, as "1080p60" does
    // for the next stream.
    EXPECT_EQ(byHead->qualityLabel(), "360p");

    const auto *adaptive = dynamic_cast<const VideoOnlyStreamInfo *>(m.streams()[2].get());
    ASSERT_TRUE(adaptive); // both codecs, but an adaptive format: video-only
    EXPECT_EQ(adaptive->qualityLabel(), "1080p");
    // This format has no width or height, so the resolution is derived from the quality: 1080p
    // gives 1920 x 1080. The stream before it keeps its stated 640 x 360.
    EXPECT_EQ(adaptive->videoResolution(), VideoResolution(1920, 1080));
}

TEST_F(StreamClientTest, DashAndHlsManifestsAddTheirStreams) {
    const QString dash = QStringLiteral(R"(<?xml version="1.0"?>
<MPD><Period><AdaptationSet mimeType="audio/mp4">
  <Representation id="139" codecs="mp4a.40.5"><BaseURL>%1</BaseURL></Representation>
</AdaptationSet></Period></MPD>)").arg(media("/d/139"));
    // The URL is inserted with a single arg call. It contains "%3D" and "%3B", which a further arg
    // call would take for place markers.
    const QString hls = QStringLiteral("#EXTM3U\n#EXT-X-INDEPENDENT-SEGMENTS\n"
                                       "#EXT-X-STREAM-INF:BANDWIDTH=1234,CODECS=\"mp4a.40.5,avc1.42c00b\",RESOLUTION=256x144,FRAME-RATE=30\n"
                                       "%1\n").arg(media("/h/itag/91/sgoap/clen%3D100%3Bdur%3D10.000/sgovp/clen%3D900%3Bdur%3D10.000/playlist"));
    site->paths["/manifest/dash"] = Response::text(200, dash.toUtf8(), "application/dash+xml");
    site->paths["/manifest/hls"] = Response::text(200, hls.toUtf8(), "application/x-mpegurl");
    Json extras = Json::object({{"dashManifestUrl", media("/manifest/dash").toStdString()}, {"hlsManifestUrl", media("/manifest/hls").toStdString()}});
    // One ordinary format goes along with the two manifests, so the list must hold the player's
    // stream first, then the DASH one, then the HLS one.
    site->playerAnswers["*"] = answer(Json::array({format(18, media("/m/18?clen=10"), kMuxedMime)}), Json::array(), extras);

    const StreamManifest m = manifest({context("WEB")});
    ASSERT_EQ(m.streams().size(), 3u);
    const auto *dashAudio = dynamic_cast<const AudioOnlyStreamInfo *>(m.streams()[1].get());
    ASSERT_TRUE(dashAudio);
    EXPECT_EQ(dashAudio->tag(), 139);
    // No answer is set for this path, so the 1000 bytes are what the fake site reports by default.
    EXPECT_EQ(dashAudio->size().totalBytes(), 1000); // from its HEAD
    // The Representation has no bandwidth attribute, and a missing bitrate becomes 0 instead of
    // dropping the stream.
    EXPECT_EQ(dashAudio->bitrate().bitsPerSecond(), 0);
    EXPECT_EQ(site->count("/d/139", "HEAD"), 1);
    const auto *hlsMuxed = dynamic_cast<const HlsMuxedStreamInfo *>(m.streams()[2].get());
    ASSERT_TRUE(hlsMuxed);
    // HLS streams carry their data in the path: the tag follows "/itag/".
    EXPECT_EQ(hlsMuxed->tag(), 91);
    // Audio and video have a length each in the path, clen 100 under sgoap and 900 under sgovp,
    // both percent-encoded. The size is their sum, 100 + 900.
    EXPECT_EQ(hlsMuxed->size().totalBytes(), 1000);
    EXPECT_EQ(hlsMuxed->videoResolution(), VideoResolution(256, 144));
    EXPECT_EQ(hlsMuxed->container().name(), "m3u8");
}

TEST_F(StreamClientTest, HlsVideoOnlyRecordsKeepTheirAudioItag) {
    // The record names a video codec alone and refers to its sound through AUDIO="140", which
    // makes it a video stream and not a muxed one.
    const QString hls = QStringLiteral("#EXTM3U\n#EXT-X-INDEPENDENT-SEGMENTS\n"
                                       "#EXT-X-STREAM-INF:BANDWIDTH=5000,CODECS=\"avc1.4d401e\",RESOLUTION=640x360,AUDIO=\"140\"\n"
                                       "%1\n").arg(media("/hv/itag/134/sgovp/clen%3D900%3Bdur%3D10.000/playlist"));
    site->paths["/manifest/hls"] = Response::text(200, hls.toUtf8(), "application/x-mpegurl");
    Json extras = Json::object({{"hlsManifestUrl", media("/manifest/hls").toStdString()}});
    site->playerAnswers["*"] = answer(Json::array({format(18, media("/hv/18?clen=10"), kMuxedMime)}), Json::array(), extras);

    const StreamManifest m = manifest({context("WEB")});
    ASSERT_EQ(m.streams().size(), 2u);
    const auto *video = dynamic_cast<const HlsVideoStreamInfo *>(m.streams()[1].get());
    ASSERT_TRUE(video);
    EXPECT_EQ(video->tag(), 134);
    // The itag from the AUDIO attribute is kept so that the matching audio stream can be found for
    // this picture.
    EXPECT_EQ(video->audioItag(), 140);
    // Only the sgovp part is in this path, so its clen of 900 is the whole size.
    EXPECT_EQ(video->size().totalBytes(), 900);
    EXPECT_EQ(video->videoCodec(), "avc1.4d401e");
}

TEST_F(StreamClientTest, PlayabilityChecksFailAfterOneAttempt) {
    const QByteArray preview = QByteArrayLiteral(R"({"playabilityStatus": {"status": "UNPLAYABLE", "errorScreen":
        {"playerLegacyDesktopYpcTrailerRenderer": {"trailerVideoId": "trailer0001"}}}})");
    struct Case {
        const char *name;
        QByteArray answer;
        QString expected;
        int attempts;
    };
    // The first three rows are verdicts about the video itself and stop after one attempt. The
    // last one has a mime type without codecs, an ordinary failure that costs 1 and is therefore
    // tried five times. In the first row the trailer id turns the purchase failure into its
    // preview form.
    const Case cases[] = {
        {"preview", preview, VideoRequiresPurchaseException::preview(VideoId(kId), VideoId(QStringLiteral("trailer0001"))).toString(), 1},
        {"payment", R"({"playabilityStatus": {"status": "UNPLAYABLE", "reason": "This video requires payment to watch."}})",
         VideoRequiresPurchaseException(VideoId(kId)).toString(), 1},
        {"unplayable", R"({"playabilityStatus": {"status": "LOGIN_REQUIRED", "reason": "Sign in"}})",
         VideoUnplayableException::unplayable(VideoId(kId), "Sign in").toString(), 1},
        {"no codec", answer(Json::array({format(18, media("/n/18?clen=10"), "video/mp4")})),
         "YoutubeKavrelException: Could not extract stream codec", 5},
    };
    for (const Case &c : cases) {
        // The log starts empty for each row, as the attempts are counted by the player requests in
        // it.
        site->server.clearRequests();
        site->playerAnswers["*"] = c.answer;
        const std::exception_ptr f = failure({context("WEB")});
        // A row that does not fail is reported and skipped, so the rows after it still run and no
        // null pointer is rethrown.
        if (!f) {
            ADD_FAILURE() << c.name << ": the manifest did not fail";
            continue;
        }
        try {
            std::rethrow_exception(f);
        } catch (const YoutubeKavrelException &e) {
            EXPECT_EQ(e.toString(), c.expected) << c.name;
        }
        EXPECT_EQ(playerRequests().size(), c.attempts) << c.name;
    }
}

TEST_F(StreamClientTest, AProgramErrorFailsTheContextAndTheLoopGoesOn) {
    // A format whose container is none of the four ("ogg"): a program error, not retried.
    site->playerAnswers["*"] = answer(Json::array({format(18, media("/e/18?clen=10"), "video/ogg; codecs=\"theora, vorbis\"")}));
    EXPECT_THROW(manifest({context("WEB")}), ArgumentError); // "ogg" is no container
    // A single page load proves that the error was not retried. An ordinary failure at this point
    // would have led to five.
    EXPECT_EQ(site->count("/watch"), 1);
    site->server.clearRequests();
    // The entry for "GOOD" goes before "*", so WEB still gets the ogg answer in the next call
    // while GOOD gets a usable one.
    site->playerAnswers["GOOD"] = answer(Json::array({format(18, media("/e/18?clen=10"), kMuxedMime)}));
    // The first context ends in a program error, yet the loop moves on to the second and its
    // stream makes the manifest succeed.
    EXPECT_EQ(manifest({context("WEB"), context("GOOD")}).streams().size(), 1u);
}

} // namespace
