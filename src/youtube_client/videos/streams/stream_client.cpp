/*
 * Builds the stream manifest of a video by asking several client contexts in turn. _getManifest
 * runs _attempt for each context, _attempt calls _streams and probes the first result, and
 * _streams reads the watch page, the player response and the DASH and HLS manifests, passing each
 * provider list through _parseStreamInfo. Failures travel as exceptions up to _getManifest, which
 * logs them and goes on. The coroutines are static and take shared pointers by value, so they do
 * not depend on the StreamClient object staying alive.
 */
#include "youtube_client/videos/streams/stream_client.h"

#include <typeinfo>

#include "youtube_client/common/errors.h"
#include "youtube_client/exceptions/video_requires_purchase_exception.h"
#include "youtube_client/exceptions/video_unavailable_exception.h"
#include "youtube_client/extensions/helpers_extension.h"
#include "youtube_client/reverse_engineering/heuristics.h"
#include "youtube_client/retry.h"
#include "youtube_client/videos/streams/hls_stream_info.h"
#include "youtube_client/youtube_logging.h"

namespace zorbel {

namespace {

// "context"/"client"/"clientName" for the log lines, never failing.
QString clientNameOf(const YoutubeApiClient &context) {
    // The type is checked before get, which throws on a JSON value that is not a string.
    const Json *name = jsonAtPath(context.payload(), QStringLiteral("context/client/clientName"));
    return name && name->is_string() ? QString::fromStdString(name->get<std::string>()) : QStringLiteral("null");
}

// Turns a stored exception into log text by throwing it again and catching it by type. The pointer
// must not be null, which _getManifest ensures by calling this only after a catch.
QString textForm(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const YoutubeKavrelException &e) {
        return e.toString();
    } catch (const ArgumentError &e) {
        return e.describe();
    } catch (const ZorbelError &e) {
        return e.toString();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown failure");
    }
}

// Two records are the same stream when they are of one class with one tag and, for records that
// carry audio, one audio track.
bool sameStream(const StreamInfo &a, const StreamInfo &b) {
    // typeid looks at the object behind the reference, so a muxed and a video-only record with the
    // same tag stay apart.
    if (typeid(a) != typeid(b) || a.tag() != b.tag()) return false;
    const auto *audioA = dynamic_cast<const AudioStreamInfo *>(&a);
    const auto *audioB = dynamic_cast<const AudioStreamInfo *>(&b);
    // Two audio-only records with tag 140 but different tracks are both kept; two without a track
    // are equal, as empty optionals compare equal.
    if (audioA && audioB) return audioA->audioTrack() == audioB->audioTrack();
    return true;
}

// videoValuesOf fills this by position, so the order of the fields must match its return
// statement.
struct VideoValues {
    Framerate framerate;
    VideoQuality quality;
    VideoResolution resolution;
    QString label;
};

// Fills the gaps in a provider's picture data. A missing frame rate becomes 24, and the resolution
// is taken from the quality unless width and height are both present: a width of 1920 without a
// height is ignored. The label is made anew from the quality, not copied from the provider.
VideoValues videoValuesOf(const StreamInfoProvider &p) {
    const VideoQuality quality = VideoQualityUtil::fromLabel(p.qualityLabel());
    const auto w = p.videoWidth(), h = p.videoHeight();
    return VideoValues{Framerate(p.framerate().value_or(24)), quality,
                       w && h ? VideoResolution(*w, *h) : VideoQualityUtil::toVideoResolution(quality), VideoQualityUtil::label(quality)};
}

// A missing value raises an exception and does not just skip the stream, so one incomplete format
// ends the whole attempt.
QString required(const std::optional<QString> &value, const char *what) {
    if (!value) throw MissingValueError(QStringLiteral("The stream has no %1").arg(QString::fromLatin1(what)));
    return *value;
}

} // namespace

StreamClient::StreamClient(std::shared_ptr<YoutubeHttpClient> httpClient, std::shared_ptr<youtube::StreamController> controller)
    : _httpClient(std::move(httpClient)), _controller(std::move(controller)) {}

QCoro::Task<StreamManifest> StreamClient::getManifest(QString videoIdOrUrl, YoutubeApiClients contexts) {
    // This is a plain function and not a coroutine, so a bad id throws here, at the call, and not
    // when the task is awaited.
    return _getManifest(_httpClient, _controller, VideoId::fromString(videoIdOrUrl), std::move(contexts));
}

QCoro::Task<StreamManifest> StreamClient::getManifest(VideoId videoId, YoutubeApiClients contexts) {
    return _getManifest(_httpClient, _controller, std::move(videoId), std::move(contexts));
}

