#pragma once

// A MIME media type (RFC 2045 / RFC 7231 section 3.1.1.1): type "/" subtype *( ";" name "=" value ),
// the value a token or a quoted string. Type and subtype are held in lower case; parameter names
// are matched without regard to case and keep their order.

#include <QList>
#include <QPair>
#include <QString>

#include <optional>

namespace zorbel {

class MediaType {
public:
    using Parameters = QList<QPair<QString, QString>>;

    MediaType(const QString &type, const QString &subtype, Parameters parameters = {});

    // Fails with FormatException (naming the text) when the text is no media type.
    static MediaType parse(const QString &text);

    const QString &type() const noexcept { return _type; }
    const QString &subtype() const noexcept { return _subtype; }
    const Parameters &parameters() const noexcept { return _parameters; }
    // The value of a parameter, its name compared without case; absent when there is none.
    std::optional<QString> parameter(const QString &name) const;

    // "type/subtype; name=value...": a value holding a character outside the token characters is
    // quoted, with a backslash before each double quote and each control character.
    QString toString() const;

    friend bool operator==(const MediaType &a, const MediaType &b);

private:
    QString _type;
    QString _subtype;
    Parameters _parameters;
};

} // namespace zorbel
