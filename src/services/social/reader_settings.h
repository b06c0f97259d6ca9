#pragma once

// Settings of the site readers that name a site's public web client: the client ids that Twitch's
// and SoundCloud's own web players send, and the bearer token of Twitter's web client. They are settings with their defaults kept here, in one
// place, so that a user (or a test) can put a current one in. They go only into the sites' own
// requests and are never logged.

#include <QString>

namespace zorbel::social {

class ReaderSettings {
public:
    // The public client id of Twitch's web player (30 lower-case letters and digits), sent by the
    // Twitch reader's GraphQL requests.
    static QString twitchClientId();
    static void setTwitchClientId(const QString &id);

    // The public client id of SoundCloud's web client (32 letters and digits) tried first when no
    // id has been found yet in this run; a refused one is replaced by one read from the site.
    static QString soundCloudClientId();
    static void setSoundCloudClientId(const QString &id);

    // The public bearer token of Twitter's web client (104 characters, one "%3D" inside), sent as
    // "Bearer <token>" by the Twitter/X reader to the REST API host only.
    static QString twitterBearerToken();
    static void setTwitterBearerToken(const QString &token);

    // Puts every value back to its default.
    static void reset();
};

} // namespace zorbel::social
