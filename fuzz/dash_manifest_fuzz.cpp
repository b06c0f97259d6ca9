// The DASH manifest reader of the YouTube client: the XML tree, every stream provider a manifest
// from the site gives, and the whole-file renditions the site readers take from a manifest.

#include "youtube_client/reverse_engineering/dash_manifest.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/app_error.h"

using namespace zorbel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    try {
        const DashManifest manifest = DashManifest::parse(text);
        try {
            const auto renditions = manifest.renditions(QUrl(QStringLiteral("https://v.test/id/DASHPlaylist.mpd?a=1")));
            if (renditions.size() > DashManifest::kMaxStreams) std::abort();
            for (const auto &r : renditions)
                if (!r.url.startsWith(QLatin1String("http"))) std::abort();
        } catch (const ZorbelError &) {
        }
        const auto streams = manifest.streams();
        if (streams.size() > std::size_t(DashManifest::kMaxStreams)) std::abort();
        for (const auto &s : streams) {
            (void)s->tag();
            (void)s->url();
            (void)s->container();
            (void)s->audioCodec();
            (void)s->videoCodec();
            (void)s->qualityLabel();
            (void)s->videoWidth();
            (void)s->videoHeight();
            (void)s->framerate();
            (void)s->codec().toString();
            if (const auto fragments = s->fragments()) (void)fragments->size();
        }
        // A second reading gives the kept list.
        if (manifest.streams().size() != streams.size()) std::abort();
    } catch (const ZorbelError &) {
        // A clean failure of the reading.
    }
    return 0;
}
