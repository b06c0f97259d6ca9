// JSON from the YouTube site: the capped decoder, the object cut out of a page script after a
// marker, and the typed reads of a player response with its stream providers.

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/app_error.h"
#include "youtube_client/common/parsed_json.h"
#include "youtube_client/extensions/helpers_extension.h"
#include "youtube_client/reverse_engineering/player/player_response.h"

using namespace zorbel;

namespace {

// Results are dropped: the reads only have to end normally or throw ZorbelError. A throw from a
// getter outside the inner try blocks ends the whole read and is caught by the caller.
void readPlayerResponse(const PlayerResponse &r) {
    (void)r.playabilityStatus();
    (void)r.isVideoPlayable();
    (void)r.videoPlayabilityError();
    (void)r.dashManifestUrl();
    (void)r.hlsManifestUrl();
    (void)r.videoTitle();
    (void)r.videoAuthor();
    (void)r.videoChannelId();
    (void)r.videoDescription();
    (void)r.videoDuration();
    (void)r.videoViewCount();
    (void)r.isLive();
    // Guarded separately, so that an error here still lets the keywords, dates and streams be
    // read.
    try {
        (void)r.previewVideoId();
    } catch (const ZorbelError &) {
    }
    try {
        (void)r.videoKeywords();
    } catch (const ZorbelError &) {
    }
    try {
        (void)r.videoUploadDate();
        (void)r.videoPublishDate();
    } catch (const ZorbelError &) {
    }
    // The try sits inside the loop: a stream that throws loses its remaining reads, but the next
    // stream is still tried.
    for (const auto &s : r.streams()) {
        try {
            (void)s->tag();
            (void)s->url();
            (void)s->contentLength();
            (void)s->bitrate();
            (void)s->container();
            (void)s->audioCodec();
            (void)s->videoCodec();
            (void)s->qualityLabel();
            (void)s->videoWidth();
            (void)s->videoHeight();
            (void)s->framerate();
            (void)s->audioTrack();
        } catch (const ZorbelError &) {
        }
    }
}

} // namespace

// The same bytes take three routes: plain decoding, a whole player response, and a page script.
// Each has its own try, so input refused by one still reaches the others.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    try {
        if (auto decoded = tryParseOutsideJson(bytes)) {
            (void)jsonAtPath(*decoded, QStringLiteral("a/0/b"));
            (void)getJson<QString>(*decoded, QStringLiteral("streamingData/dashManifestUrl"));
        }
    } catch (const ZorbelError &) {
    }
    try {
        readPlayerResponse(PlayerResponse::parse(QString::fromUtf8(bytes)));
    } catch (const ZorbelError &) {
    }
    // The bytes as a page script holding the marker somewhere.
    const QString script = QString::fromUtf8(bytes);
    const QString marker = QStringLiteral("var ytInitialPlayerResponse = ");
    try {
        // Without the marker extractJson would have nothing to find, so it is put in front:
        // {"a":1} becomes var ytInitialPlayerResponse = {"a":1}. Input that already holds it stays
        // as it is, which also covers text before the marker.
        const QString text = script.contains(marker) ? script : marker + script;
        if (auto found = extractJson(text, marker)) {
            if (!found->is_object()) std::abort();
            // The found object is moved into the response, so it must not be read after this; the
            // object check has to come first.
            readPlayerResponse(PlayerResponse(std::move(*found)));
        }
    } catch (const ZorbelError &) {
    }
    return 0;
}
