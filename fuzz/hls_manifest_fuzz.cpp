// The HLS master playlist reader of the YouTube client: entries, attributes and the stream
// providers built from their URLs.

#include "youtube_client/reverse_engineering/hls_manifest.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "models/app_error.h"

using namespace zorbel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    try {
        const HlsManifest manifest = HlsManifest::parse(text);
        if (manifest.entries().size() > std::size_t(HlsManifest::kMaxEntries)) std::abort();
        for (const auto &s : manifest.streams()) {
            (void)s->tag();
            (void)s->url();
            if (s->contentLength().value_or(0) < 0) std::abort(); // lengths are sums of digit runs
            (void)s->bitrate();
            (void)s->audioCodec();
            (void)s->videoCodec();
            (void)s->qualityLabel();
            (void)s->videoWidth();
            (void)s->videoHeight();
            (void)s->framerate();
            (void)s->audioItag();
            (void)s->codec().toString();
            (void)s->isHlsAudioOnly();
            (void)s->isHlsVideoOnly();
        }
    } catch (const ZorbelError &) {
    }
    return 0;
}
