/*
 * Drives a real DownloadProvider through everything that can bring it a link: typed text, program
 * arguments, quick add, magnets and the clipboard. A fetch leaves either a preview in videoInfo or
 * a text in fetchError, and a start turns the preview into a task at the head of the queue. Tests
 * that need a task to stay queued switch the runner's ready flag off first, then switch it on and
 * run the queue by hand. Files come from a real nginx or from the small test server, both on the
 * loopback address. The last part checks the choice of a format by height as a plain table,
 * without a provider.
 */
#include "intake_fixture.h"

#include <QScopeGuard>
#include <QTcpServer>

#include "desktop/clipboard_monitor_service.h"
#include "support/log_capture.h"
#include "support/nginx_server.h"
#include "support/test_http_server.h"

using namespace zorbel;
using namespace zorbel::test;
using namespace std::chrono_literals;

namespace {

// Adds a local HTTP server to the fixture. TearDown drops the provider before the members are
// destroyed, so the server outlives whatever the provider still has open to it.
class IntakeTest : public IntakeFixture {
protected:
    TestHttpServer &server() { return _server; }

private:
    TestHttpServer _server;
};

// Gives a loopback port on which nothing listens. Port 0 lets the system pick a free one; the
// number is read before the listener is destroyed on return, which closes the port, so that a
// later connection is refused.
quint16 closedPort() {
    QTcpServer s;
    EXPECT_TRUE(s.listen(QHostAddress::LocalHost, 0));
    return s.serverPort();
}

// Builds a format with just the fields the choice looks at. The text "none" as a codec marks a
// missing stream, and an empty height means the site gave none.
VideoFormat format(std::optional<qint64> height, const char *vcodec, const char *acodec, const char *id) {
    VideoFormat f;
    f.formatId = q(id);
    f.height = height;
    f.vcodec = q(vcodec);
    f.acodec = q(acodec);
    return f;
}

} // namespace

// ---- the road of a pasted plain link, on a real nginx -----------------------------------------

TEST_F(IntakeTest, ALinkWithoutSchemePreviewsDownloadsAndEndsInDocuments) {
    // 3145733 bytes: just over 3 MiB, so the size is shown as "3.0 MB" while the byte count and
    // the content must still match exactly.
    const QByteArray body = patterned(3 * 1024 * 1024 + 5);
    writeFile(temp.filePath(q("www/files/report final.pdf")), body);
    NginxServer nginx(temp.filePath(q("www")));
    nginx.useTls(); // the link gets "https://" in front of it
    ASSERT_TRUE(nginx.start()) << nginx.errorText().toStdString();

    // arg() replaces the lowest-numbered marker, here %1, so the %20 in the path stays as typed. A
    // second arg() on this text would overwrite it.
    const QString typed = q("127.0.0.1:%1/files/report%20final.pdf").arg(nginx.port());
    fetch(typed);
    // The message is evaluated only when the assertion fails, that is, when fetchError holds a
    // value, so dereferencing it here is valid.
    ASSERT_FALSE(provider->fetchError) << provider->fetchError->toStdString();
    ASSERT_TRUE(provider->videoInfo);
    EXPECT_EQ(provider->videoInfo->title, q("report final.pdf"));
    EXPECT_TRUE(provider->videoInfo->isDirect);
    EXPECT_EQ(provider->videoInfo->formats.first().filesize, body.size());
    // For a direct file the preview carries the size text in viewCount: 3145733 / 1048576 gives
    // 3.0.
    EXPECT_EQ(provider->videoInfo->viewCount, q("3.0 MB"));
    EXPECT_FALSE(provider->isFetching);
    EXPECT_FALSE(provider->isFetchingFile);

    // Held in the queue while the runner is not ready, so the second start meets the first task.
    inside(*provider).setReady(false);
    // Started with the text as typed, without the scheme, which must still be matched to the
    // preview made from it.
    runSync(provider->startDownload(typed));
    auto task = newestTask();
    ASSERT_TRUE(task);
    const QString normalised = q("https://") + typed;
    EXPECT_EQ(task->url, normalised) << "the task fetches the link the preview was made from";
    EXPECT_EQ(task->status, DownloadStatus::queued);

    // The same file under its full link. The queued task was started from the shorter text, so
    // this counts as a duplicate only if the normalised links are compared.
    fetch(normalised);
    ASSERT_TRUE(provider->videoInfo);
    runSync(provider->startDownload(normalised));
    // The refusal is told through fetchError, the same field a failed fetch uses, and the list
    // keeps its single task.
    EXPECT_EQ(provider->fetchError, S::errDuplicateUrl());
    EXPECT_EQ(provider->queue->tasks.size(), 1);

    // Set up before the queue runs, because the toast checked at the end is written to the log
    // when the download completes.
    LogCapture log;
    provider->settings->autoCategorize = true;
    provider->settings->toastNotif = true;
    inside(*provider).setReady(true);
    inside(*provider).processQueue();
    ASSERT_TRUE(waitForStatus(task, DownloadStatus::completed)) << toString(task->status).toStdString() << " "
                                                                 << task->errorMessage.value_or(QString()).toStdString();
    // With autoCategorize on, a pdf ends in the Documents folder inside the download folder, under
    // its decoded name: a blank in place of %20.
    const QString expected = QDir(downloadDir()).filePath(q("Documents/report final.pdf"));
    ASSERT_TRUE(task->filePath);
    EXPECT_EQ(*task->filePath, expected);
    EXPECT_EQ(task->category, q("Documents"));
    EXPECT_EQ(readFile(expected), body);
    // No copy may stay behind at the top of the download folder.
    EXPECT_FALSE(QFileInfo::exists(QDir(downloadDir()).filePath(q("report final.pdf"))));
    // Waited for instead of checked at once, so the test does not depend on the toast being logged
    // before the status turns completed.
    EXPECT_TRUE(waitUntil([&]() { return log.contains(q("Notification: Zorbel — report final.pdf")); }));
    EXPECT_FALSE(provider->pendingInstaller);
}

