#pragma once

// The renditions of a video that Reddit hosts, as the post says where they are: the video
// representations of its DASH manifest, each with the manifest's best sound beside it; else the
// best variant of its HLS master, whose sound rendition the HLS engine joins; else only the
// fallback file, which never carries sound.
//
// Reddit names a video's files after their height: CMAF_<h>.mp4 today, DASH_<h>.mp4 before, and
// after their bit rate in 2018 (DASH_600_K, DASH_2_4_M). A rendition's height here is the shorter
// side of its picture (a vertical 720x1280 video is 720p, as Reddit names its file), and no
// rendition stands above the video's own.

#include <QList>
#include <QString>

#include <optional>

#include "models/video_info.h"

namespace zorbel::social::reddit {

// What the post's reddit_video says of its files.
struct HostedVideo {
    QString fallbackUrl;
    std::optional<qint64> width, height;
    std::optional<bool> hasAudio; // none: the post does not say
    bool isGif = false;           // a GIF post: a picture that moves, never with sound
    std::optional<QString> dashUrl, hlsUrl;
};

// The folder of the video's files: the fallback address up to the "/" before its file name (its
// query left out), whatever the file's name.
QString baseOf(const QString &fallbackUrl);

// The quality of the video itself: the shorter side of the post's width and height, else its
// height, else the height its fallback file is named after (DASH_<h>.mp4, CMAF_<h>.mp4).
std::optional<qint64> sourceQuality(const HostedVideo &video);

// The formats of a DASH manifest fetched from manifestUrl, tallest first; none when it lists no
// video this reader can use. Fails with ZorbelError when the text is no manifest.
std::optional<QList<VideoFormat>> fromManifest(const QString &text, const QString &manifestUrl, const HostedVideo &video);

// Whether the post says the video has no sound: a GIF post, or has_audio false.
bool saysSilent(const HostedVideo &video);

// The one format of the HLS master, with the sound the post has: AAC when it says so, none for a
// silent post, and nothing said when the post says nothing of its sound.
VideoFormat fromHlsMaster(const HostedVideo &video);

// The fallback file, without sound; for a file named DASH_<h>.mp4 (the names of older posts) the
// lower steps of the ladder 1080, 720, 480, 360, 240 below it beside it, as such posts have them.
QList<VideoFormat> fromFallback(const HostedVideo &video);

} // namespace zorbel::social::reddit
