#include "services/torrent/torrent_meta.h"

#include <QFile>
#include <QHash>
#include <QSet>
#include <QStringDecoder>

#include <algorithm>
#include <limits>
#include <vector>

#include "services/torrent/bencode.h"
#include "services/torrent/sha1.h"

namespace zorbel {

namespace {

// Longest file or folder name Linux accepts, in UTF-8 bytes.
constexpr qsizetype kMaxElementBytes = 255;
// An extension longer than this is not kept when a name is cut to fit.
constexpr qsizetype kMaxKeptExtensionBytes = 32;

[[noreturn]] void badLayout() { throw FormatError(QStringLiteral("torrent: bad piece layout")); }

qsizetype utf8Length(const QString &text) {
    qsizetype n = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t u = text.at(i).unicode();
        if (u < 0x80) n += 1;
        else if (u < 0x800) n += 2;
        else if (QChar::isHighSurrogate(u) && i + 1 < text.size() && QChar::isLowSurrogate(text.at(i + 1).unicode())) {
            n += 4;
            ++i;
        } else n += 3;
    }
    return n;
}

// The longest start of `text` whose UTF-8 form has at most `bytes` bytes, never splitting a character.
QString cutToUtf8(const QString &text, qsizetype bytes) {
    qsizetype n = 0;
    qsizetype i = 0;
    while (i < text.size()) {
        const char16_t u = text.at(i).unicode();
        qsizetype units = 1;
        qsizetype len;
        if (u < 0x80) len = 1;
        else if (u < 0x800) len = 2;
        else if (QChar::isHighSurrogate(u) && i + 1 < text.size() && QChar::isLowSurrogate(text.at(i + 1).unicode())) {
            len = 4;
            units = 2;
        } else len = 3;
        if (n + len > bytes) break;
        n += len;
        i += units;
    }
    return text.left(i);
}

// Splits a file name into stem and extension (from its last dot; a leading dot starts no extension).
std::pair<QString, QString> splitExtension(const QString &name) {
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot <= 0) return {name, QString()};
    return {name.left(dot), name.mid(dot)};
}

// stem + suffix + extension, the stem cut so that the whole fits one Linux file name.
QString fitElement(QString stem, const QString &suffix, QString extension) {
    // A long "extension" is part of the name: the cut keeps the name's start ("...x" never becomes "..").
    if (utf8Length(extension) > kMaxKeptExtensionBytes) {
        stem += extension;
        extension.clear();
    }
    const qsizetype room = kMaxElementBytes - utf8Length(suffix) - utf8Length(extension);
    return cutToUtf8(stem, room) + suffix + extension;
}

// A name from torrent data made safe as one path element: separators, the drive colon, NUL and
// other control characters become "_". Empty when nothing usable is left ("", ".", "..").
QString safeElement(const QString &raw) {
    QString out = raw;
    for (QChar &c : out) {
        if (c == u'\\' || c == u'/' || c == u':' || c.category() == QChar::Other_Control) c = u'_';
    }
    if (out.isEmpty() || out == QLatin1String(".") || out == QLatin1String("..")) return {};
    if (utf8Length(out) > kMaxElementBytes) {
        const auto [stem, ext] = splitExtension(out);
        out = fitElement(stem, QString(), ext);
    }
    return out;
}

// The paths of a multi-file torrent as a tree, so that a later file whose cleaned path is already
// taken (by a file, or by a folder it would have to be) gets " (2)", " (3)" ... in its name.
class PathTree {
public:
    PathTree() { _nodes.emplace_back(); }

