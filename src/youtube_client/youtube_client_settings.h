#pragma once

// Endpoint values of the YouTube client. They are settings with their defaults kept here, in one
// place, so that tests (and a user with a mirror) can point the client elsewhere.

#include <QString>

namespace zorbel {

class YoutubeClientSettings {
public:
    // The https origin of YouTube's main site (watch pages, player endpoint).
    static QString mainSiteOrigin();
    static void setMainSiteOrigin(const QString &origin);

    // "." + the domain of the page a rate-limited client is sent to.
    static QString rateLimitDomainSuffix();
    static void setRateLimitDomainSuffix(const QString &suffix);

    // The API key of the iOS player context (39 characters). It goes only into the player request's
    // URL and is never logged.
    static QString iosPlayerApiKey();
    static void setIosPlayerApiKey(const QString &key);

    // Regular-expression fragment matching the main domain's label and its dot (the top-level part
    // is matched by what follows in each link pattern).
    static QString mainHostPattern();
    static void setMainHostPattern(const QString &pattern);

    // Regular-expression fragment matching the short-link host name, dots escaped.
    static QString shortHostPattern();
    static void setShortHostPattern(const QString &pattern);

    // The https origin of YouTube's music site (the ANDROID_MUSIC player endpoint).
    static QString musicSiteOrigin();
    static void setMusicSiteOrigin(const QString &origin);

    // The API key of the ANDROID_MUSIC player context (39 characters). It goes only into that
    // player request's URL and is never logged.
    static QString musicApiKey();
    static void setMusicApiKey(const QString &key);

    // YouTube's main domain and its short-link domain, as host names ("youtube.com", "youtu.be").
    static QString mainDomain();
    static void setMainDomain(const QString &domain);
    static QString shortDomain();
    static void setShortDomain(const QString &domain);

    // Puts every value back to its default.
    static void reset();
};

} // namespace zorbel