TEST_F(IntakeTest, ANameWithBlanksIsKeptInThePreviewAndTheFile) {
    const QByteArray body = patterned(3 * 1024 * 1024 + 7);
    writeFile(temp.filePath(q("www/my report 2024.pdf")), body);
    NginxServer nginx(temp.filePath(q("www")));
    ASSERT_TRUE(nginx.start()) << nginx.errorText().toStdString();

    // Typed with its blanks; it goes to the server as %20.
    const QString typed = q("http://127.0.0.1:%1/my report 2024.pdf").arg(nginx.port());
    fetch(typed);
    ASSERT_FALSE(provider->fetchError) << provider->fetchError->toStdString();
    ASSERT_TRUE(provider->videoInfo);
    EXPECT_EQ(provider->videoInfo->title, q("my report 2024.pdf"));
    EXPECT_EQ(provider->videoInfo->formats.first().filesize, body.size());

    // Without categories the file stays at the top of the download folder, which is what the
    // expected path below relies on.
    provider->settings->autoCategorize = false;
    runSync(provider->startDownload(typed));
    auto task = newestTask();
    ASSERT_TRUE(task);
    ASSERT_TRUE(waitForStatus(task, DownloadStatus::completed)) << toString(task->status).toStdString() << " "
                                                                 << task->errorMessage.value_or(QString()).toStdString();
    const QString expected = QDir(downloadDir()).filePath(q("my report 2024.pdf"));
    EXPECT_EQ(task->filePath, expected);
    EXPECT_EQ(readFile(expected), body);
}

