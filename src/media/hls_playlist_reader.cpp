/*
 * Turns the text of an HLS playlist into what a download follows: a variant and its audio
 * playlist, or an ordered segment list. readMaster and parseMediaPlaylist both run defines over
 * the whole text before they read a URI, so a reference may use a variable that is defined further
 * down. A URI then goes through substitute first and resolve second, since a variable may supply
 * any part of it. The variables readMaster returns can be passed to parseMediaPlaylist as
 * `imported`. Within one call all substitutions draw on a single budget, and an exception thrown
 * in a line callback ends the walk, so no partial result comes back.
 */
#include "media/hls_playlist_reader.h"

#include "l10n/strings.h"
#include "core/app_error.h"

#include <QHash>
#include <QRegularExpression>

#include <optional>

namespace zorbel::hls {

// The early return hands an absolute reference back character for character, without QUrl
// re-encoding it. Anything else is merged with the base: "seg1.ts" against a base path of
// /v/list.m3u8 becomes /v/seg1.ts, percent-encoded where needed.
QString resolve(const QUrl &base, const QString &reference) {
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
void forEachLine(QStringView all, F &&f) {
    qsizetype from = 0;
    // The bound is inclusive because `from` may equal the size after a final line break; that last
    // empty line is then skipped. For "a\nb" the cuts are 0 to 1 and 2 to 3, and `from` = 4 ends
    // the loop. Trimming also removes the carriage return of a CRLF ending. The callback returns
    // false to stop early.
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
    // toLongLong reports overflow through `ok`, so 9223372036854775807 passes and
    // 9223372036854775808 throws.
    const qint64 value = digits.toLongLong(&ok);
    if (!ok || value < 0) throw AppError(S::errExtractionFailed());
    return value;
}

// Serves two purposes: defines rejects a definition whose name fails here, while substitute takes
// a failing name to mean that the "{$" is plain text.
bool isVariableName(QStringView name) {
    if (name.isEmpty()) return false;
    for (const QChar c : name)
        if (!(c.isDigit() || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'-' || c == u'_')) return false;
    return true;
}

} // namespace

bool isMasterPlaylist(const QString &text) { return text.contains(QLatin1String("#EXT-X-STREAM-INF")); }

QHash<QString, QString> attributes(QStringView line) {
    QHash<QString, QString> out;
    const qsizetype colon = line.indexOf(u':');
    if (colon < 0) return out;
    const QStringView list = line.mid(colon + 1);
    qsizetype at = 0;
    // The cap counts distinct names, as a repeated name does not make `out` grow.
    while (at < list.size() && out.size() < kAttributeCap) {
        const qsizetype equals = list.indexOf(u'=', at);
        if (equals < 0) break;
        const QString name = list.mid(at, equals - at).trimmed().toString();
        qsizetype end = 0;
        QStringView value;
        // A quoted value is cut at its closing quote, not at a comma. In URI="a,b",IV=0x1 the "="
        // is at 3 and the closing quote at 8, so the value is the 3 characters from 5, and the
        // next name starts at 10. Without a closing quote the value runs to the end of the line;
        // text between a closing quote and the next comma is dropped.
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

// Matches the pattern by hand, going forward only. A=B=1,C="x,y" gives the name A=B with the value
// 1, then C with "x,y", its quotes kept.
QHash<QString, QString> attributesAsWritten(QStringView text) {
    QHash<QString, QString> out;
    const qsizetype n = text.size();
    auto nextComma = [&text, n](qsizetype at) {
        const qsizetype comma = text.indexOf(QLatin1Char(','), at);
        return comma < 0 ? n : comma;
    };
    qsizetype i = text.indexOf(QLatin1Char(':')) + 1; // the line's start when it has none
    while (i < n) {
        if (text[i] == QLatin1Char(',')) {
            ++i;
            continue;
        }
        // The name runs, greedily, up to the last "=" before the next comma.
        const qsizetype runEnd = nextComma(i);
        const qsizetype eq = text.mid(i, runEnd - i).lastIndexOf(QLatin1Char('=')); // within the run only
        // `eq` counts from `i`. Below 1 there is either no "=" in the run or only one at its very
        // start, which leaves no name, so the whole run is skipped.
        if (eq < 1) {
            i = runEnd;
            continue;
        }
        const qsizetype valueStart = i + eq + 1;
        qsizetype end = -1;
        if (valueStart < n && text[valueStart] == QLatin1Char('"')) {
            const qsizetype close = text.indexOf(QLatin1Char('"'), valueStart + 1);
            if (close >= 0) end = close + 1;
        }
        // Reached with `end` still -1 for a plain value and also for an opening quote that is
        // never closed; both then stop at the next comma.
        if (end < 0) end = nextComma(valueStart);
        out.insert(text.mid(i, eq).toString(), text.mid(valueStart, end - valueStart).toString());
        // After a closing quote this need not be a comma: in A="x"B=2 the next name starts right
        // at B.
        i = end;
    }
    return out;
}

// The entries carry views into `text`, so a callback that keeps one beyond the life of that text
// must copy it.
void forEachMasterEntry(QStringView text, MasterLines lines, const std::function<void(const MasterEntry &)> &f) {
    using Kind = MasterEntry::Kind;
    std::optional<QStringView> variant; // a variant tag whose URI line comes next
    if (lines == MasterLines::trimmed) {
        forEachLine(text, [&](QStringView line) {
            if (variant) {
                const QStringView tag = *variant;
                // Cleared before the line is looked at, because the same line may be a variant tag
                // itself. Of two variant tags in a row, the first is reported without a URI and
                // the second then waits for its own.
                variant.reset();
                if (!line.startsWith(u'#')) {
                    f(MasterEntry{Kind::variant, tag, line});
                    return true;
                }
                f(MasterEntry{Kind::variant, tag, std::nullopt}); // a tag is never a URI
            }
            if (line.startsWith(QLatin1String("#EXT-X-STREAM-INF")))
                variant = line;
            else
                f(MasterEntry{line.startsWith(QLatin1String("#EXT-X-MEDIA:")) ? Kind::rendition : Kind::other, line, std::nullopt});
            return true;
        });
    } else {
        // As QString::split at "\n" would cut them, without copying a line.
        qsizetype from = 0;
        // The flag, not the position, ends the loop, so that the piece after the last line break
        // is still reported, even when it is empty.
        for (bool more = true; more;) {
            qsizetype to = text.indexOf(u'\n', from);
            if (to < 0) {
                to = text.size();
                more = false;
            }
            const QStringView line = text.mid(from, to - from);
            from = to + 1;
            // Tested before the tag checks: the line after a variant is its URI even when it looks
            // like a tag.
            if (variant) {
                f(MasterEntry{Kind::variant, *variant, line});
                variant.reset();
            } else if (line.startsWith(QLatin1String("#EXT-X-MEDIA:"))) {
                f(MasterEntry{Kind::rendition, line, std::nullopt});
            } else if (line.startsWith(QLatin1String("#EXT-X-STREAM-INF:"))) {
                variant = line;
            } else {
                f(MasterEntry{Kind::other, line, std::nullopt});
            }
        }
    }
    // A variant tag on the last line is still reported, without a URI.
    if (variant) f(MasterEntry{Kind::variant, *variant, std::nullopt});
}

Variables defines(const QString &text, const QUrl &url, const Variables *imported) {
    const auto fail = [] { return AppError(S::errExtractionFailed()); };
    Variables out;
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
            // A null `imported` makes every IMPORT fail, which is how readMaster refuses them.
            if (!imported || !imported->contains(name)) throw fail();
            value = imported->value(name);
        } else {
            name = attrs.value(QStringLiteral("QUERYPARAM"));
            // The one query parameter of that name, its value as the URL carries it.
            int found = 0;
            // The query stays encoded so that the value is copied as it stands in the URL; only
            // the key is decoded for the comparison. With tok=a%2Fb the variable tok holds a%2Fb.
            // A key without "=" gives an empty value.
            const QString query = url.query(QUrl::FullyEncoded);
            for (const QStringView item : QStringView(query).split(u'&')) {
                const qsizetype equals = item.indexOf(u'=');
                const QStringView key = equals < 0 ? item : item.left(equals);
                if (QUrl::fromPercentEncoding(key.toLatin1()) != name) continue;
                ++found;
                value = equals < 0 ? QString() : item.mid(equals + 1).toString();
            }
            // A parameter that is absent fails the playlist, and so does one that appears twice,
            // since neither names a single value.
            if (found != 1) throw fail();
        }
        // A second definition of a name is an error, not a replacement.
        if (!isVariableName(name) || out.contains(name)) throw fail();
        if (out.size() >= kVariableCap)
            throw AppError(S::errPlaylistVariables(kVariableCap));
        out.insert(name, value);
        return true;
    });
    return out;
}

