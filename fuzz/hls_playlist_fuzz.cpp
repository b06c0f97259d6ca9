// The HLS playlist unit and both of its readers: the engine's master playlists (variant choice,
// the variant's audio rendition, variables) and media playlists (segment list, keys, byte ranges,
// sequence numbers, variables defined, imported from the master and taken from the URL's query),
// as the server sends them; and the YouTube client's master playlists (entry lines, attributes as
// written, lengths and bit rates from the URL path, every provider's answers).

#include "services/hls/hls_download_engine.h"
#include "services/hls/hls_download_engine_test_access.h"
#include "services/hls/hls_page_fetcher.h"
#include "media/hls_playlist_reader.h"
#include "core/app_error.h"
#include "youtube_client/reverse_engineering/hls_manifest.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace zorbel;

namespace {

void readAsTheEngine(const QString &text) {
    static const QUrl base(QStringLiteral("https://cdn.example.com/video/media.m3u8?token=abc&v=1&v=2"));
    hls::Variables imported{{QStringLiteral("host"), QStringLiteral("https://media.example.net")}};
    try {
        const auto master = hls::readMaster(text, base);
        // An audio rendition only beside a chosen variant; the master's variables within their cap.
        if (master.audio && !master.variant) std::abort();
        if (master.variables.size() > hls::kVariableCap) std::abort();
        imported.insert(master.variables);
    } catch (const AppError &) {
    }
    try {
        const auto resolved = hls::parseMediaPlaylist(text, base, &imported);
        if (resolved.segments.size() > hls::kSegmentCap + 1) std::abort();
        for (const auto &segment : resolved.segments) {
            // Every range handed to a request is one a server can answer.
            if (segment.range && !hls::parseRange(*segment.range)) std::abort();
            if (segment.sequence < 0) std::abort();
            if (segment.iv) (void)HlsDownloadEngineTestAccess::sequenceIv(segment.sequence);
        }
    } catch (const AppError &) {
    }
}

void readAsYouTube(const QString &text) {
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
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    // The engine reads playlists as Latin-1 unless the server names a charset; UTF-8 covers the rest.
    const QString utf8 = QString::fromUtf8(bytes);
    readAsTheEngine(QString::fromLatin1(bytes));
    readAsTheEngine(utf8);
    // The YouTube client reads its manifest as UTF-8.
    readAsYouTube(utf8);
    return 0;
}