TEST_F(IntakeTest, ALinkTheServerRefusesFailsAtFetchWithTheServersAnswerInTheUsersLanguage) {
    writeFile(temp.filePath(q("www/here.zip")), QByteArray(100, 'h'));
    NginxServer nginx(temp.filePath(q("www")));
    ASSERT_TRUE(nginx.start()) << nginx.errorText().toStdString();
    const QString missing = q("http://127.0.0.1:%1/nothing-here.zip").arg(nginx.port());

    // The same 404 in three languages: the number is the server's, the words around it come from
    // the language set at the time of the fetch.
    const struct {
        AppLang lang;
        const char *error;
    } cases[] = {{AppLang::en, "Server returned 404"}, {AppLang::fr, "Serveur a retourné 404"}, {AppLang::ar, "الخادم أعاد 404"}};
    const AppLang before = S::_lang;
    // The language is a static shared by the whole process. The guard puts it back however the
    // test ends, so later tests do not see Arabic texts.
    const auto restore = qScopeGuard([before] { S::_lang = before; });
    for (const auto &c : cases) {
        S::_lang = c.lang;
        fetch(missing);
        EXPECT_EQ(provider->fetchError, QString::fromUtf8(c.error));
        EXPECT_FALSE(provider->videoInfo) << "nothing offered to download";
        EXPECT_FALSE(provider->isFetching);
        EXPECT_FALSE(provider->isFetchingFile);
        // A failed fetch must also keep the combined call from starting anything; the empty task
        // list after the loop confirms it for the three languages.
        EXPECT_FALSE(runSync(provider->fetchAndStart(missing)));
    }
    EXPECT_TRUE(provider->queue->tasks.isEmpty());
}

TEST_F(IntakeTest, FetchAndStartStartsAPlainFileOnlyAndSuggestedNamesNeedADot) {
    // The path has no extension, so the ".zip" of the title below can come only from the content
    // type.
    server().serveBytes(q("/get/archive"), QByteArray(4000, 'a'), "application/zip");
    const QString link = server().url(q("/get/archive"));

    // A suggested name without a dot is dropped in favour of the server's name; the next fetch of
    // the same link shows that one with a dot is taken as it is.
    fetch(link, q("no dot here"));
    ASSERT_TRUE(provider->videoInfo);
    EXPECT_EQ(provider->videoInfo->title, q("archive.zip")) << "the server's name (with the probe's extension)";
    fetch(link, q("chosen.bin"));
    ASSERT_TRUE(provider->videoInfo);
    EXPECT_EQ(provider->videoInfo->title, q("chosen.bin"));

    // Keeps the first task queued, so the second call meets a waiting task and not one that has
    // already finished.
    inside(*provider).setReady(false);
    EXPECT_TRUE(runSync(provider->fetchAndStart(link, q("chosen.bin"))));
    EXPECT_EQ(provider->queue->tasks.size(), 1);
    // This call leaves out the suggested name and is still a duplicate: the link decides, not the
    // file name.
    EXPECT_FALSE(runSync(provider->fetchAndStart(link))) << "a duplicate creates nothing";
    EXPECT_EQ(provider->queue->tasks.size(), 1);

    // A YouTube link whose site cannot be reached (the tests point YouTube at a closed loopback
    // port): the fetch fails and nothing starts.
    EXPECT_FALSE(runSync(provider->fetchAndStart(q("https://www.youtube.com/watch?v=dQw4w9WgXcQ"))));
    EXPECT_EQ(provider->queue->tasks.size(), 1);
    EXPECT_TRUE(provider->fetchError);
    EXPECT_FALSE(provider->isFetching);
}

// ---- intake errors --------------------------------------------------------------------------

TEST_F(IntakeTest, IntakeErrorsAreExact) {
    const struct {
        QString text;
        std::optional<QString> error;
    } cases[] = {
        {q("ftp://x"), q("Must start with http:// or https://")},
        {q("HTTPS://example.com/a"), q("Must start with http:// or https://")},
        {q("https://"), q("Invalid URL")},
        // A mistyped scheme, or a port that is no number: no host that anyone meant.
        {q("htp:/broken"), q("Invalid URL")},
        {q("htps:example.com/a.zip"), q("Invalid URL")},
        {q("example.com:port/a.zip"), q("Invalid URL")},
        {q("example.com:99999/a.zip"), q("Invalid URL")},
        {q("[::1/a.zip"), q("Invalid URL")},
        {q("127.0.0.1:%1/x.zip").arg(closedPort()), q("Connection failed")},
        {q("http://127.0.0.1:%1/x.zip").arg(closedPort()), q("Connection failed")},
    };
    // The cases share one provider, so each fetch begins with the error of the case before it and
    // must replace it with its own.
    for (const auto &c : cases) {
        fetch(c.text);
        EXPECT_EQ(provider->fetchError, c.error) << c.text.toStdString();
        EXPECT_FALSE(provider->videoInfo) << c.text.toStdString();
        EXPECT_FALSE(provider->isFetching);
        EXPECT_FALSE(provider->isFetchingFile);
    }

    // A text of blanks does nothing, not even a notification.
    inside(*provider).setFetchError(q("left as it was"));
    // Counted after the error is set, so a notification from that setter cannot be mistaken for
    // one from the fetch.
    const int before = notifications;
    fetch(q("   \t "));
    EXPECT_EQ(notifications, before);
    EXPECT_EQ(provider->fetchError, q("left as it was"));
}

