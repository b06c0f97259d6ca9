#include "services/youtube_service.h"
#include "services/social_media_service.h"

#include "core/preferences.h"
#include "l10n/strings.h"
#include "services/cookie_store.h"
#include "support/event_loop.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace zorbel;
using zorbel::test::runSync;

TEST(YouTubeService, IsYouTubeUrlTable) {
    struct Case {
        const char *url;
        bool yes;
    };
    const Case cases[] = {
        {"https://www.youtube.com/watch?v=dQw4w9WgXcQ", true},
        {"https://youtube.com/shorts/abc", true},
        {"https://youtu.be/dQw4w9WgXcQ", true},
        {"https://WWW.YouTube.COM/watch?v=x", true},
        {"https://m.youtube.com/watch?v=x", true},
        {"https://music.youtube.com/watch?v=x", true},
        {"http://www.youtu.be/x", true},
        {"https://gaming.youtube.com/x", false},
        {"https://notyoutube.com/watch", false},
        {"https://youtube.com.evil.example/watch", false},
        {"https://www.www.youtube.com/", false},
        {"youtube.com/watch?v=x", false},
        {"http://[::1", false},
        {"", false},
    };
    for (const Case &c : cases) EXPECT_EQ(YouTubeService::isYouTubeUrl(QString::fromLatin1(c.url)), c.yes) << c.url;
}

TEST(YouTubeService, ReadingFailsAsUnsupportedUntilTheClientIsWired) {
    S::_lang = AppLang::en;
    try {
        runSync(YouTubeService::instance().fetchInfo(QStringLiteral("https://youtu.be/dQw4w9WgXcQ")));
        ADD_FAILURE() << "fetchInfo succeeded";
    } catch (const AppError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("Unsupported URL"));
    }
    try {
        runSync(YouTubeService::instance().getBestStreamUrls(QStringLiteral("best_1080"), false, QStringLiteral("dQw4w9WgXcQ")));
        ADD_FAILURE() << "getBestStreamUrls succeeded";
    } catch (const AppError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("Unsupported URL"));
    }
    YouTubeService::instance().dispose();
    S::_lang = AppLang::ar;
}

TEST(YouTubeService, CookieComesFromTheStoreForTheMainSite) {
    QTemporaryDir tmp;
    Preferences::setInstance(std::make_shared<FilePreferences>(tmp.filePath(QStringLiteral("p.ini"))));
    CookieStore::instance().clearAll();
    EXPECT_FALSE(YouTubeService::_youtubeCookie());
    CookieStore::instance().setForUrl(QStringLiteral("https://m.youtube.com/"), QStringLiteral("SID=1"));
    EXPECT_EQ(YouTubeService::_youtubeCookie(), QStringLiteral("SID=1"));
    CookieStore::instance().clearAll();
    Preferences::setInstance(nullptr);
}

TEST(SocialMediaService, EmptyHostTableSupportsNothing) {
    S::_lang = AppLang::fr;
    for (const char *url : {"https://www.instagram.com/p/x", "https://www.tiktok.com/@a/video/1", "not a url"}) {
        EXPECT_FALSE(SocialMediaService::isSupportedUrl(QString::fromLatin1(url))) << url;
        EXPECT_FALSE(SocialMediaService::platformForUrl(QString::fromLatin1(url))) << url;
    }
    try {
        runSync(SocialMediaService::instance().fetchInfo(QStringLiteral("https://www.instagram.com/p/x")));
        ADD_FAILURE() << "fetchInfo succeeded";
    } catch (const AppError &e) {
        EXPECT_EQ(e.message(), S::errUnsupportedUrl());
    }
    S::_lang = AppLang::ar;
}
