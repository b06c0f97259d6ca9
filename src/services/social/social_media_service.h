#pragma once

// The social-media service: a link of a supported site (by the host table of
// services/social/social_sites.h) becomes a VideoInfo with the site's formats. Each site has its
// reader (services/social/<site>.h); a platform word without a reader of its own is read from the
// page's Open Graph tags.

#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

#include "models/video_info.h"

namespace zorbel {

namespace social {
class FetchContext;
}

class SocialMediaService {
public:
    // A site reader: the fetch's context and the link.
    using Reader = QCoro::Task<VideoInfo> (*)(social::FetchContext &ctx, QString url);

    static SocialMediaService &instance();

    // The host table knows the URL's host.
    static bool isSupportedUrl(const QString &url);
    // The lower-case platform word of the URL's host ("instagram"...), or none.
    static std::optional<QString> platformForUrl(const QString &url);

    // Fails with "Unsupported URL" for a host outside the table. Every failure is an AppError: the
    // readers' own AppError and LoginRequiredError as they are, anything else as "Failed to extract
    // video: " and its text. Each call has its own context: its cookie goes only with its own requests.
    QCoro::Task<VideoInfo> fetchInfo(QString url, std::optional<QString> cookie = std::nullopt);

private:
    // Tests reach these through one friend, SocialMediaServiceTestAccess
    // (tests/services/social/social_media_service_test_access.h).
    friend class SocialMediaServiceTestAccess;

    // Whether a Twitch link names a past broadcast ("twitch.tv/videos/<digits>"), not a clip.
    static bool _isTwitchVod(const QString &url);

    // Tests: the reader of a platform word in place of the table's (null restores the table's).
    static void _setReaderForTesting(const QString &word, Reader reader);
    // Tests: the reader the link goes to, or null for the Open Graph reader (and for a link outside
    // the table).
    static Reader _readerForTesting(const QString &url);
};

} // namespace zorbel