TEST_F(IntakeTest, AFetchNotifiesAtItsStartAndItsEnd) {
    server().serveBytes(q("/f.bin"), QByteArray(10, 'x'));
    // A suggestion and an old preview are put in place first, so there is something for the start
    // of the fetch to empty.
    inside(*provider).setClipboardSuggestion(q("https://elsewhere.example/a"));
    inside(*provider).setVideoInfo(VideoInfo::forDirectDownload(q("old.bin"), 1, q("https://old.example/old.bin")));
    bool sawFetching = false;
    // The state in the middle of a fetch is gone once fetch() returns, so it is checked from
    // inside the change signal.
    QObject::connect(provider.get(), &DownloadProvider::changed, [&]() {
        if (provider->isFetching) {
            sawFetching = true;
            EXPECT_FALSE(provider->videoInfo) << "a fetch empties the slot first";
            EXPECT_FALSE(provider->clipboardSuggestion);
        }
    });
    fetch(server().url(q("/f.bin")));
    // Proves that the checks in the slot ran at all. If the fetch did not notify while running,
    // they would be skipped silently.
    EXPECT_TRUE(sawFetching);
    ASSERT_TRUE(provider->videoInfo);
    EXPECT_EQ(provider->videoInfo->title, q("f.bin"));
    EXPECT_EQ(provider->videoInfo->formats.first().filesize, 10);
}

// ---- links from outside ---------------------------------------------------------------------

TEST_F(IntakeTest, IncomingArgumentsHandOverOnlyTheLinkAndNeverFetchIt) {
    server().serveBytes(q("/a.zip"), QByteArray(10, 'x'));
    // The query is part of the link and must survive being cut out of the surrounding words.
    const QString url = server().url(q("/a.zip?x=1"));
    inside(*provider).setVideoInfo(VideoInfo::forDirectDownload(q("old.bin"), 1, q("https://old.example/old.bin")));

    // The blank argument is passed over and the link is taken from the middle of the second one,
    // without the words around it.
    EXPECT_TRUE(provider->handleIncomingArgs({q("  "), q("please get ") + url + q(" for me")}));
    EXPECT_EQ(provider->sharedUrl, url);
    EXPECT_EQ(provider->tabRequest, 0);
    EXPECT_FALSE(provider->videoInfo) << "the preview is cleared";
    // Gives a fetch started by mistake the time to reach the server; without the wait the empty
    // request list would prove little.
    spin(200ms);
    EXPECT_TRUE(server().requests().isEmpty()) << "the home screen fetches it, not the provider";
    EXPECT_FALSE(provider->isFetching);

    // One-shot values: taken once, without a notification.
    const int before = notifications;
    // The first call hands over the value and empties it, so the second gets nothing. A tab
    // request of 0 is a real value, distinct from no request.
    EXPECT_EQ(provider->consumeSharedUrl(), url);
    EXPECT_EQ(provider->consumeSharedUrl(), std::nullopt);
    EXPECT_EQ(provider->consumeTabRequest(), 0);
    EXPECT_EQ(provider->consumeTabRequest(), std::nullopt);
    EXPECT_EQ(notifications, before);

    // Nothing here is usable: an option, a torrent path whose file does not exist, and words
    // without a link. The result is then false, as for an empty list.
    EXPECT_FALSE(provider->handleIncomingArgs({q("--minimized"), temp.filePath(q("missing.TORRENT")), q("no link")}));
    EXPECT_FALSE(provider->handleIncomingArgs({}));
}

