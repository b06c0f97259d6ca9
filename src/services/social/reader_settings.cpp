/*
 * Holds three process-wide values, each in a function-local static that starts as a copy of its
 * default on first use. The getters, the setters and reset() all go through the same reference
 * functions. Nothing locks the values, so a setter must not run while another thread uses them.
 */
#include "services/social/reader_settings.h"

namespace zorbel::social {

namespace {

const QString &defaultTwitchClientId() {
    static const QString id = QStringLiteral("kimne78kx3ncx6brgo4mv6wki5h1ko");
    return id;
}

const QString &defaultSoundCloudClientId() {
    static const QString id = QStringLiteral("Q7m3kX9pL2vB8nR4tY6wZ1cD5fH0jG3s");
    return id;
}

// The token Twitter's own web client sends before anyone signs in.
const QString &defaultTwitterBearerToken() {
    static const QString token = QStringLiteral(
        "AAAAAAAAAAAAAAAAAAAAANRILgAAAAAAnNwIzUejRCOuH5E6I8xnZz4puTs%3D1Zv7ttfk8LF81IUq16cHjhLTvJu4FA33AGWWjCpTnA");
    return token;
}

// Returned by reference so that setter and reset() can assign to it; the default lives apart and
// is not overwritten.
QString &twitchId() {
    static QString id = defaultTwitchClientId();
    return id;
}

QString &soundCloudId() {
    static QString id = defaultSoundCloudClientId();
    return id;
}

QString &twitterToken() {
    static QString token = defaultTwitterBearerToken();
    return token;
}

} // namespace

// Hands out a copy: a value already taken does not change with a later set.
QString ReaderSettings::twitchClientId() { return twitchId(); }
void ReaderSettings::setTwitchClientId(const QString &id) { twitchId() = id; }

QString ReaderSettings::soundCloudClientId() { return soundCloudId(); }
void ReaderSettings::setSoundCloudClientId(const QString &id) { soundCloudId() = id; }

QString ReaderSettings::twitterBearerToken() { return twitterToken(); }
void ReaderSettings::setTwitterBearerToken(const QString &token) { twitterToken() = token; }

void ReaderSettings::reset() {
    twitchId() = defaultTwitchClientId();
    soundCloudId() = defaultSoundCloudClientId();
    twitterToken() = defaultTwitterBearerToken();
}

} // namespace zorbel::social