QCoro::Task<StreamManifest> StreamClient::_getManifest(std::shared_ptr<YoutubeHttpClient> httpClient,
                                                       std::shared_ptr<youtube::StreamController> controller, VideoId videoId,
                                                       YoutubeApiClients contexts) {
    std::vector<StreamInfoPtr> merged;
    std::exception_ptr lastFailure;
    for (const std::shared_ptr<YoutubeApiClient> &context : contexts) {
        const QString clientName = clientNameOf(*context);
        qCDebug(lcYoutubeStreamsClient).noquote()
            << QStringLiteral("Getting stream manifest for video ") + videoId.value() + QStringLiteral(" with client: ") + clientName;
        std::exception_ptr failure;
        // The try block lies inside the loop, so the next context still gets its turn after a
        // failure. Records are merged only once the whole attempt has succeeded, so a failed
        // context adds nothing.
        try {
            // The lambda starts a fresh _attempt at every call. _attempt takes its arguments by
            // value, so a running attempt does not depend on the lambda staying alive.
            auto attempts = retry(httpClient, [httpClient, controller, videoId, context]() { return _attempt(httpClient, controller, videoId, context); });
            const std::vector<StreamInfoPtr> records = co_await std::move(attempts);
            for (const StreamInfoPtr &record : records) {
                // The search covers all of merged, including records just added, so duplicates
                // within one context are dropped too.
                const bool known = std::any_of(merged.begin(), merged.end(), [&](const StreamInfoPtr &m) { return sameStream(*m, *record); });
                if (!known) merged.push_back(record);
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            lastFailure = failure;
            qCCritical(lcYoutubeStreamsClient).noquote()
                << QStringLiteral("Failed to get stream manifest for video ") + videoId.value() + QStringLiteral(" with client: ") +
                       clientName + QStringLiteral(". Reason: ") + redactKeys(textForm(failure)) + QStringLiteral("\n");
        }
    }
    if (merged.empty()) {
        if (lastFailure) std::rethrow_exception(lastFailure);
        // Reached when contexts is empty, as then nothing was tried and no failure was stored.
        throw VideoUnavailableException(QStringLiteral("Video \"") + videoId.value() + QStringLiteral("\" has no available streams"));
    }
    co_return StreamManifest(std::move(merged));
}

QCoro::Task<std::vector<StreamInfoPtr>> StreamClient::_attempt(std::shared_ptr<YoutubeHttpClient> httpClient,
                                                               std::shared_ptr<youtube::StreamController> controller, VideoId videoId,
                                                               std::shared_ptr<YoutubeApiClient> context) {
    auto streams = _streams(httpClient, controller, videoId, context);
    std::vector<StreamInfoPtr> records = co_await std::move(streams);
    if (records.empty())
        throw VideoUnavailableException(QStringLiteral("Video \"") + videoId.value() + QStringLiteral("\" does not contain any playable streams."));
    const StreamInfoPtr &first = records.front();
    auto heading = httpClient->head(first->url());
    const HttpResponse head = co_await std::move(heading);
    // Only 403 is refused here, and it fails the whole list, not just the first stream; any other
    // status that head returns lets the records through.
    if (head.status == 403)
        throw YoutubeKavrelException(QStringLiteral("Video %1 returned 403 (stream: %2)").arg(videoId.value()).arg(first->tag()));
    co_return records;
}

QCoro::Task<std::vector<StreamInfoPtr>> StreamClient::_streams(std::shared_ptr<YoutubeHttpClient> httpClient,
                                                               std::shared_ptr<youtube::StreamController> controller, VideoId videoId,
                                                               std::shared_ptr<YoutubeApiClient> context) {
    auto fetching = WatchPage::get(httpClient, videoId.value());
    const std::shared_ptr<WatchPage> page = co_await std::move(fetching);
    auto asking = controller->getPlayerResponse(videoId, context, page);
    const PlayerResponse response = co_await std::move(asking);

    // The order of these checks picks the exception: a preview id wins over the reason text, and a
    // reason containing payment gives the purchase error before the general unplayable one. That
    // match is case-sensitive and is made before playability is looked at.
    if (const auto preview = response.previewVideoId(); !isNullOrWhiteSpace(preview))
        throw VideoRequiresPurchaseException::preview(videoId, VideoId(*preview));
    const std::optional<QString> reason = response.videoPlayabilityError();
    if (reason && reason->contains(QLatin1String("payment"))) throw VideoRequiresPurchaseException(videoId);
    if (!response.isVideoPlayable()) throw VideoUnplayableException::unplayable(videoId, reason.value_or(QString()));

    // Format lists come first, then DASH, then HLS. The order matters twice: _attempt probes the
    // first record, and _getManifest keeps the earliest of equal records.
    auto classifying = _parseStreamInfo(response.streams(), videoId, httpClient);
    std::vector<StreamInfoPtr> records = co_await std::move(classifying);

    const auto dashUrl = getJson<QString>(response.root(), QStringLiteral("streamingData/dashManifestUrl"));
    // A blank or missing URL only means that there is no such manifest to add. Once there is one,
    // a failed fetch or parse is not caught here and loses the records gathered so far.
    if (!isNullOrWhiteSpace(dashUrl)) {
        auto fetchingDash = controller->getDashManifest(*dashUrl);
        const DashManifest dash = co_await std::move(fetchingDash);
        auto classifyingDash = _parseStreamInfo(dash.streams(), videoId, httpClient);
        const std::vector<StreamInfoPtr> more = co_await std::move(classifyingDash);
        records.insert(records.end(), more.begin(), more.end());
    }
    const auto hlsUrl = getJson<QString>(response.root(), QStringLiteral("streamingData/hlsManifestUrl"));
    if (!isNullOrWhiteSpace(hlsUrl)) {
        auto fetchingHls = controller->getHlsManifest(*hlsUrl);
        const HlsManifest hls = co_await std::move(fetchingHls);
        auto classifyingHls = _parseStreamInfo(hls.streams(), videoId, httpClient);
        const std::vector<StreamInfoPtr> more = co_await std::move(classifyingHls);
        records.insert(records.end(), more.begin(), more.end());
    }
    co_return records;
}

QCoro::Task<std::vector<StreamInfoPtr>> StreamClient::_parseStreamInfo(std::vector<std::shared_ptr<StreamInfoProvider>> providers,
                                                                        VideoId videoId, std::shared_ptr<YoutubeHttpClient> httpClient) {
    std::vector<StreamInfoPtr> out;
    for (const std::shared_ptr<StreamInfoProvider> &provider : providers) {
        const StreamInfoProvider &p = *provider;
        const int tag = p.tag();
        const std::optional<QUrl> url = toUri(p.url());
        // Checked first, so no length request is sent for a format without a usable URL.
        if (!url) continue;
        std::optional<qint64> length = p.contentLength();
        if (!length) {
            auto probing = httpClient->getContentLength(*url);
            length = co_await std::move(probing);
        }
        // A length still unknown counts as 0 and is dropped like a real 0; a length of 1 is kept.
        // Past this line length holds a value.
        if (length.value_or(0) < 1) continue;

        const StreamContainer container = StreamContainer::parse(p.container());
        const FileSize size(*length);
        // The DASH reader knows no bit rate; such a stream is kept with 0.
        const Bitrate bitrate(p.bitrate().value_or(0));
        const std::optional<QString> audioCodec = p.audioCodec();
        const std::optional<QString> videoCodec = p.videoCodec();

        // HLS is handled before the codec checks below, because its records may lack codecs: the
        // video-only kind accepts a missing one as an empty text, while the muxed kind demands
        // both.
        if (p.source() == StreamSource::hls) {
            if (!p.isHlsAudioOnly()) {
                const VideoValues v = videoValuesOf(p);
                if (!p.isHlsVideoOnly())
                    out.push_back(std::make_shared<HlsMuxedStreamInfo>(videoId, tag, *url, container, size, bitrate,
                                                                       required(audioCodec, "audio codec"), required(videoCodec, "video codec"),
                                                                       v.quality, v.resolution, v.framerate, p.codec(), v.label));
                else
                    out.push_back(std::make_shared<HlsVideoStreamInfo>(videoId, tag, *url, container, size, bitrate, videoCodec.value_or(QString()),
                                                                       v.quality, v.resolution, v.framerate, p.codec(), v.label, p.audioItag()));
            } else {
                out.push_back(std::make_shared<HlsAudioStreamInfo>(videoId, tag, *url, container, size, bitrate, QString(), p.codec(), QString()));
            }
            continue;
        }
        if (!isNullOrWhiteSpace(videoCodec)) {
            const VideoValues v = videoValuesOf(p);
            // An adaptive format becomes video-only even if it names an audio codec, which is then
            // not stored; the same pair of codecs from another source gives a muxed record.
            if (!isNullOrWhiteSpace(audioCodec) && p.source() != StreamSource::adaptive)
                out.push_back(std::make_shared<MuxedStreamInfo>(videoId, tag, *url, container, size, bitrate, *audioCodec, *videoCodec, v.quality,
                                                                v.resolution, v.framerate, p.codec(), v.label));
            else
                out.push_back(std::make_shared<VideoOnlyStreamInfo>(videoId, tag, *url, container, size, bitrate, *videoCodec, v.label, v.quality,
                                                                    v.resolution, v.framerate, p.fragments().value_or(QList<Fragment>()),
                                                                    p.codec()));
            continue;
        }
        // With neither codec the format cannot be classed, and the exception ends the whole list.
        if (isNullOrWhiteSpace(audioCodec)) throw YoutubeKavrelException(QStringLiteral("Could not extract stream codec"));
        out.push_back(std::make_shared<AudioOnlyStreamInfo>(videoId, tag, *url, container, size, bitrate, *audioCodec, p.codec(),
                                                            p.fragments().value_or(QList<Fragment>()), required(p.qualityLabel(), "quality label"),
                                                            p.audioTrack()));
    }
    co_return out;
}

} // namespace zorbel