TEST_F(IntakeTest, AnExistingTorrentFileInCapitalsGoesToTheTorrentRoad) {
    const QString path = temp.filePath(q("Some.Linux.ISO.TORRENT"));
    // A tiny bencoded dictionary whose "info" holds just the name "abc". It has no piece data, so
    // the wait at the end accepts an error as well as a pending torrent.
    writeFile(path, "d4:infod4:name3:abcee");
    // The option in front is skipped and the blanks around the path are trimmed before the file is
    // looked up.
    EXPECT_TRUE(provider->handleIncomingArgs({q("--minimized"), q("  ") + path + q(" ")}));
    EXPECT_EQ(provider->tabRequest, 1);
    EXPECT_FALSE(provider->sharedUrl);
    // The torrent road takes it from here (its result shows as a pending torrent or a fetch error).
    EXPECT_TRUE(waitUntil([&]() { return provider->pendingTorrent || provider->fetchError; }));
}

TEST_F(IntakeTest, AMagnetFromOutsideStartsAtOnceAndOnlyOnce) {
    // A magnet's info hash as 40 hex digits; the torrent made from it uses the same text as its
    // id.
    const QString hash = q("0123456789abcdef0123456789abcdef01234567");
    const QString magnet = q("magnet:?xt=urn:btih:") + hash + q("&dn=Test");
    EXPECT_TRUE(provider->handleIncomingArgs({q("  ") + magnet}));
    // The magnet is handled asynchronously: the call above may return before the torrent is
    // listed, so the tab request serves as the sign that it is.
    ASSERT_TRUE(waitUntil([&]() { return provider->tabRequest == 1; }));
    ASSERT_EQ(provider->torrents.size(), 1);
    EXPECT_EQ(provider->torrents.first()->id, hash);
    EXPECT_FALSE(provider->pendingTorrent);

    // Takes the first tab request away. Otherwise the next wait would succeed at once on the old
    // value, before the second magnet was handled.
    provider->consumeTabRequest();
    EXPECT_TRUE(provider->handleIncomingArgs({magnet}));
    ASSERT_TRUE(waitUntil([&]() { return provider->tabRequest == 1; }));
    EXPECT_EQ(provider->torrents.size(), 1) << "already listed: nothing added";
    EXPECT_FALSE(provider->pendingTorrent);
}

TEST_F(IntakeTest, AFailedMagnetLeavesAnOlderPendingTorrentAlone) {
    // A torrent the user has not confirmed yet.
    runSync(provider->addTorrentFromMagnet(q("magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=Mine")));
    ASSERT_TRUE(provider->pendingTorrent);
    // Kept for comparison: the failing magnet must neither clear this torrent nor put another in
    // its place.
    const auto mine = provider->pendingTorrent;
    // Without an "xt" part the magnet names no torrent, so nothing can be started and no tab is
    // asked for.
    runSync(inside(*provider).autoStartMagnet(q("magnet:?dn=broken")));
    EXPECT_EQ(provider->pendingTorrent, mine) << "still waiting for the user";
    EXPECT_TRUE(provider->torrents.isEmpty());
    EXPECT_FALSE(provider->tabRequest);
}

TEST_F(IntakeTest, QuickAddWithoutALinkIsAMissOnce) {
    provider->handleQuickAdd(q("just some words"));
    // The miss is a one-shot flag: reading it clears it, so the second read is false.
    EXPECT_TRUE(provider->consumeQuickAddMiss());
    EXPECT_FALSE(provider->consumeQuickAddMiss());
    provider->handleQuickAdd(q("see https://example.com/x.zip"));
    EXPECT_FALSE(provider->consumeQuickAddMiss());
    EXPECT_EQ(provider->consumeSharedUrl(), q("https://example.com/x.zip"));
}

// ---- clipboard suggestion -------------------------------------------------------------------

