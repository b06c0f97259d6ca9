#include "youtube_client/youtube_logging.h"

#include <QRegularExpression>

namespace zorbel {

// QtFatalMsg as the threshold: no debug, info, warning or critical line is enabled by default.
Q_LOGGING_CATEGORY(lcYoutubeHttpClient, "YoutubeKavrel.HttpClient", QtFatalMsg)
Q_LOGGING_CATEGORY(lcYoutubeRetry, "YoutubeKavrel.Retry", QtFatalMsg)
Q_LOGGING_CATEGORY(lcYoutubeStreamsClient, "YoutubeKavrel.StreamsClient", QtFatalMsg)
Q_LOGGING_CATEGORY(lcYoutubeHlsManifest, "YoutubeKavrel.HLSManifest", QtFatalMsg)

QString redactedMark() { return QStringLiteral("[redacted]"); }

QString redactKeys(const QString &text) {
    static const QRegularExpression key(QStringLiteral("([?&]key=)[^&#\\s]*"));
    QString out = text;
    out.replace(key, QStringLiteral("\\1") + redactedMark());
    return out;
}

bool isSecretHeader(const QByteArray &name) {
    return name.compare("cookie", Qt::CaseInsensitive) == 0 || name.compare("authorization", Qt::CaseInsensitive) == 0;
}

QString redactedHeaderMap(const HttpHeaderList &headers) {
    QStringList parts;
    parts.reserve(headers.size());
    for (const auto &h : headers)
        parts << QString::fromLatin1(h.first) + QStringLiteral(": ") +
                     (isSecretHeader(h.first) ? redactedMark() : QString::fromUtf8(h.second));
    return QLatin1Char('{') + parts.join(QStringLiteral(", ")) + QLatin1Char('}');
}

} // namespace zorbel
