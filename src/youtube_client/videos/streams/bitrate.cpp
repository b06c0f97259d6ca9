/*
 * Writes a bit rate through formatUnits, which expects the four units from giga down.
 */
#include "youtube_client/videos/streams/bitrate.h"

#include "youtube_client/videos/streams/file_size.h"

namespace zorbel {

QString Bitrate::toString() const {
    static const char *const units[4] = {"Gbit/s", "Mbit/s", "Kbit/s", "Bit/s"};
    return formatUnits(_bitsPerSecond, units);
}

} // namespace zorbel
