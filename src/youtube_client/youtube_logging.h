#pragma once

// The YouTube client's named loggers. They print nothing unless a developer turns them on, e.g.
// QT_LOGGING_RULES="YoutubeKavrel.*=true".

#include <QLoggingCategory>

namespace zorbel {

Q_DECLARE_LOGGING_CATEGORY(lcYoutubeHttpClient)    // "YoutubeKavrel.HttpClient"
Q_DECLARE_LOGGING_CATEGORY(lcYoutubeRetry)         // "YoutubeKavrel.Retry"
Q_DECLARE_LOGGING_CATEGORY(lcYoutubeStreamsClient) // "YoutubeKavrel.StreamsClient"
Q_DECLARE_LOGGING_CATEGORY(lcYoutubeHlsManifest)   // "YoutubeKavrel.HLSManifest"

} // namespace zorbel
