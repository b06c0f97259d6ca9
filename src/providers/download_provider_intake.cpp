// Link intake and preview: the URL box, the clipboard suggestion, the quick-add hotkey, the command
// line of this copy and of later copies, and fetch-and-start for browser picks and hand-offs.

#include "providers/download_provider.h"

#include <QDebug>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>

#include <algorithm>
#include <chrono>

#include "core/async.h"
#include "core/app_error.h"
#include "providers/queue_manager.h"
#include "services/cookie_store.h"
#include "services/http/direct_download_service.h"
#include "services/social/social_media_service.h"
#include "services/youtube_service.h"

namespace zorbel {

namespace {

constexpr std::chrono::milliseconds kYouTubeLimit{100000};
constexpr std::chrono::milliseconds kSocialLimit{90000};

// Awaits a resolver under its time limit; past the limit the fetch fails with "Connection failed".
QCoro::Task<VideoInfo> limited(QCoro::Task<VideoInfo> task, std::chrono::milliseconds limit, QString what) {
    try {
        co_return co_await withTimeout(std::move(task), limit, what);
    } catch (const TimeoutError &) {
        throw AppError(S::errConnectionFailed());
    }
}

// Whether a link typed without "://" names its host and port so that "https://" in front of it
// gives the address meant: the text up to the first "/", "?" or "#" is an authority whose port,
// when a ":" follows the host, is a number. "htp:/broken" (a mistyped scheme) is not: with
// "https://" in front of it, it would name a host "htp" that nobody meant.
bool authorityReadsRight(const QString &text) {
    static const QRegularExpression end(QStringLiteral("[/?#]"));
    const qsizetype stop = text.indexOf(end);
    QString hostPort = stop < 0 ? text : text.left(stop);
    hostPort = hostPort.mid(hostPort.lastIndexOf(QLatin1Char('@')) + 1); // after any user information
    if (hostPort.startsWith(QLatin1Char('['))) {
        const qsizetype close = hostPort.indexOf(QLatin1Char(']'));
        if (close < 0) return false;
        hostPort = hostPort.mid(close + 1);
    } else {
        const qsizetype colon = hostPort.indexOf(QLatin1Char(':'));
        hostPort = colon < 0 ? QString() : hostPort.mid(colon);
    }
    if (hostPort.isEmpty()) return true;
    static const QRegularExpression port(QStringLiteral("\\A:[0-9]{1,5}\\z"));
    return port.match(hostPort).hasMatch() && hostPort.mid(1).toInt() <= 65535;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Fetch

QCoro::Task<void> DownloadProvider::fetchVideoInfo(QString link, std::optional<QString> suggestedFilename) {
    QString url = link.trimmed();
    if (url.isEmpty()) co_return;

    if (url.startsWith(QLatin1String("magnet:"))) {
        detach(addTorrentFromMagnet(url), QStringLiteral("addTorrentFromMagnet"));
        co_return;
    }
    if (url.contains(QLatin1String("://")) && !url.startsWith(QLatin1String("http://")) &&
        !url.startsWith(QLatin1String("https://"))) {
        fetchError = S::errInvalidScheme();
        notifyListeners();
        co_return;
    }
    if (!url.contains(QLatin1String("://"))) {
        if (!authorityReadsRight(url)) {
            fetchError = S::errInvalidUrl();
            notifyListeners();
            co_return;
        }
        url.prepend(QStringLiteral("https://"));
    }

    const std::optional<QString> driveId = _extractGoogleDriveId(url);

    const QUrl parsed(url, QUrl::TolerantMode);
    if (!parsed.isValid() || parsed.host().isEmpty()) {
        fetchError = S::errInvalidUrl();
        notifyListeners();
        co_return;
    }

    isFetching = true;
    isFetchingFile = false;
    fetchError.reset();
    loginUrl.reset();
    videoInfo.reset();
    clipboardSuggestion.reset();
    pendingUrl.reset();
    pendingCookie.reset();
    pendingFilename.reset();
    notifyListeners();
    // A protected cookie map is opened with its key on the first fetch (never at start-up).
    co_await CookieStore::instance().ensureOpen();
    const std::optional<QString> cookie = CookieStore::instance().forUrl(url);

    try {
        if (YouTubeService::isYouTubeUrl(url)) {
            videoInfo = co_await limited(YouTubeService::instance().fetchInfo(url), kYouTubeLimit,
                                         QStringLiteral("YouTube fetch"));
        } else if (SocialMediaService::isSupportedUrl(url)) {
            videoInfo = co_await limited(SocialMediaService::instance().fetchInfo(url, cookie), kSocialLimit,
                                         QStringLiteral("social fetch"));
        } else {
            isFetchingFile = true;
            notifyListeners();
            if (driveId) {
                co_await _fetchGDrive(*driveId, cookie);
            } else {
                const bool previewed = co_await _fetchDirect(url, suggestedFilename);
                // The download fetches the link the preview was made from (with "https://" put in
                // front of a link typed without a scheme), sending the site's cookie when one is
                // stored; the HTTP client keeps that cookie to its site across redirects.
                if (previewed) {
                    pendingUrl = url;
                    pendingCookie = cookie;
                }
            }
        }
    } catch (const LoginRequiredError &e) {
        fetchError = e.message();
        loginUrl = e.loginUrl();
    } catch (const AppError &e) {
        fetchError = e.message();
    } catch (...) {
        fetchError = errorText(std::current_exception());
    }

    isFetching = false;
    isFetchingFile = false;
    notifyListeners();
}

QCoro::Task<bool> DownloadProvider::_fetchDirect(QString link, std::optional<QString> suggestedFilename) {
    try {
        // Without the site's cookie; a server that cannot be reached fails here.
        const DirectProbeResult probed = co_await DirectDownloadService::probeChecked(link);
        const QString name = suggestedFilename && !suggestedFilename->isEmpty() && suggestedFilename->contains(QLatin1Char('.'))
                                 ? *suggestedFilename
                                 : probed.filename;
        videoInfo = VideoInfo::forDirectDownload(name, probed.size, link);
        co_return true;
    } catch (const ServerStatusError &e) {
        // The server's own answer, in the user's language: "Server returned 404".
        videoInfo.reset();
        fetchError = S::errServerReturned(e.status());
        co_return false;
    } catch (const WebpageAnswerError &) {
        // A page, not a file: said at once, with no download to fail later.
        videoInfo.reset();
        fetchError = S::errWebpageResponse();
        co_return false;
    } catch (...) {
        videoInfo.reset();
        fetchError = S::errConnectionFailed();
        co_return false;
    }
}

QCoro::Task<bool> DownloadProvider::fetchAndStart(QString url, std::optional<QString> suggestedFilename) {
    co_await fetchVideoInfo(url, suggestedFilename);
    if (!videoInfo || fetchError || !videoInfo->isDirect) co_return false;
    const auto before = queue->tasks.size();
    co_await startDownload(url);
    co_return queue->tasks.size() > before;
}

void DownloadProvider::clearPreview() {
    videoInfo.reset();
    fetchError.reset();
    loginUrl.reset();
    isFetchingFile = false;
    notifyListeners();
}

void DownloadProvider::setQualityHeight(int height) {
    qualityHeight = height;
    audioOnly = false;
    notifyListeners();
}

void DownloadProvider::setAudioOnly() {
    audioOnly = true;
    notifyListeners();
}

// ---------------------------------------------------------------------------------------------
// Links from outside: the command line, later copies, the quick-add hotkey

bool DownloadProvider::handleIncomingArgs(const QStringList &args) {
    static const QRegularExpression webLink(QStringLiteral("https?://\\S+"), QRegularExpression::UseUnicodePropertiesOption);
    for (const QString &arg : args) {
        const QString text = arg.trimmed();
        if (text.isEmpty()) continue;
        const QString lower = text.toLower();
        if (lower.startsWith(QLatin1String("magnet:"))) {
            _handleIncomingUrl(text);
            return true;
        }
        if (lower.endsWith(QLatin1String(".torrent")) && QFileInfo(text).isFile()) {
            detach(addTorrentFromFile(text), QStringLiteral("addTorrentFromFile"));
            tabRequest = 1;
            notifyListeners();
            return true;
        }
        const auto match = webLink.match(text);
        if (match.hasMatch()) {
            _handleIncomingUrl(match.captured(0));
            return true;
        }
    }
    return false;
}

void DownloadProvider::handleQuickAdd(const QString &text) {
    if (!handleIncomingArgs({text})) {
        quickAddMiss = true;
        notifyListeners();
    }
}

void DownloadProvider::_handleIncomingUrl(const QString &link) {
    const QString text = link.trimmed();
    const QString lower = text.toLower();
    if (lower.startsWith(QLatin1String("magnet:"))) {
        detach(_autoStartMagnet(text), QStringLiteral("_autoStartMagnet"));
    } else if (lower.startsWith(QLatin1String("http://")) || lower.startsWith(QLatin1String("https://"))) {
        // Never fetched here: the home screen puts it into the URL box and fetches it.
        sharedUrl = text;
        tabRequest = 0;
        clearPreview();
    }
}

QCoro::Task<void> DownloadProvider::_autoStartMagnet(QString magnet) {
    const std::shared_ptr<TorrentInfo> before = pendingTorrent;
    co_await addTorrentFromMagnet(magnet);
    // Only the torrent of this link: when the parse failed, an older pending torrent (one the user
    // has not confirmed yet) is left waiting for the user.
    if (!pendingTorrent || pendingTorrent == before) co_return;
    const QString id = pendingTorrent->id;
    const bool listed = std::any_of(torrents.cbegin(), torrents.cend(), [&id](const auto &t) { return t && t->id == id; });
    if (listed) {
        pendingTorrent.reset();
        notifyListeners();
    } else {
        confirmTorrent();
    }
    tabRequest = 1;
    notifyListeners();
}

// ---------------------------------------------------------------------------------------------
// Clipboard suggestion

void DownloadProvider::_onClipboardUrl(const QString &text) {
    if (isFetching || videoInfo) return;
    clipboardSuggestion = text;
    notifyListeners();
}

void DownloadProvider::acceptClipboardSuggestion() {
    const std::optional<QString> suggestion = std::exchange(clipboardSuggestion, std::nullopt);
    notifyListeners();
    if (!suggestion) return;
    if (suggestion->startsWith(QLatin1String("magnet:")))
        detach(addTorrentFromMagnet(*suggestion), QStringLiteral("addTorrentFromMagnet"));
    else
        detach(fetchVideoInfo(*suggestion), QStringLiteral("fetchVideoInfo"));
}

void DownloadProvider::dismissClipboardSuggestion() {
    clipboardSuggestion.reset();
    notifyListeners();
}

// ---------------------------------------------------------------------------------------------
// One-shot values for the home screen (taken without a notification)

std::optional<QString> DownloadProvider::consumeSharedUrl() { return std::exchange(sharedUrl, std::nullopt); }

std::optional<int> DownloadProvider::consumeTabRequest() { return std::exchange(tabRequest, std::nullopt); }

bool DownloadProvider::consumeQuickAddMiss() { return std::exchange(quickAddMiss, false); }

// ---------------------------------------------------------------------------------------------
// Social format choice

std::optional<VideoFormat> DownloadProvider::_selectSocialFormat(const QList<VideoFormat> &formats, int height,
                                                                 bool audioOnly) {
    if (formats.isEmpty()) return std::nullopt;
    if (audioOnly) {
        for (const VideoFormat &f : formats)
            if (f.hasAudio() && !f.hasVideo()) return f;
        return formats.last();
    }
    QList<VideoFormat> video;
    for (const VideoFormat &f : formats)
        if (f.hasVideo()) video.append(f);
    if (video.isEmpty()) return formats.first();

    const auto heightOf = [](const VideoFormat &f) { return f.height.value_or(0); };
    QList<VideoFormat> fitting;
    for (const VideoFormat &f : video)
        if (!f.height || *f.height <= height) fitting.append(f);
    if (!fitting.isEmpty()) {
        std::stable_sort(fitting.begin(), fitting.end(),
                         [&](const VideoFormat &a, const VideoFormat &b) { return heightOf(a) > heightOf(b); });
        return fitting.first();
    }
    std::stable_sort(video.begin(), video.end(), [&](const VideoFormat &a, const VideoFormat &b) { return heightOf(a) < heightOf(b); });
    return video.first();
}

} // namespace zorbel
