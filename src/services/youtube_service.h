#pragma once

// The YouTube service: tells YouTube links apart, reads a video's details and every stream as a
// format, and picks the streams of a download. Every manifest comes from one sweep over eight
// combinations of player-API client contexts, starting with the one that worked last.

#include <QHash>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/async.h"
#include "core/json.h"
#include "models/video_info.h"
#include "youtube_client/reverse_engineering/youtube_http_client.h"
#include "youtube_client/videos/streams/stream_client.h"
#include "youtube_client/videos/streams/stream_manifest.h"
#include "youtube_client/youtube_kavrel_base.h"

namespace zorbel {

class CookieStore;

// The streams of one YouTube download.
struct BestStreamUrls {
    QString videoUrl;                 // the stream to download; the video stream when joining
    std::optional<QString> audioUrl;  // when set, the audio stream to join with the video
    QString ext;                      // "mp4" joining; "m4a"/"weba" audio only; "m4a" extracting
    bool extractAudio = false;        // videoUrl is a muxed MP4 whose audio becomes the file
    std::optional<qint64> filesize;   // size of the stream at videoUrl
    std::optional<qint64> audioFilesize;
    std::optional<int> height;        // absent for audio-only and extraction records

    bool operator==(const BestStreamUrls &) const = default;
};

// The heights YouTube delivers in full right now.
struct DeliverableHeights {
    bool gated = false;     // the tallest video a download would join does not serve to its end
    QList<qint64> heights;  // distinct, ascending
};

// What a ranged probe of a stream's last bytes found.
enum class ProbeAnswer {
    whole, // 206: the stream serves to its end
    cut,   // any other status: YouTube cut the stream short
    none,  // no answer (refused, a network failure, no head within the limit)
};

// The YouTube client's HTTP client with the stored YouTube cookie in place of the consent cookie.
// The cookie goes only to hosts of YouTube's own registrable domain: stream and manifest hosts of
// other domains get the base client's headers.
class _CookieHttpClient : public YoutubeHttpClient {
public:
    explicit _CookieHttpClient(QString cookie) : _cookie(std::move(cookie)) {}
    HttpHeaderList defaultHeaders() const override;
    HttpHeaderList defaultHeadersFor(const QUrl &url) const override;
    const QString &cookie() const noexcept { return _cookie; }

private:
    QString _cookie;
};

// The public part below is what the download core and the screens call. The steps behind it
// (underscore names) are private; tests reach the ones they drive on their own through one friend,
// YouTubeServiceTestAccess (tests/services/youtube_service_test_access.h).
class YouTubeService {
public:
    static constexpr const char *kComboPrefsKey = "yt_last_good_combo_v2";
    using Accept = std::function<QCoro::Task<bool>(const StreamManifest &)>;

    // The program's, on the program's cookie store.
    static YouTubeService &instance();

    // A service whose YouTube cookie is the one stored in `cookies` (not owned).
    explicit YouTubeService(CookieStore &cookies) : _cookies(cookies) {}
    YouTubeService(const YouTubeService &) = delete;
    YouTubeService &operator=(const YouTubeService &) = delete;

    // The URL parses and its host, lower-cased and without its first "www.", is one of YouTube's
    // main, short-link, mobile or music hosts.
    static bool isYouTubeUrl(const QString &url);
    // The Cookie header stored for YouTube's main site; none when none is stored or it is empty.
    // A YouTube run sends it with the stream downloads too.
    std::optional<QString> storedCookie() const;
    // The stored YouTube cookie when `url` is on YouTube's own registrable domain; none elsewhere.
    std::optional<QString> cookieForUrl(const QString &url) const;
    // Whether the host belongs to YouTube's own registrable domain (that of the main site).
    static bool isYouTubeOwnHost(const QString &host);

    QCoro::Task<VideoInfo> fetchInfo(QString url);
    QCoro::Task<BestStreamUrls> getBestStreamUrls(QString formatId, bool audioOnly, QString videoId);
    // Closes the cached YouTube client; never fails. The remembered combination stays.
    void dispose();

    static QString mainSiteOrigin();

    // The target height of a quality label ("best_1080", "720p HD", "best_4k"), and the heights of
    // YouTube's stream formats by itag, as the stream choice reads them.
    static int targetHeight(const QString &label);
    static const QHash<int, int> &itagHeights();

