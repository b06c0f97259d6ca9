/*
 * Describes one audio track as a value: display name, id and default flag are set on construction
 * and have no setters, and text, JSON, equality and hash each use all three.
 */
#pragma once

#include <QHash>
#include <QString>

#include "core/json.h"

namespace zorbel {

// One of several audio tracks of a video (dubbed languages).
class AudioTrack {
public:
    AudioTrack(QString displayName, QString id, bool audioIsDefault)
        : _displayName(std::move(displayName)), _id(std::move(id)), _audioIsDefault(audioIsDefault) {}
    const QString &displayName() const noexcept { return _displayName; }
    const QString &id() const noexcept { return _id; }
    bool audioIsDefault() const noexcept { return _audioIsDefault; }

    QString toString() const {
        return QStringLiteral("AudioTrack(displayName: %1, id: %2, audioIsDefault: %3)")
            .arg(_displayName, _id, _audioIsDefault ? QStringLiteral("true") : QStringLiteral("false"));
    }
    // QString is no type the JSON library knows, so the texts go in as UTF-8 std::string.
    Json toJson() const { return Json{{"displayName", _displayName.toStdString()}, {"id", _id.toStdString()}, {"audioIsDefault", _audioIsDefault}}; }

    friend bool operator==(const AudioTrack &, const AudioTrack &) = default;

private:
    QString _displayName;
    QString _id;
    bool _audioIsDefault;
};

// Must cover no field that equality ignores, or equal tracks could land in different buckets of a
// QHash.
inline size_t qHash(const AudioTrack &v, size_t seed = 0) noexcept {
    return qHashMulti(seed, QLatin1String("AudioTrack"), v.displayName(), v.id(), v.audioIsDefault());
}

} // namespace zorbel