TEST_F(IntakeTest, ClipboardSuggestionIsOfferedOnlyWhenIdleAndAcceptedIntoAFetch) {
    server().serveBytes(q("/clip.zip"), QByteArray(50, 'c'));
    const QString url = server().url(q("/clip.zip"));

    inside(*provider).setVideoInfo(VideoInfo::forDirectDownload(q("shown.bin"), 1, q("https://x.example/shown.bin")));
    // The monitor's callback is called directly, so the test does not depend on a system
    // clipboard.
    provider->clipboardMonitor->onUrl(url);
    EXPECT_FALSE(provider->clipboardSuggestion) << "a preview is shown";
    provider->clearPreview();
    // The preview is gone by now, so the running fetch is the only thing left to hold the
    // suggestion back.
    inside(*provider).setIsFetching(true);
    provider->clipboardMonitor->onUrl(url);
    EXPECT_FALSE(provider->clipboardSuggestion) << "a fetch runs";
    inside(*provider).setIsFetching(false);

    provider->clipboardMonitor->onUrl(url);
    EXPECT_EQ(provider->clipboardSuggestion, url);
    provider->dismissClipboardSuggestion();
    EXPECT_FALSE(provider->clipboardSuggestion);

    // The link dismissed a moment ago is offered again; a dismissal does not block it for later.
    provider->clipboardMonitor->onUrl(url);
    provider->acceptClipboardSuggestion();
    EXPECT_FALSE(provider->clipboardSuggestion);
    // Accepting empties the suggestion at once, but the fetch goes on in the event loop. Both
    // conditions are needed to know it has ended with a preview.
    ASSERT_TRUE(waitUntil([&]() { return provider->videoInfo.has_value() && !provider->isFetching; }));
    EXPECT_EQ(provider->videoInfo->title, q("clip.zip"));
}

// ---- quality choice -------------------------------------------------------------------------

TEST_F(IntakeTest, QualityChoiceKeepsTheLastChoice) {
    // The two choices exclude each other: picking a height afterwards switches audio only off
    // again.
    provider->setAudioOnly();
    EXPECT_TRUE(provider->audioOnly);
    provider->setQualityHeight(720);
    EXPECT_EQ(provider->qualityHeight, 720);
    EXPECT_FALSE(provider->audioOnly);
}

// Among formats with video, the highest one within the wanted height wins: 720 against 1080, 720
// and 480 gives v720. If none fits, the lowest is taken, so 360 against 1080 and 720 also gives
// v720. Audio only takes the first format without video.
TEST(SocialFormatChoice, Table) {
    const VideoFormat v1080 = format(1080, "avc1", "mp4a", "v1080"), v720 = format(720, "avc1", "mp4a", "v720"),
                      v480 = format(480, "avc1", "none", "v480"), vNone = format(std::nullopt, "avc1", "mp4a", "vnone"),
                      audio = format(std::nullopt, "none", "opus", "audio"), a2 = format(std::nullopt, "none", "mp4a", "audio2");
    const struct {
        QList<VideoFormat> formats;
        int height;
        bool audioOnly;
        std::optional<QString> chosen;
    } cases[] = {
        {{v1080, v720, v480, vNone}, 720, false, q("v720")},
        {{v1080, v720}, 360, false, q("v720")},
        {{v1080, v720, vNone}, 360, false, q("vnone")}, // no height counts as 0 and fits
        {{v1080, v720}, 720, true, q("v720")},          // audio only without an audio format: the last
        {{v1080, audio, a2}, 720, true, q("audio")},
        {{audio, a2}, 1080, false, q("audio")},         // no video format: the first
        {{}, 720, false, std::nullopt},
    };
    for (const auto &c : cases) {
        const auto got = DownloadProviderTestAccess::selectSocialFormat(c.formats, c.height, c.audioOnly);
        // An empty list yields no format, which is compared as nullopt so that this row needs no
        // branch of its own.
        EXPECT_EQ(got ? std::optional<QString>(got->formatId) : std::nullopt, c.chosen) << c.height << " " << c.audioOnly;
    }
    // Equal heights keep their list order.
    const VideoFormat first = format(720, "avc1", "mp4a", "first"), second = format(720, "vp9", "opus", "second");
    // Both formats fit under 1080 here, and neither fits under 360 in the next line, so the tie is
    // checked on both paths.
    EXPECT_EQ(DownloadProviderTestAccess::selectSocialFormat({first, second}, 1080, false)->formatId, q("first"));
    EXPECT_EQ(DownloadProviderTestAccess::selectSocialFormat({first, second}, 360, false)->formatId, q("first"));
}