    // The unique path for `elements` (all but the last are folders), joined with "/".
    QString place(const QStringList &elements) {
        int node = 0;
        QString path;
        for (qsizetype i = 0; i < elements.size(); ++i) {
            const bool isFile = i + 1 == elements.size();
            const QString &base = elements.at(i);
            QString candidate = base;
            Node &parent = _nodes[node];
            if (!isFile) {
                // A folder name resolves to the same folder for every file of the torrent.
                if (const auto known = parent.folders.constFind(base); known != parent.folders.constEnd()) {
                    node = known.value().first;
                    candidate = known.value().second;
                } else {
                    int n = 2;
                    int child;
                    while (true) {
                        const auto it = parent.children.constFind(candidate);
                        if (it == parent.children.constEnd()) {
                            child = add(node, candidate, false);
                            break;
                        }
                        if (!_nodes[it.value()].isFile) {
                            child = it.value();
                            break;
                        }
                        candidate = suffixed(base, n++, false);
                    }
                    _nodes[node].folders.insert(base, {child, candidate});
                    node = child;
                }
            } else {
                // Numbers go on from the last one given for this name, so many equal names stay linear.
                if (parent.children.contains(candidate)) {
                    int &next = parent.nextSuffix[base];
                    if (next == 0) next = 2;
                    while (parent.children.contains(candidate)) candidate = suffixed(base, next++, true);
                }
                add(node, candidate, true);
            }
            if (!path.isEmpty()) path += u'/';
            path += candidate;
        }
        return path;
    }

private:
    static QString suffixed(const QString &base, int n, bool isFile) { return TorrentMeta::numberedName(base, n, isFile); }

    int add(int parent, const QString &name, bool isFile) {
        const int child = int(_nodes.size());
        _nodes[parent].children.insert(name, child);
        _nodes.emplace_back();
        _nodes.back().isFile = isFile;
        return child;
    }

    struct Node {
        QHash<QString, int> children;
        // Folder names of the torrent data → the folder they were placed in, and its name.
        QHash<QString, std::pair<int, QString>> folders;
        // The next number to try for a file name.
        QHash<QString, int> nextSuffix;
        bool isFile = false;
    };
    std::vector<Node> _nodes;
};

// A non-negative integer length, else the layout is bad.
qint64 lengthOf(const BValue *value) {
    if (!value) return 0;
    if (!value->isInteger() || value->integer() < 0) badLayout();
    return value->integer();
}

} // namespace

namespace {

// A name from the info dictionary: "KEY.utf-8" when it holds valid UTF-8 (what clients that write
// a legacy code page into KEY put beside it), else KEY read as usual.
QString nameText(const BValue &dict, QByteArrayView key) {
    const QByteArray utf8Key = key.toByteArray() + ".utf-8";
    if (const BValue *utf8 = dict.find(utf8Key); utf8 && utf8->isBytes()) {
        QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
        const QString text = decoder.decode(utf8->bytes());
        if (!decoder.hasError()) return text;
    }
    const BValue *value = dict.find(key);
    return value ? Bencode::str(value) : QString();
}

// The elements of a file's path: "path.utf-8" when every element of it is valid UTF-8, else "path".
QStringList pathElements(const BValue &entry) {
    const auto elementsOf = [](const BValue *list, bool strict, bool &ok) {
        QStringList out;
        if (!list) return out;
        for (const BValue &element : list->list()) {
            if (strict) {
                QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
                out << decoder.decode(element.bytes());
                if (!element.isBytes() || decoder.hasError()) ok = false;
            } else {
                out << Bencode::str(element);
            }
        }
        return out;
    };
    if (const BValue *utf8 = entry.find("path.utf-8"); utf8 && utf8->isList() && !utf8->list().empty()) {
        bool ok = true;
        QStringList elements = elementsOf(utf8, true, ok);
        if (ok) return elements;
    }
    bool ok = true;
    return elementsOf(entry.find("path"), false, ok);
}

// The byte strings stored under `key` in a dictionary's bytes, each time the key occurs (a decode
// keeps only the last).
std::vector<QByteArrayView> repeatedValues(QByteArrayView dict, QByteArrayView key) {
    std::vector<QByteArrayView> out;
    if (dict.isEmpty() || dict[0] != 'd') return out;
    qsizetype at = 1;
    try {
        while (at < dict.size() && dict[at] != 'e') {
            const auto [name, behindKey] = Bencode::decodePrefix(dict.sliced(at));
            at += behindKey;
            if (at >= dict.size()) break;
            const auto [value, behindValue] = Bencode::decodePrefix(dict.sliced(at));
            if (name.bytes() == key && value.isBytes()) out.push_back(value.bytes());
            at += behindValue;
        }
    } catch (const FormatError &) {
    }
    return out;
}

// A pad file (BEP 47): filler that aligns the next file to a piece, marked "p" in its "attr". Older
// writers (BitComet's, before BEP 47) mark one by its name alone: an element of its path starts with
// "_____padding_file_" and the entry has no "attr" at all.
bool isPadFile(const BValue &entry) {
    if (const BValue *attr = entry.find("attr")) return attr->isBytes() && attr->bytes().contains('p');
    const QStringList elements = pathElements(entry);
    return std::any_of(elements.cbegin(), elements.cend(),
                       [](const QString &element) { return element.startsWith(QLatin1String("_____padding_file_")); });
}

} // namespace

