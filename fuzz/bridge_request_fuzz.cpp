// The browser bridge's request reader and hand-off decoding: bytes from any local process.

#include "core/json.h"
#include "core/percent_decode.h"
#include "services/bridge_protocol.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

// Feeds the input to one request reader in slices, checks the state it ends in, then takes the
// body through strict UTF-8 decoding, JSON parsing and the download request. A broken rule aborts,
// which the fuzzer reports as a crash; an exception while decoding counts as a normal refusal.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the slice size the connection delivers the rest in.
    const qsizetype slice = 1 + data[0] % 64;
    const QByteArray bytes(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    zorbel::BridgeRequestReader reader;
    // The last slice may be short: 10 bytes in slices of 4 arrive as 4, 4 and 2. Feeding goes on
    // even after the reader has failed.
    for (qsizetype at = 0; at < bytes.size(); at += slice) reader.feed(bytes.mid(at, slice));
    using State = zorbel::BridgeRequestReader::State;
    if (reader.state() == State::failed && reader.failureStatus() == 0) std::abort();
    if (reader.state() == State::readingHead) return 0;
    const auto &request = reader.request();
    // A failed reader gets this far too, so the body limit must hold even then.
    if (request.body.size() > zorbel::BridgeRequestReader::kMaxBodyBytes) std::abort();
    try {
        const QString text = zorbel::decodeUtf8Strict(request.body);
        const zorbel::Json value = zorbel::json::parse(text.toUtf8());
        if (const auto download = zorbel::BrowserDownloadRequest::fromJson(value); download && download->filename) {
            // The limit counts UTF-8 bytes, not UTF-16 units: "é" is one unit but two bytes.
            if (download->filename->toUtf8().size() > zorbel::bridge::kFileNameBytes) std::abort();
            if (download->filename->contains(u'/') || download->filename->startsWith(u'.')) std::abort();
        }
    } catch (const std::exception &) {
    }
    return 0;
}
