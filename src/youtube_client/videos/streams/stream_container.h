#pragma once

#include <QHash>
#include <QString>

#include "core/json.h"

namespace zorbel {

class StreamContainer {
public:
    static const StreamContainer mp4;
    static const StreamContainer webM;
    static const StreamContainer tgpp;
    static const StreamContainer m3u8;

    // The name lower-cased must be mp4, webm, 3gpp or m3u8; any other fails with
    // ArgumentError("name", name, "Valid values: mp4, webm, 3gpp").
    static StreamContainer parse(const QString &name);

    const QString &name() const noexcept { return _name; }
    QString toString() const { return _name; }
    Json toJson() const { return Json{{"name", _name.toStdString()}}; }

    friend bool operator==(const StreamContainer &, const StreamContainer &) = default;

private:
    explicit StreamContainer(QString name) : _name(std::move(name)) {}
    QString _name;
};

inline size_t qHash(const StreamContainer &v, size_t seed = 0) noexcept { return qHashMulti(seed, QLatin1String("StreamContainer"), v.name()); }

} // namespace zorbel
