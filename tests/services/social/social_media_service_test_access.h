#pragma once

// The one way tests reach inside SocialMediaService. Everything else a test does goes through the
// service's public operations and fake sites on 127.0.0.1.
//
// It holds the hook that puts a reader of the test's in place of a platform's, the reader a link
// goes to, and the Twitch link check.
//
//     SocialMediaServiceTestAccess::setReader(QStringLiteral("vimeo"), reader);

#include <QString>

#include "services/social/social_media_service.h"

namespace zorbel {

class SocialMediaServiceTestAccess {
public:
    using Reader = SocialMediaService::Reader;

    // The reader of a platform word in place of the table's (null restores the table's).
    static void setReader(const QString &word, Reader reader) { SocialMediaService::_setReaderForTesting(word, reader); }
    // The reader the link goes to, or null for the Open Graph reader (and for a link outside the table).
    static Reader readerFor(const QString &url) { return SocialMediaService::_readerForTesting(url); }
    static bool isTwitchVod(const QString &url) { return SocialMediaService::_isTwitchVod(url); }
};

} // namespace zorbel
