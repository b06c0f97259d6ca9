#pragma once

#include <QString>

#include "core/json.h"

namespace zorbel {

// One segment of a segmented stream, its path relative to the stream's URL.
class Fragment {
public:
    explicit Fragment(QString path) : _path(std::move(path)) {}
    const QString &path() const noexcept { return _path; }
    Json toJson() const { return Json{{"path", _path.toStdString()}}; }

private:
    QString _path;
};

} // namespace zorbel