TorrentMeta TorrentMeta::fromInfo(const BValue &info, QByteArrayView raw, QStringList trackers) {
    TorrentMeta meta;
    meta.infoHash = InfoHash::ofInfo(raw);
    meta.trackers = std::move(trackers);

    meta.name = safeElement(nameText(info, "name"));
    if (meta.name.isEmpty()) meta.name = QStringLiteral("torrent");
    if (const BValue *flag = info.find("private")) meta.isPrivate = flag->isInteger() && flag->integer() == 1;

    // A version 2 torrent without the version 1 half of a hybrid one: no "pieces", and its files
    // only in a "file tree".
    if (!info.find("pieces") && !info.find("length") && !info.find("files") &&
        (info.find("file tree") || info.find("meta version")))
        throw FormatError(QStringLiteral("torrent: v2-only torrents are not supported"));

    if (const BValue *pieceLength = info.find("piece length")) {
        if (!pieceLength->isInteger()) badLayout();
        meta.pieceLength = pieceLength->integer();
    }
    if (meta.pieceLength <= 0 || meta.pieceLength > TorrentMeta::kMaxPieceLength) badLayout();

    QByteArray pieces;
    if (const BValue *value = info.find("pieces")) {
        pieces = value->isBytes() ? value->bytes().toByteArray() : Bencode::str(value).toUtf8();
    }
    pieces.truncate(pieces.size() - pieces.size() % 20);

    if (const BValue *length = info.find("length")) {
        meta.totalLength = lengthOf(length);
        meta.files.append(TorrentFileEntry{meta.name, meta.totalLength, 0});
    } else if (const BValue *files = info.find("files"); files && files->isList()) {
        PathTree tree;
        qint64 offset = 0;
        for (const BValue &entry : files->list()) {
            if (!entry.isDict()) continue;
            const qint64 length = lengthOf(entry.find("length"));
            if (isPadFile(entry)) {
                // Never a file on the disk: no path, only its place in the stream.
                meta.files.append(TorrentFileEntry{QString(), length, offset, true});
            } else {
                QStringList elements{meta.name};
                for (const QString &element : pathElements(entry)) {
                    const QString safe = safeElement(element);
                    if (!safe.isEmpty()) elements.append(safe);
                }
                // A file whose every element was dropped would stand where the torrent's folder is.
                if (elements.size() == 1) elements.append(QStringLiteral("_"));
                meta.files.append(TorrentFileEntry{tree.place(elements), length, offset});
            }
            if (length > std::numeric_limits<qint64>::max() - offset) badLayout();
            offset += length;
        }
        meta.totalLength = offset;
    }
    if (std::none_of(meta.files.cbegin(), meta.files.cend(), [](const TorrentFileEntry &f) { return !f.pad; }))
        throw FormatError(QStringLiteral("torrent: no files"));

    const qint64 expected = meta.totalLength / meta.pieceLength + (meta.totalLength % meta.pieceLength != 0 ? 1 : 0);
    if (expected > std::numeric_limits<int>::max()) badLayout();
    if (pieces.size() / 20 != expected) {
        // "pieces" given more than once: the last value counts, as in other clients; some take the
        // first, so an earlier value that fits the layout is taken when the last one does not.
        bool found = false;
        for (QByteArrayView earlier : repeatedValues(raw, "pieces")) {
            if (earlier.size() - earlier.size() % 20 == expected * 20) {
                pieces = earlier.first(expected * 20).toByteArray();
                found = true;
            }
        }
        if (!found) badLayout();
    }
    meta._pieces = std::move(pieces);
    return meta;
}