    // Waits of the service (virtual time through the Clock); tests shorten them.
    std::chrono::milliseconds attemptLimit{45000};
    std::chrono::milliseconds detailsLimit{45000};
    static inline std::chrono::milliseconds probeLimit{12000};

private:
    friend class YouTubeServiceTestAccess;

    // ---- the client and the sweep ----
    std::shared_ptr<YoutubeKavrel> _build() const;
    std::shared_ptr<YoutubeKavrel> _yt();
    QCoro::Task<int> _loadPreferredCombo();
    void _rememberCombo(int index);
    QCoro::Task<StreamManifest> _getManifestWithRetry(std::shared_ptr<YoutubeKavrel> yt, QString video, Accept accept = {});
    // The sweep of fetchInfo, started beside the video's details: its manifest or its failure
    // settles `outcome`.
    static QCoro::Task<void> _runSweep(YouTubeService *service, std::shared_ptr<YoutubeKavrel> yt, QString id,
                                       Promise<StreamManifest> outcome);
    // The eight combinations, from the current settings.
    static QList<YoutubeApiClients> _clientCombos();
    // The payload of one of the six contexts of this service, by its name ("ANDROID_SDK",
    // "ANDROID_VR", "WEB", "TVHTML5", "ANDROID", "ANDROID_MUSIC").
    static Json _payload(const QString &context);
    // Forgets the remembered combination and the cached client (tests start afresh).
    void _resetForTests();

    // ---- stream choice ----
    static std::optional<BestStreamUrls> _select(const StreamManifest &manifest, const QString &formatId, bool audioOnly);
    // The test a download puts to each manifest: the choice when it serves to its end, else the
    // tallest muxed stream when that one does (its audio written out for an audio-only task).
    static QCoro::Task<bool> _acceptChoice(StreamManifest manifest, QString formatId, bool audioOnly,
                                           std::shared_ptr<std::optional<BestStreamUrls>> picked);
    static std::optional<BestStreamUrls> _wholeMuxed(const StreamManifest &manifest);
    static std::shared_ptr<const VideoOnlyStreamInfo> _muxVideo(const StreamManifest &manifest, int target);
    static std::shared_ptr<const AudioOnlyStreamInfo> _muxAudio(const StreamManifest &manifest);
    static std::optional<BestStreamUrls> _pairWithAudio(const StreamManifest &manifest, const std::shared_ptr<const VideoOnlyStreamInfo> &v);
    // A ranged GET of the stream's last 64 KiB, decided at the response head; the body of a
    // non-206 answer is never read. A size below 1 is not probed (whole).
    static QCoro::Task<ProbeAnswer> _probe(QString url, qint64 size);
    // The probe as the choice reads it: only a cut stream is refused, so a network hiccup never
    // rejects one.
    static QCoro::Task<bool> _servesToEnd(QString url, qint64 size);
    // Whether the manifest carries a video-only stream with a URL. YouTube answers some client
    // contexts with the muxed 360p stream alone; such a manifest is taken only when no
    // combination gives more.
    static bool _hasAdaptiveVideo(const StreamManifest &manifest);
    // The stream choice of a height label such as "best_1080", by its target height.
    static std::optional<BestStreamUrls> _selectForHeight(const StreamManifest &manifest, int target);

    // ---- video information ----
    // The heights h for which the choice of "best_<h>" delivers h, probed at the tallest joined video.
    static QCoro::Task<DeliverableHeights> _deliverableHeights(StreamManifest manifest);
    static QList<VideoFormat> _onlyDeliverable(const QList<VideoFormat> &formats);
    static QList<VideoFormat> _formats(const StreamManifest &manifest);
    // The format id of an audio-only stream: the itag, "_audio", and for a stream of a named audio
    // track "_" and the track's id, so that the tracks of one itag stay apart.
    static QString _audioFormatId(const AudioOnlyStreamInfo &stream);
    // The view count text (viewCountText, its millions rounded halves up).
    static QString _formatViews(qint64 n);
    // The failure that leaves fetchInfo for any failure of it.
    static std::exception_ptr _mapFailure(std::exception_ptr failure);

    CookieStore &_cookies;
    std::shared_ptr<YoutubeKavrel> _cached;
    std::optional<QString> _cachedCookie;
    std::optional<qint64> _remembered;
};

} // namespace zorbel
