#include "services/hls_download_engine.h"

#include "l10n/strings.h"
#include "models/app_error.h"

#include <QHash>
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

// The attribute list of a tag (RFC 8216, 4.2), the part after its first ':': NAME=value pairs
// separated by commas, a quoted-string value without its quotes (it may hold commas). The first of
// two attributes of one name counts; at most kAttributeCap are read.
QHash<QString, QString> attributes(QStringView line) {
    QHash<QString, QString> out;
    const qsizetype colon = line.indexOf(u':');
    if (colon < 0) return out;
    const QStringView list = line.mid(colon + 1);
    qsizetype at = 0;
    while (at < list.size() && out.size() < HlsDownloadEngine::kAttributeCap) {
        const qsizetype equals = list.indexOf(u'=', at);
        if (equals < 0) break;
        const QString name = list.mid(at, equals - at).trimmed().toString();
        qsizetype end = 0;
        QStringView value;
        if (equals + 1 < list.size() && list[equals + 1] == u'"') {
            const qsizetype close = list.indexOf(u'"', equals + 2);
            end = close < 0 ? list.size() : close + 1;
            value = list.mid(equals + 2, (close < 0 ? list.size() : close) - equals - 2);
            const qsizetype comma = list.indexOf(u',', end);
            end = comma < 0 ? list.size() : comma;
        } else {
            const qsizetype comma = list.indexOf(u',', equals + 1);
            end = comma < 0 ? list.size() : comma;
            value = list.mid(equals + 1, end - equals - 1).trimmed();
        }
        if (!name.isEmpty() && !out.contains(name)) out.insert(name, value.toString());
        at = end + 1;
    }
    return out;
}

bool isVariableName(QStringView name) {
    if (name.isEmpty()) return false;
    for (const QChar c : name)
        if (!(c.isDigit() || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'-' || c == u'_')) return false;
    return true;
}

} // namespace

HlsDownloadEngine::_Variables HlsDownloadEngine::_defines(const QString &text, const QUrl &url, const _Variables *imported) {
    const auto fail = [] { return AppError(S::errExtractionFailed()); };
    _Variables out;
    if (!text.contains(QLatin1String("#EXT-X-DEFINE"))) return out;
    forEachLine(text, [&](QStringView line) {
        if (!line.startsWith(QLatin1String("#EXT-X-DEFINE:"))) return true;
        const auto attrs = attributes(line);
        const bool byName = attrs.contains(QStringLiteral("NAME"));
        const bool byImport = attrs.contains(QStringLiteral("IMPORT"));
        const bool byQuery = attrs.contains(QStringLiteral("QUERYPARAM"));
        // Exactly one of the three.
        if (int(byName) + int(byImport) + int(byQuery) != 1) throw fail();
        QString name;
        QString value;
        if (byName) {
            name = attrs.value(QStringLiteral("NAME"));
            if (!attrs.contains(QStringLiteral("VALUE"))) throw fail();
            value = attrs.value(QStringLiteral("VALUE"));
        } else if (byImport) {
            name = attrs.value(QStringLiteral("IMPORT"));
            if (!imported || !imported->contains(name)) throw fail();
            value = imported->value(name);
        } else {
            name = attrs.value(QStringLiteral("QUERYPARAM"));
            // The one query parameter of that name, its value as the URL carries it.
            int found = 0;
            const QString query = url.query(QUrl::FullyEncoded);
            for (const QStringView item : QStringView(query).split(u'&')) {
                const qsizetype equals = item.indexOf(u'=');
                const QStringView key = equals < 0 ? item : item.left(equals);
                if (QUrl::fromPercentEncoding(key.toLatin1()) != name) continue;
                ++found;
                value = equals < 0 ? QString() : item.mid(equals + 1).toString();
            }
            if (found != 1) throw fail();
        }
        if (!isVariableName(name) || out.contains(name)) throw fail();
        if (out.size() >= kVariableCap)
            throw AppError(QStringLiteral("Playlist defines more than %1 variables").arg(kVariableCap));
        out.insert(name, value);
        return true;
    });
    return out;
}

QString HlsDownloadEngine::_substitute(const QString &text, const _Variables &variables, qsizetype &budget) {
    qsizetype at = text.indexOf(QLatin1String("{$"));
    if (at < 0) return text;
    QString out;
    qsizetype copied = 0;
    while (at >= 0) {
        const qsizetype close = text.indexOf(u'}', at + 2);
        if (close < 0) break;
        const QStringView name = QStringView(text).mid(at + 2, close - at - 2);
        if (!isVariableName(name)) {
            // No reference: "{$" stays as it is.
            at = text.indexOf(QLatin1String("{$"), at + 2);
            continue;
        }
        const auto it = variables.constFind(name.toString());
        if (it == variables.constEnd()) throw AppError(S::errExtractionFailed());
        budget -= it->size();
        if (budget < 0)
            throw AppError(QStringLiteral("Playlist variables expand past %1 characters").arg(kExpansionCap));
        out += QStringView(text).mid(copied, at - copied);
        out += *it;
        copied = close + 1;
        at = text.indexOf(QLatin1String("{$"), copied);
    }
    out += QStringView(text).mid(copied);
    return out;
}

