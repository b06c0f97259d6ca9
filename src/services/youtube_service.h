#pragma once

// The YouTube service: tells YouTube links apart, reads a video's details and picks the streams of
// a download. Until the YouTube client is wired in, reading fails with "Unsupported URL".

#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "models/video_info.h"

namespace zorbel {

// The streams of one YouTube download.
struct BestStreamUrls {
    QString videoUrl;                 // the stream to download; the video stream when joining
    std::optional<QString> audioUrl;  // when set, the audio stream to join with the video
    QString ext;                      // "mp4" joining; "m4a"/"weba" audio only; "m4a" extracting
    bool extractAudio = false;        // videoUrl is a muxed MP4 whose audio becomes the file
    std::optional<qint64> filesize;   // size of the stream at videoUrl (always set)
    std::optional<qint64> audioFilesize;
    std::optional<int> height;        // absent for audio-only and extraction records
};

class YouTubeService {
public:
    static YouTubeService &instance();

    // The URL parses and its host, lower-cased and without a leading "www.", is one of YouTube's
    // main, short-link, mobile or music hosts.
    static bool isYouTubeUrl(const QString &url);
    // The Cookie header stored for YouTube's main site; none when none is stored or it is empty.
    static std::optional<QString> _youtubeCookie();

    QCoro::Task<VideoInfo> fetchInfo(QString url);
    // When set, fetchInfo answers through it (tests hand out a preview); the program leaves it empty.
    std::function<QCoro::Task<VideoInfo>(QString url)> fetchInfoOverride;
    QCoro::Task<BestStreamUrls> getBestStreamUrls(QString formatId, bool audioOnly, QString videoId);
    // When set, getBestStreamUrls answers through it (tests hand out streams of a local server);
    // the program leaves it empty.
    std::function<QCoro::Task<BestStreamUrls>(QString formatId, bool audioOnly, QString videoId)> bestStreamUrlsOverride;
    // Closes the cached YouTube client; never fails.
    void dispose();

    static QString mainSiteOrigin() { return QStringLiteral("https://www.youtube.com"); }
};

} // namespace zorbel