// Copies the text between references and puts the values in. For "x/{$id}.ts" with id = 42, `at`
// is 2 and `close` is 6, so "x/" and "42" are appended and copying resumes at 7. The search runs
// over `text`, never over `out`, so a reference inside an inserted value is not expanded and
// definitions cannot recurse.
QString substitute(const QString &text, const Variables &variables, qsizetype &budget) {
    qsizetype at = text.indexOf(QLatin1String("{$"));
    if (at < 0) return text;
    QString out;
    qsizetype copied = 0;
    while (at >= 0) {
        const qsizetype close = text.indexOf(u'}', at + 2);
        if (close < 0) break;
        const QStringView name = QStringView(text).mid(at + 2, close - at - 2);
        // Only the two characters "{$" are stepped over, so in "{${$id}" the inner reference is
        // still found.
        if (!isVariableName(name)) {
            // No reference: "{$" stays as it is.
            at = text.indexOf(QLatin1String("{$"), at + 2);
            continue;
        }
        const auto it = variables.constFind(name.toString());
        if (it == variables.constEnd()) throw AppError(S::errExtractionFailed());
        // The whole value is charged, with nothing given back for the reference it replaces, and
        // the check comes before the append. The caller's budget goes down across calls, which
        // bounds the playlist's total and not just one URI.
        budget -= it->size();
        if (budget < 0)
            throw AppError(S::errPlaylistExpansion(kExpansionCap));
        out += QStringView(text).mid(copied, at - copied);
        out += *it;
        copied = close + 1;
        at = text.indexOf(QLatin1String("{$"), copied);
    }
    out += QStringView(text).mid(copied);
    return out;
}

