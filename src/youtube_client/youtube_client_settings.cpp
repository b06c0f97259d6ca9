#include "youtube_client/youtube_client_settings.h"

namespace zorbel {

namespace {

struct Values {
    QString mainSiteOrigin = QStringLiteral("https://www.youtube.com");
    QString rateLimitDomainSuffix = QStringLiteral(".google.com");
    // The key the iOS YouTube app sends with its player requests.
    QString iosPlayerApiKey = QStringLiteral("AIzaSyB-63vPrdThhKuerbB2N_l7Kwwcxj6yUAc");
    QString musicSiteOrigin = QStringLiteral("https://music.youtube.com");
    // The key the YouTube Music app sends with its player requests.
    QString musicApiKey = QStringLiteral("AIzaSyAOghZGza2MQSZkY_zfZ370N-PUdXEo8AI");
    QString mainDomain = QStringLiteral("youtube.com");
    QString shortDomain = QStringLiteral("youtu.be");
    QString mainHostPattern = QStringLiteral("youtube\\.");
    QString shortHostPattern = QStringLiteral("youtu\\.be");
};

Values &values() {
    static Values v;
    return v;
}

} // namespace

QString YoutubeClientSettings::mainSiteOrigin() { return values().mainSiteOrigin; }
void YoutubeClientSettings::setMainSiteOrigin(const QString &origin) { values().mainSiteOrigin = origin; }
QString YoutubeClientSettings::rateLimitDomainSuffix() { return values().rateLimitDomainSuffix; }
void YoutubeClientSettings::setRateLimitDomainSuffix(const QString &suffix) { values().rateLimitDomainSuffix = suffix; }
QString YoutubeClientSettings::iosPlayerApiKey() { return values().iosPlayerApiKey; }
void YoutubeClientSettings::setIosPlayerApiKey(const QString &key) { values().iosPlayerApiKey = key; }
QString YoutubeClientSettings::mainHostPattern() { return values().mainHostPattern; }
void YoutubeClientSettings::setMainHostPattern(const QString &pattern) { values().mainHostPattern = pattern; }
QString YoutubeClientSettings::shortHostPattern() { return values().shortHostPattern; }
void YoutubeClientSettings::setShortHostPattern(const QString &pattern) { values().shortHostPattern = pattern; }
QString YoutubeClientSettings::musicSiteOrigin() { return values().musicSiteOrigin; }
void YoutubeClientSettings::setMusicSiteOrigin(const QString &origin) { values().musicSiteOrigin = origin; }
QString YoutubeClientSettings::musicApiKey() { return values().musicApiKey; }
void YoutubeClientSettings::setMusicApiKey(const QString &key) { values().musicApiKey = key; }
QString YoutubeClientSettings::mainDomain() { return values().mainDomain; }
void YoutubeClientSettings::setMainDomain(const QString &domain) { values().mainDomain = domain; }
QString YoutubeClientSettings::shortDomain() { return values().shortDomain; }
void YoutubeClientSettings::setShortDomain(const QString &domain) { values().shortDomain = domain; }
void YoutubeClientSettings::reset() { values() = Values{}; }

} // namespace zorbel
