// The bencode codec reads peers' extension messages, DHT datagrams, tracker replies and metainfo.

#include "services/torrent/bencode.h"

#include <QByteArray>
#include <QByteArrayView>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using zorbel::Bencode;
using zorbel::BValue;
using zorbel::FormatError;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QByteArrayView in(reinterpret_cast<const char *>(data), qsizetype(size));
    try {
        const auto [value, end] = Bencode::decodePrefix(in);
        // A value ends inside the input, or one past it when a list or dictionary lacks its "e".
        if (end < 1 || end > in.size() + 1) std::abort();
        (void)Bencode::str(value);
        // What we encode decodes to the same value: encoding is stable after one round.
        const QByteArray once = Bencode::encode(value);
        const auto [again, againEnd] = Bencode::decodePrefix(once);
        if (againEnd != once.size()) std::abort();
        if (Bencode::encode(again) != once) std::abort();
    } catch (const FormatError &e) {
        if (!e.message().startsWith(QLatin1String("bencode: "))) std::abort();
    }
    try {
        if (const auto raw = Bencode::rawValue(in)) {
            // The raw value lies inside the input.
            if (raw->data() < in.data() || raw->data() + raw->size() > in.data() + in.size()) std::abort();
        }
    } catch (const FormatError &) {
    }
    return 0;
}
