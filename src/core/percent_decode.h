#pragma once

// Strict decoding of percent-encoded text (RFC 3986, section 2.1). Qt's own decoders never fail: they
// pass a lone "%" or "%zz" through and replace malformed UTF-8. Where a malformed name must count as
// a failure, these do.

#include <QByteArray>
#include <QString>

#include <optional>
#include <stdexcept>

namespace zorbel {

// A malformed percent escape or malformed UTF-8.
class DecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Decodes every "%XX" (two hexadecimal digits) to its byte and reads the bytes as UTF-8. Characters
// that are not escapes stay as they are; "+" stays "+". Throws DecodeError on a "%" that is not
// followed by two hexadecimal digits or when the bytes are not valid UTF-8.
QString percentDecodeStrict(const QString &text);
// The same, with std::nullopt in place of the DecodeError.
std::optional<QString> tryPercentDecodeStrict(const QString &text);

// Reads bytes as UTF-8; throws DecodeError when they are not valid UTF-8. A leading byte order mark
// is kept as a character.
QString decodeUtf8Strict(const QByteArray &bytes);

} // namespace zorbel
