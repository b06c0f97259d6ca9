#include "youtube_client/youtube_logging.h"

namespace zorbel {

// QtFatalMsg as the threshold: no debug, info, warning or critical line is enabled by default.
Q_LOGGING_CATEGORY(lcYoutubeHttpClient, "YoutubeKavrel.HttpClient", QtFatalMsg)
Q_LOGGING_CATEGORY(lcYoutubeRetry, "YoutubeKavrel.Retry", QtFatalMsg)
Q_LOGGING_CATEGORY(lcYoutubeStreamsClient, "YoutubeKavrel.StreamsClient", QtFatalMsg)
Q_LOGGING_CATEGORY(lcYoutubeHlsManifest, "YoutubeKavrel.HLSManifest", QtFatalMsg)

} // namespace zorbel
