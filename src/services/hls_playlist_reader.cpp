#include "services/hls_download_engine.h"

#include "l10n/strings.h"
#include "models/app_error.h"

#include <QRegularExpression>

namespace zorbel {

QString HlsDownloadEngine::_resolve(const QUrl &base, const QString &reference) {
    if (reference.startsWith(QLatin1String("http://")) || reference.startsWith(QLatin1String("https://"))) return reference;
    const QUrl ref(reference);
    if (!ref.isValid() || !base.isValid()) return reference;
    const QUrl resolved = base.resolved(ref);
    if (!resolved.isValid()) return reference;
    return resolved.toString(QUrl::FullyEncoded);
}

namespace {

// The lines of a playlist, trimmed, empty ones skipped, as views into the text (no copy per line).
template <typename F>
void forEachLine(const QString &text, F &&f) {
    const QStringView all(text);
    qsizetype from = 0;
    while (from <= all.size()) {
        qsizetype to = all.indexOf(u'\n', from);
        if (to < 0) to = all.size();
        const QStringView line = all.mid(from, to - from).trimmed();
        if (!line.isEmpty() && !f(line)) return;
        from = to + 1;
    }
}

// A decimal number of a playlist; one that does not fit in 63 bits fails the playlist.
qint64 checkedNumber(QStringView digits) {
    bool ok = false;
    const qint64 value = digits.toLongLong(&ok);
    if (!ok || value < 0) throw AppError(S::errExtractionFailed());
    return value;
}

} // namespace

std::optional<QString> HlsDownloadEngine::_bestVariant(const QString &text, const QUrl &base) {
    static const QRegularExpression bandwidthRe(QStringLiteral("BANDWIDTH=(\\d+)"));
    qint64 best = -1;
    std::optional<QString> variant;
    std::optional<qint64> pending; // the bandwidth of a variant tag whose URI line is next
    forEachLine(text, [&](QStringView line) {
        if (pending && !line.startsWith(u'#') && *pending >= best) {
            best = *pending;
            variant = _resolve(base, line.toString());
        }
        pending.reset();
        if (line.startsWith(QLatin1String("#EXT-X-STREAM-INF"))) {
            const auto m = bandwidthRe.match(line);
            pending = m.hasMatch() ? checkedNumber(m.capturedView(1)) : 0;
        }
        return true;
    });
    return variant;
}


QByteArray HlsDownloadEngine::_hexBytes(const QString &hexDigits) {
    QString digits = hexDigits.rightJustified(32, QLatin1Char('0'));
    if (digits.size() % 2) digits.prepend(QLatin1Char('0'));
    return QByteArray::fromHex(digits.toLatin1());
}


HlsDownloadEngine::Resolved HlsDownloadEngine::_parseMediaPlaylist(const QString &text, const QUrl &base) {
    static const QRegularExpression sequenceRe(QStringLiteral("#EXT-X-MEDIA-SEQUENCE:(\\d+)"));
    static const QRegularExpression uriRe(QStringLiteral("URI=\"([^\"]*)\""));
    static const QRegularExpression methodRe(QStringLiteral("METHOD=([A-Z0-9-]+)"));
    static const QRegularExpression ivRe(QStringLiteral("IV=0[xX]([0-9a-fA-F]+)"));
    static const QRegularExpression rangeRe(QStringLiteral("#EXT-X-BYTERANGE:(\\d+)(?:@(\\d+))?"));
    const auto fail = [] { return AppError(S::errExtractionFailed()); };

    if (text.contains(QLatin1String("SAMPLE-AES"))) throw fail();

    Resolved out;
    const auto sequenceMatch = sequenceRe.match(text);
    const qint64 firstSequence = sequenceMatch.hasMatch() ? checkedNumber(sequenceMatch.capturedView(1)) : 0;

    forEachLine(text, [&](QStringView line) {
        if (!line.startsWith(QLatin1String("#EXT-X-MAP:"))) return true;
        const auto uri = uriRe.match(line);
        if (!uri.hasMatch()) return true;
        out.fmp4 = true;
        out.segments.append(_Segment{_resolve(base, uri.captured(1)), std::nullopt, std::nullopt, std::nullopt, 0});
        return false;
    });

    std::optional<QString> pendingRange;
    qint64 nextOffset = 0;
    qint64 index = 0; // media segments so far
    std::optional<QString> keyUrl;
    std::optional<QByteArray> iv;
    forEachLine(text, [&](QStringView line) {
        if (line.startsWith(QLatin1String("#EXT-X-KEY"))) {
            const auto method = methodRe.match(line);
            if (!method.hasMatch()) throw fail();
            if (method.capturedView(1) == QLatin1String("NONE")) {
                keyUrl.reset();
                iv.reset();
            } else if (method.capturedView(1) == QLatin1String("AES-128")) {
                const auto uri = uriRe.match(line);
                if (!uri.hasMatch()) throw fail();
                keyUrl = _resolve(base, uri.captured(1));
                const auto ivMatch = ivRe.match(line);
                if (ivMatch.hasMatch())
                    iv = _hexBytes(ivMatch.captured(1));
                else
                    iv.reset();
            } else {
                throw fail();
            }
            return true;
        }
        if (line.startsWith(QLatin1String("#EXT-X-BYTERANGE:"))) {
            const auto m = rangeRe.match(line);
            if (!m.hasMatch()) return true;
            const qint64 length = checkedNumber(m.capturedView(1));
            if (m.capturedLength(2) > 0) nextOffset = checkedNumber(m.capturedView(2));
            // The range must be one a server can answer: at least one byte, its end inside 63 bits.
            qint64 end = 0;
            if (length < 1 || __builtin_add_overflow(nextOffset, length, &end)) throw fail();
            pendingRange = QStringLiteral("bytes=%1-%2").arg(nextOffset).arg(end - 1);
            nextOffset = end;
            return true;
        }
        if (line.startsWith(u'#')) return true;
        qint64 sequence = 0;
        if (__builtin_add_overflow(firstSequence, index, &sequence)) throw fail();
        if (out.segments.size() >= kSegmentCap)
            throw AppError(QStringLiteral("Playlist has more than %1 segments").arg(kSegmentCap));
        out.segments.append(_Segment{_resolve(base, line.toString()), pendingRange, keyUrl, iv, sequence});
        ++index;
        pendingRange.reset();
        return true;
    });
    return out;
}


QString HlsDownloadEngine::_mp4Path(const QString &outputPath) {
    const QString lower = outputPath.toLower();
    if (lower.endsWith(QLatin1String(".mp4"))) return outputPath;
    if (lower.endsWith(QLatin1String(".ts"))) return outputPath.left(outputPath.size() - 3) + QStringLiteral(".mp4");
    return outputPath + QStringLiteral(".mp4");
}


} // namespace zorbel
