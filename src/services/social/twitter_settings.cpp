#include "services/social/twitter_settings.h"

namespace zorbel::social {

namespace {

struct Values {
    // The token Twitter's own web client sends before anyone signs in.
    QString bearerToken = QStringLiteral(
        "AAAAAAAAAAAAAAAAAAAAANRILgAAAAAAnNwIzUejRCOuH5E6I8xnZz4puTs%3D1Zv7ttfk8LF81IUq16cHjhLTvJu4FA33AGWWjCpTnA");
};

Values &values() {
    static Values v;
    return v;
}

} // namespace

QString TwitterSettings::bearerToken() { return values().bearerToken; }
void TwitterSettings::setBearerToken(const QString &token) { values().bearerToken = token; }
void TwitterSettings::reset() { values() = Values{}; }

} // namespace zorbel::social
