#pragma once

// The YouTube client's named loggers. They print nothing unless a developer turns them on, e.g.
// QT_LOGGING_RULES="YoutubeKavrel.*=true".
//
// What they print never holds a secret: Cookie and Authorization values and the value of an API
// "key=" parameter are replaced by a mark (redactedMark()).

#include <QLoggingCategory>
#include <QString>

#include "core/http_client.h"

namespace zorbel {

Q_DECLARE_LOGGING_CATEGORY(lcYoutubeHttpClient)    // "YoutubeKavrel.HttpClient"
Q_DECLARE_LOGGING_CATEGORY(lcYoutubeRetry)         // "YoutubeKavrel.Retry"
Q_DECLARE_LOGGING_CATEGORY(lcYoutubeStreamsClient) // "YoutubeKavrel.StreamsClient"
Q_DECLARE_LOGGING_CATEGORY(lcYoutubeHlsManifest)   // "YoutubeKavrel.HLSManifest"

// The mark that stands for a secret value: "[redacted]".
QString redactedMark();
// The text with the value of every "key=" URL parameter (after "?" or "&") replaced by the mark.
QString redactKeys(const QString &text);
// Header names that carry credentials: Cookie and Authorization, in any letter case.
bool isSecretHeader(const QByteArray &name);
// "{name: value, name: value}" in the list's order, secret values replaced by the mark.
QString redactedHeaderMap(const HttpHeaderList &headers);

} // namespace zorbel
