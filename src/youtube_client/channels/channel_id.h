#pragma once

// The 24-character id of a YouTube channel: "UC" followed by 22 id characters.

#include <QHash>
#include <QString>

#include <optional>

#include "core/json.h"

namespace zorbel {

class ChannelId {
public:
    // The id of parseChannelId(value); fails with ArgumentError("value", value, "Invalid channel id").
    explicit ChannelId(const QString &value);

    static std::optional<QString> parseChannelId(const QString &text);
    static bool validateChannelId(const std::optional<QString> &id);

    const QString &value() const noexcept { return _value; }
    QString toString() const { return _value; }
    Json toJson() const;

    friend bool operator==(const ChannelId &a, const ChannelId &b) { return a._value == b._value; }

private:
    QString _value;
};

size_t qHash(const ChannelId &id, size_t seed = 0) noexcept;

} // namespace zorbel
