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

QString &twitchId() {
    static QString id = defaultTwitchClientId();
    return id;
}

QString &soundCloudId() {
    static QString id = defaultSoundCloudClientId();
    return id;
}

} // namespace

QString ReaderSettings::twitchClientId() { return twitchId(); }
void ReaderSettings::setTwitchClientId(const QString &id) { twitchId() = id; }

QString ReaderSettings::soundCloudClientId() { return soundCloudId(); }
void ReaderSettings::setSoundCloudClientId(const QString &id) { soundCloudId() = id; }

void ReaderSettings::reset() {
    twitchId() = defaultTwitchClientId();
    soundCloudId() = defaultSoundCloudClientId();
}

} // namespace zorbel::social