QString TorrentMeta::numberedName(const QString &name, int n, bool isFile) {
    const QString suffix = QStringLiteral(" (") + QString::number(n) + u')';
    if (!isFile) return fitElement(name, suffix, QString());
    const auto [stem, ext] = splitExtension(name);
    return fitElement(stem, suffix, ext);
}

TorrentMeta TorrentMeta::withName(const QString &topName) const {
    TorrentMeta out = *this;
    out.name = topName;
    for (TorrentFileEntry &f : out.files) {
        if (f.pad) continue;
        const qsizetype slash = f.path.indexOf(u'/');
        f.path = slash < 0 ? topName : topName + f.path.mid(slash);
    }
    return out;
}

QByteArrayView TorrentMeta::pieceHash(int i) const {
    if (i < 0 || i >= pieceCount()) return {};
    return QByteArrayView(_pieces).sliced(qsizetype(i) * 20, 20);
}

qint64 TorrentMeta::pieceSize(int i) const {
    const int count = pieceCount();
    if (i < 0 || i >= count) return 0;
    if (i + 1 < count) return pieceLength;
    return totalLength - qint64(count - 1) * pieceLength;
}

TorrentMeta TorrentMeta::parse(QByteArrayView bytes) {
    const BValue root = Bencode::decode(bytes);
    if (!root.isDict()) throw FormatError(QStringLiteral("torrent: root is not a dict"));
    const BValue *info = root.find("info");
    if (!info || !info->isDict()) throw FormatError(QStringLiteral("torrent: missing info dict"));
    const std::optional<QByteArrayView> raw = Bencode::rawValue(bytes);
    if (!raw) throw FormatError(QStringLiteral("torrent: cannot locate info dict"));

    QStringList trackers;
    QSet<QString> seen;
    const auto add = [&trackers, &seen](const BValue &value) {
        QString url = Bencode::str(value);
        if (url.isEmpty() || seen.contains(url)) return;
        seen.insert(url);
        trackers.append(std::move(url));
    };
    if (const BValue *announce = root.find("announce")) add(*announce);
    if (const BValue *list = root.find("announce-list"); list && list->isList()) {
        for (const BValue &tier : list->list()) {
            if (!tier.isList()) continue;
            for (const BValue &url : tier.list()) add(url);
        }
    }
    return fromInfo(*info, *raw, std::move(trackers));
}

TorrentMeta TorrentMeta::fromInfoDict(QByteArrayView infoBytes, QStringList trackers) {
    const BValue info = Bencode::decode(infoBytes);
    if (!info.isDict()) throw FormatError(QStringLiteral("metadata: info is not a dict"));
    return fromInfo(info, infoBytes, std::move(trackers));
}

TorrentMeta TorrentMeta::readFile(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw FilesystemError(file.errorString() + QStringLiteral(": ") + path);
    if (!file.isSequential() && file.size() > kMaxFileSize) throw FormatError(QStringLiteral("torrent: file too large"));
    // Read one byte past the cap: a size the file system states is not trusted (pipes, /proc).
    const QByteArray bytes = file.read(kMaxFileSize + 1);
    if (bytes.size() > kMaxFileSize) throw FormatError(QStringLiteral("torrent: file too large"));
    if (file.error() != QFileDevice::NoError) throw FilesystemError(file.errorString() + QStringLiteral(": ") + path);
    return parse(bytes);
}

} // namespace zorbel
