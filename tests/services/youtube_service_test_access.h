#pragma once

// The one way tests reach inside YouTubeService. Everything else a test does goes through the
// service's public operations and a fake YouTube site on 127.0.0.1.
//
// It holds the private steps a test drives on its own because no public operation shows their
// effect alone: the manifest sweep with a client and a test of the test's, the cached client, the
// player payloads and combinations, the stream choice and its probes, the video information's
// pieces, the failure mapping and the view count text; and the reset that starts a test afresh.
// A step a public operation reaches just as well does not belong here.
//
//     inside(YouTubeService::instance()).resetForTests();
//     inside(service).getManifestWithRetry(inside(service).build(), id);
//     YouTubeServiceTestAccess::select(manifest, formatId, audioOnly);

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <qcoro/qcorotask.h>

#include "services/youtube_service.h"

namespace zorbel {

class YouTubeServiceTestAccess {
public:
    explicit YouTubeServiceTestAccess(YouTubeService &service) : _service(service) {}

    // ---- the client and the sweep -----------------------------------------------------------------
    // Forgets the remembered combination and the cached client.
    void resetForTests() { _service._resetForTests(); }
    std::shared_ptr<YoutubeKavrel> build() const { return _service._build(); }
    // The cached client, rebuilt when the cookie changed.
    std::shared_ptr<YoutubeKavrel> yt() { return _service._yt(); }
    QCoro::Task<StreamManifest> getManifestWithRetry(std::shared_ptr<YoutubeKavrel> yt, QString video,
                                                     YouTubeService::Accept accept = {}) {
        return _service._getManifestWithRetry(std::move(yt), std::move(video), std::move(accept));
    }
    static QList<YoutubeApiClients> clientCombos() { return YouTubeService::_clientCombos(); }
    static Json payload(const QString &context) { return YouTubeService::_payload(context); }

    // ---- stream choice ----------------------------------------------------------------------------
    static std::optional<BestStreamUrls> select(const StreamManifest &manifest, const QString &formatId, bool audioOnly) {
        return YouTubeService::_select(manifest, formatId, audioOnly);
    }
    static std::shared_ptr<const VideoOnlyStreamInfo> muxVideo(const StreamManifest &manifest, int target) {
        return YouTubeService::_muxVideo(manifest, target);
    }
    static std::shared_ptr<const AudioOnlyStreamInfo> muxAudio(const StreamManifest &manifest) {
        return YouTubeService::_muxAudio(manifest);
    }
    static QCoro::Task<ProbeAnswer> probe(QString url, qint64 size) { return YouTubeService::_probe(std::move(url), size); }
    static QCoro::Task<bool> servesToEnd(QString url, qint64 size) {
        return YouTubeService::_servesToEnd(std::move(url), size);
    }

    // ---- video information ------------------------------------------------------------------------
    static QCoro::Task<DeliverableHeights> deliverableHeights(StreamManifest manifest) {
        return YouTubeService::_deliverableHeights(std::move(manifest));
    }
    static QList<VideoFormat> formats(const StreamManifest &manifest) { return YouTubeService::_formats(manifest); }
    static QString formatViews(qint64 n) { return YouTubeService::_formatViews(n); }
    static std::exception_ptr mapFailure(std::exception_ptr failure) {
        return YouTubeService::_mapFailure(std::move(failure));
    }

private:
    YouTubeService &_service;
};

// Found by argument-dependent lookup wherever a test holds the service.
inline YouTubeServiceTestAccess inside(YouTubeService &service) { return YouTubeServiceTestAccess(service); }

} // namespace zorbel
