#pragma once

// The one way tests reach inside DirectDownloadService. Everything else a test does goes through
// the service's public operations and a server on 127.0.0.1.
//
// It holds the name steps of the probe a test checks on its own because no probe shows every case
// of them (the extension from the content type and its table), and the User-Agent the probe sends.
//
//     DirectDownloadServiceTestAccess::addExtIfMissing("a", QStringLiteral("text/plain"));

#include <QString>

#include <optional>

#include "services/http/direct_download_service.h"

namespace zorbel {

class DirectDownloadServiceTestAccess {
public:
    static constexpr const char *kProbeUserAgent = DirectDownloadService::kProbeUserAgent;

    static QString addExtIfMissing(const QString &name, const std::optional<QString> &mimeType) {
        return DirectDownloadService::_addExtIfMissing(name, mimeType);
    }
    static std::optional<QString> mimeExt(const std::optional<QString> &contentType) {
        return DirectDownloadService::_mimeExt(contentType);
    }
};

} // namespace zorbel