Master readMaster(const QString &text, const QUrl &base) {
    static const QRegularExpression bandwidthRe(QStringLiteral("BANDWIDTH=(\\d+)"));
    Master out;
    out.variables = defines(text, base, nullptr);
    qsizetype budget = kExpansionCap;

    // The variant: the highest bandwidth, the later one on ties, never one without a URI line.
    qint64 best = -1;
    std::optional<QString> group; // the best variant's AUDIO group
    forEachMasterEntry(text, MasterLines::trimmed, [&](const MasterEntry &entry) {
        if (entry.kind != MasterEntry::Kind::variant) return;
        const auto m = bandwidthRe.match(entry.line);
        const qint64 bandwidth = m.hasMatch() ? checkedNumber(m.capturedView(1)) : 0;
        const auto attrs = attributes(entry.line);
        if (!entry.uri) return;
        // Done before the bandwidth is compared, so an undefined variable in a losing variant also
        // fails the playlist, and its expansion also uses up budget.
        const QString uri = substitute(entry.uri->toString(), out.variables, budget);
        // Strictly less, so that a tie moves on: with 800, 1200 and 1200 the third variant is
        // kept.
        if (bandwidth < best) return;
        best = bandwidth;
        out.variant = resolve(base, uri);
        const auto audio = attrs.constFind(QStringLiteral("AUDIO"));
        // Overwritten with each new best, also with none, so the group of an overtaken variant
        // never stays behind.
        group = audio == attrs.constEnd() ? std::nullopt : std::optional<QString>(*audio);
    });

    // Its audio rendition: DEFAULT=YES, else AUTOSELECT=YES, else the first of the group.
    if (!out.variant || !group) return out;
    // Wraps the URI so that a rendition without one differs from no rendition at all.
    struct Rendition {
        std::optional<QString> uri;
    };
    std::optional<Rendition> first, autoselect, byDefault;
    // A second walk, because the group is known only once all variants are compared, and rendition
    // tags may stand before them.
    forEachMasterEntry(text, MasterLines::trimmed, [&](const MasterEntry &entry) {
        if (entry.kind != MasterEntry::Kind::rendition) return;
        const auto attrs = attributes(entry.line);
        if (attrs.value(QStringLiteral("TYPE")) != QLatin1String("AUDIO") || attrs.value(QStringLiteral("GROUP-ID")) != *group)
            return;
        Rendition r;
        if (const auto uri = attrs.constFind(QStringLiteral("URI")); uri != attrs.constEnd())
            r.uri = resolve(base, substitute(*uri, out.variables, budget));
        if (!first) first = r;
        if (!autoselect && attrs.value(QStringLiteral("AUTOSELECT")) == QLatin1String("YES")) autoselect = r;
        if (!byDefault && attrs.value(QStringLiteral("DEFAULT")) == QLatin1String("YES")) byDefault = r;
    });
    // The flags alone decide. A default rendition without a URI still wins over an autoselect one
    // that has a URI, and `audio` then stays empty.
    const std::optional<Rendition> &chosen = byDefault ? byDefault : autoselect ? autoselect : first;
    if (chosen) out.audio = chosen->uri;
    return out;
}

std::optional<QString> bestVariant(const QString &text, const QUrl &base) { return readMaster(text, base).variant; }

QByteArray hexBytes(const QString &hexDigits) {
    // Padding goes on the left, so the digits keep their value as a number: "1A" becomes fifteen
    // zero bytes and then 0x1A.
    QString digits = hexDigits.rightJustified(32, QLatin1Char('0'));
    if (digits.size() % 2) digits.prepend(QLatin1Char('0'));
    return QByteArray::fromHex(digits.toLatin1());
}


