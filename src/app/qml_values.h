#pragma once

// The records of the download core as QML values: plain maps and lists, an absent value as
// undefined. Secrets (Cookie headers) and stream addresses stay out of them.

#include <QVariant>
#include <QVariantMap>

#include <optional>

#include "models/download_task.h"
#include "models/torrent_info.h"
#include "models/video_info.h"

namespace zorbel::qml {

template <typename T>
QVariant opt(const std::optional<T> &value) {
    return value ? QVariant::fromValue(*value) : QVariant();
}

QVariantMap toMap(const VideoFormat &format);
QVariantMap toMap(const VideoInfo &info);
QVariantMap toMap(const TorrentFile &file);

QVariantList toList(const QList<double> &values);

} // namespace zorbel::qml
