// The HLS engine's playlist reader: master playlists (variant choice, the variant's audio
// rendition, variables) and media playlists (segment list, keys, byte ranges, sequence numbers,
// variables defined, imported from the master and taken from the URL's query), as the server sends
// them.

#include "services/hls_download_engine.h"
#include "services/hls_page_fetcher.h"
#include "models/app_error.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using zorbel::HlsDownloadEngine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const QUrl base(QStringLiteral("https://cdn.example.com/video/media.m3u8?token=abc&v=1&v=2"));
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    // The engine reads playlists as Latin-1 unless the server names a charset; UTF-8 covers the rest.
    for (const QString &text : {QString::fromLatin1(bytes), QString::fromUtf8(bytes)}) {
        HlsDownloadEngine::_Variables imported{{QStringLiteral("host"), QStringLiteral("https://media.example.net")}};
        try {
            const auto master = HlsDownloadEngine::_readMaster(text, base);
            // An audio rendition only beside a chosen variant; the master's variables within their cap.
            if (master.audio && !master.variant) std::abort();
            if (master.variables.size() > HlsDownloadEngine::kVariableCap) std::abort();
            imported.insert(master.variables);
        } catch (const zorbel::AppError &) {
        }
        try {
            const auto resolved = HlsDownloadEngine::_parseMediaPlaylist(text, base, &imported);
            if (resolved.segments.size() > HlsDownloadEngine::kSegmentCap + 1) std::abort();
            for (const auto &segment : resolved.segments) {
                // Every range handed to a request is one a server can answer.
                if (segment.range && !zorbel::hls::parseRange(*segment.range)) std::abort();
                if (segment.sequence < 0) std::abort();
                if (segment.iv) (void)HlsDownloadEngine::_sequenceIv(segment.sequence);
            }
        } catch (const zorbel::AppError &) {
        }
    }
    return 0;
}