MediaPlaylist parseMediaPlaylist(const QString &text, const QUrl &base, const Variables *imported) {
    static const QRegularExpression sequenceRe(QStringLiteral("#EXT-X-MEDIA-SEQUENCE:(\\d+)"));
    static const QRegularExpression uriRe(QStringLiteral("URI=\"([^\"]*)\""));
    static const QRegularExpression methodRe(QStringLiteral("METHOD=([A-Z0-9-]+)"));
    static const QRegularExpression ivRe(QStringLiteral("IV=0[xX]([0-9a-fA-F]+)"));
    static const QRegularExpression rangeRe(QStringLiteral("#EXT-X-BYTERANGE:(\\d+)(?:@(\\d+))?"));
    static const QRegularExpression mapRangeRe(QStringLiteral("^(\\d+)(?:@(\\d+))?\\z"));
    const auto fail = [] { return AppError(S::errExtractionFailed()); };

    // Looks at the whole text, so the name fails the playlist wherever it stands.
    if (text.contains(QLatin1String("SAMPLE-AES"))) throw fail();

    const Variables variables = defines(text, base, imported);
    qsizetype budget = kExpansionCap;
    const auto uriOf = [&](const QString &reference) { return resolve(base, substitute(reference, variables, budget)); };

    MediaPlaylist out;
    const auto sequenceMatch = sequenceRe.match(text);
    // Taken from the first such tag before the walk starts, so its place among the segments does
    // not matter.
    const qint64 firstSequence = sequenceMatch.hasMatch() ? checkedNumber(sequenceMatch.capturedView(1)) : 0;

    // From here on is the state the walk carries from line to line. A pending range serves the
    // next media segment only, whereas the key, its IV and the initialisation section last until a
    // later tag changes them.
    std::optional<QString> pendingRange;
    qint64 nextOffset = 0;
    qint64 index = 0; // media segments so far
    std::optional<QString> keyUrl;
    std::optional<QByteArray> iv;
    std::optional<Segment> map; // the initialisation section in force
    forEachLine(text, [&](QStringView line) {
        if (line.startsWith(QLatin1String("#EXT-X-MAP:"))) {
            // An initialisation section applies to the segments after it, up to the next one. It
            // takes the key in force, and then needs the key tag's IV: it has no sequence number.
            const auto attrs = attributes(line);
            const auto uri = attrs.constFind(QStringLiteral("URI"));
            if (uri == attrs.constEnd()) return true;
            Segment init{uriOf(*uri), std::nullopt, keyUrl, iv, 0, true};
            if (const auto byterange = attrs.constFind(QStringLiteral("BYTERANGE")); byterange != attrs.constEnd()) {
                // "<length>[@<offset>]"; without an offset the section starts the resource.
                const auto m = mapRangeRe.match(*byterange);
                if (!m.hasMatch()) throw fail();
                const qint64 length = checkedNumber(m.capturedView(1));
                const qint64 offset = m.capturedLength(2) > 0 ? checkedNumber(m.capturedView(2)) : 0;
                qint64 end = 0;
                // A length of 0 would put the last byte before the first. The builtin returns true
                // when the sum does not fit. A length of 720 without an offset gives bytes=0-719.
                if (length < 1 || __builtin_add_overflow(offset, length, &end)) throw fail();
                init.range = QStringLiteral("bytes=%1-%2").arg(offset).arg(end - 1);
            }
            if (init.keyUri && !init.iv) throw fail();
            out.fmp4 = true;
            // The same section again (a playlist may repeat it after each discontinuity) is in the
            // file already.
            if (map && map->url == init.url && map->range == init.range && map->keyUri == init.keyUri && map->iv == init.iv)
                return true;
            if (out.segments.size() >= kSegmentCap)
                throw AppError(S::errPlaylistSegments(kSegmentCap));
            // Copied before the move below empties `init`. Only the latest section is remembered,
            // so the sequence A, B, A gives three entries, while A, A gives one.
            map = init;
            out.segments.append(std::move(init));
            return true;
        }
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
                // A key tag without an IV must clear the earlier one, or the new key would be
                // paired with the IV of the old.
                const auto ivMatch = ivRe.match(line);
                if (ivMatch.hasMatch())
                    iv = hexBytes(ivMatch.captured(1));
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
            // Without an offset the range goes on where the last one ended: 1000@0 and then 500
            // give bytes=0-999 and bytes=1000-1499.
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
        // `index` leaves initialisation sections out, so they do not shift the numbering: with a
        // first sequence of 7 the third media segment gets 9.
        if (__builtin_add_overflow(firstSequence, index, &sequence)) throw fail();
        if (out.segments.size() >= kSegmentCap)
            throw AppError(S::errPlaylistSegments(kSegmentCap));
        out.segments.append(Segment{uriOf(line.toString()), pendingRange, keyUrl, iv, sequence});
        ++index;
        // Dropped once used, so a following segment without its own range tag is fetched whole.
        pendingRange.reset();
        return true;
    });
    return out;
}


} // namespace zorbel::hls