HlsDownloadEngine::_Master HlsDownloadEngine::_readMaster(const QString &text, const QUrl &base) {
    static const QRegularExpression bandwidthRe(QStringLiteral("BANDWIDTH=(\\d+)"));
    _Master out;
    out.variables = _defines(text, base, nullptr);
    qsizetype budget = kExpansionCap;

    // The variant: the highest bandwidth, the later one on ties, never a tag.
    qint64 best = -1;
    std::optional<QString> group;  // the best variant's AUDIO group
    std::optional<qint64> pending; // the bandwidth of a variant tag whose URI line is next
    std::optional<QString> pendingGroup;
    forEachLine(text, [&](QStringView line) {
        if (pending && !line.startsWith(u'#')) {
            const QString uri = _substitute(line.toString(), out.variables, budget);
            if (*pending >= best) {
                best = *pending;
                out.variant = _resolve(base, uri);
                group = pendingGroup;
            }
        }
        pending.reset();
        if (line.startsWith(QLatin1String("#EXT-X-STREAM-INF"))) {
            const auto m = bandwidthRe.match(line);
            pending = m.hasMatch() ? checkedNumber(m.capturedView(1)) : 0;
            const auto attrs = attributes(line);
            const auto audio = attrs.constFind(QStringLiteral("AUDIO"));
            pendingGroup = audio == attrs.constEnd() ? std::nullopt : std::optional<QString>(*audio);
        }
        return true;
    });

    // Its audio rendition: DEFAULT=YES, else AUTOSELECT=YES, else the first of the group.
    if (!out.variant || !group) return out;
    struct Rendition {
        std::optional<QString> uri;
    };
    std::optional<Rendition> first, autoselect, byDefault;
    forEachLine(text, [&](QStringView line) {
        if (!line.startsWith(QLatin1String("#EXT-X-MEDIA:"))) return true;
        const auto attrs = attributes(line);
        if (attrs.value(QStringLiteral("TYPE")) != QLatin1String("AUDIO") || attrs.value(QStringLiteral("GROUP-ID")) != *group)
            return true;
        Rendition r;
        if (const auto uri = attrs.constFind(QStringLiteral("URI")); uri != attrs.constEnd())
            r.uri = _resolve(base, _substitute(*uri, out.variables, budget));
        if (!first) first = r;
        if (!autoselect && attrs.value(QStringLiteral("AUTOSELECT")) == QLatin1String("YES")) autoselect = r;
        if (!byDefault && attrs.value(QStringLiteral("DEFAULT")) == QLatin1String("YES")) byDefault = r;
        return true;
    });
    const std::optional<Rendition> &chosen = byDefault ? byDefault : autoselect ? autoselect : first;
    if (chosen) out.audio = chosen->uri;
    return out;
}


QByteArray HlsDownloadEngine::_hexBytes(const QString &hexDigits) {
    QString digits = hexDigits.rightJustified(32, QLatin1Char('0'));
    if (digits.size() % 2) digits.prepend(QLatin1Char('0'));
    return QByteArray::fromHex(digits.toLatin1());
}


HlsDownloadEngine::Resolved HlsDownloadEngine::_parseMediaPlaylist(const QString &text, const QUrl &base,
                                                                    const _Variables *imported) {
    static const QRegularExpression sequenceRe(QStringLiteral("#EXT-X-MEDIA-SEQUENCE:(\\d+)"));
    static const QRegularExpression uriRe(QStringLiteral("URI=\"([^\"]*)\""));
    static const QRegularExpression methodRe(QStringLiteral("METHOD=([A-Z0-9-]+)"));
    static const QRegularExpression ivRe(QStringLiteral("IV=0[xX]([0-9a-fA-F]+)"));
    static const QRegularExpression rangeRe(QStringLiteral("#EXT-X-BYTERANGE:(\\d+)(?:@(\\d+))?"));
    const auto fail = [] { return AppError(S::errExtractionFailed()); };

    if (text.contains(QLatin1String("SAMPLE-AES"))) throw fail();

    const _Variables variables = _defines(text, base, imported);
    qsizetype budget = kExpansionCap;
    const auto uriOf = [&](const QString &reference) { return _resolve(base, _substitute(reference, variables, budget)); };

    Resolved out;
    const auto sequenceMatch = sequenceRe.match(text);
    const qint64 firstSequence = sequenceMatch.hasMatch() ? checkedNumber(sequenceMatch.capturedView(1)) : 0;

    forEachLine(text, [&](QStringView line) {
        if (!line.startsWith(QLatin1String("#EXT-X-MAP:"))) return true;
        const auto uri = uriRe.match(line);
        if (!uri.hasMatch()) return true;
        out.fmp4 = true;
        out.segments.append(_Segment{uriOf(uri.captured(1)), std::nullopt, std::nullopt, std::nullopt, 0});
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
                keyUrl = uriOf(uri.captured(1));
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
        out.segments.append(_Segment{uriOf(line.toString()), pendingRange, keyUrl, iv, sequence});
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
