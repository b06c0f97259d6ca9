#pragma once

// The social-media service: the sites whose media links it can read, by host. Its host table is
// empty until the site readers are built, so no link is supported yet.

#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

#include "models/video_info.h"

namespace zorbel {

class SocialMediaService {
public:
    static SocialMediaService &instance();

    // The host table knows the URL's host.
    static bool isSupportedUrl(const QString &url);
    // The lower-case platform word of the URL's host ("instagram"...), or none.
    static std::optional<QString> platformForUrl(const QString &url);

    // Fails with "Unsupported URL" for a host outside the table.
    QCoro::Task<VideoInfo> fetchInfo(QString url, std::optional<QString> cookie = std::nullopt);
};

} // namespace zorbel
