/*
 * Holds the container values as shared constants and finds one by name, ignoring case:
 * parse("MP4") lower-cases the text, meets the mp4 constant and returns a copy of it.
 */
#include "youtube_client/videos/streams/stream_container.h"

#include "youtube_client/common/errors.h"

namespace zorbel {

const StreamContainer StreamContainer::mp4(QStringLiteral("mp4"));
const StreamContainer StreamContainer::webM(QStringLiteral("webm"));
const StreamContainer StreamContainer::tgpp(QStringLiteral("3gpp"));
const StreamContainer StreamContainer::m3u8(QStringLiteral("m3u8"));

StreamContainer StreamContainer::parse(const QString &name) {
    const QString lower = name.toLower();
    for (const StreamContainer *c : {&mp4, &webM, &tgpp, &m3u8})
        if (c->_name == lower) return *c;
    // The error carries name as it was given, not lower-cased.
    throw ArgumentError(QStringLiteral("name"), name, QStringLiteral("Valid values: mp4, webm, 3gpp"));
}

} // namespace zorbel
