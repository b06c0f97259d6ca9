#pragma once

// Settings of the Twitter/X reader, with their defaults kept here, in one place.

#include <QString>

namespace zorbel::social {

class TwitterSettings {
public:
    // The public bearer token of Twitter's web client (104 characters, one "%3D" inside), sent as
    // "Bearer <token>" to the REST API host only. It is never logged.
    static QString bearerToken();
    static void setBearerToken(const QString &token);

    // Puts every value back to its default.
    static void reset();
};

} // namespace zorbel::social
