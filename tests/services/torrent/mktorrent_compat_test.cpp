// Torrents made by mktorrent read the way transmission-show reads them: same info hash, name, files,
// piece count, trackers; and every piece hash matches the bytes our layout puts in that piece.

#include "services/torrent/torrent_meta.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "support/peer_programs.h"

using namespace zorbel;

namespace {

// exitCode stays -1 when the program does not start or runs over its time, so a check for 0 fails
// in those cases too.
struct Finished {
    int exitCode = -1;
    QString output;
};

Finished run(const QString &program, const QStringList &args) {
    QProcess p;
    // Error text goes into the same output, which the assertions print on failure.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    Finished r;
    // Leaving here destroys the QProcess, which kills a program that is still running.
    if (!p.waitForFinished(60000)) return r;
    r.exitCode = p.exitCode();
    r.output = QString::fromUtf8(p.readAll());
    return r;
}

// Makes missing parent folders first; a size of 0 gives an empty file.
void writeFile(const QString &path, qint64 size) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    QByteArray bytes(size, '\0');
    // Random bytes make pieces differ, so a wrong offset shows up as a wrong hash; repeated
    // content could hide it.
    for (qint64 i = 0; i < size; ++i) bytes[i] = char(QRandomGenerator::global()->bounded(256));
    f.write(bytes);
}

// What show() picks out of transmission-show's text. Fields whose line is not found keep their
// defaults, and the test catches that by the length of the hash.
struct Shown {
    QString hash;
    QString name;
    int pieceCount = -1;
    QStringList files;
    QStringList trackers;
};

Shown show(const QString &output) {
    Shown s;
    QString section;
    for (const QString &line : output.split(u'\n')) {
        const QString t = line.trimmed();
        // A line without indentation opens a section and the indented ones belong to it. Blank
        // lines do not change the section.
        if (!line.startsWith(u' ') && !t.isEmpty()) {
            section = t;
            continue;
        }
        if (section == QLatin1String("GENERAL")) {
            if (t.startsWith(QLatin1String("Hash: "))) s.hash = t.mid(6);
            if (t.startsWith(QLatin1String("Name: "))) s.name = t.mid(6);
            if (t.startsWith(QLatin1String("Piece Count: "))) s.pieceCount = t.mid(13).toInt();
        } else if (section == QLatin1String("TRACKERS")) {
            // Tier headings are dropped and a repeated URL is kept once, in order of first
            // appearance, as the case that passes the same tracker twice expects.
            if (!t.isEmpty() && !t.startsWith(QLatin1String("Tier #")) && !s.trackers.contains(t)) s.trackers << t;
        } else if (section == QLatin1String("FILES")) {
            // Cuts the size off the end: "album/a (1).txt (5 B)" gives "album/a (1).txt", because
            // the greedy group leaves only the last parentheses to the size.
            static const QRegularExpression file(QStringLiteral("^(.*) \\([^()]*\\)$"));
            const auto m = file.match(t);
            if (m.hasMatch()) s.files << m.captured(1);
        }
    }
    return s;
}

// The bytes of the torrent's stream from `offset`, `length` long, read through our file layout from
// `target` (the file, or the folder that holds the torrent's files under whatever name it has).
QByteArray streamBytes(const TorrentMeta &meta, const QString &target, bool single, qint64 offset, qint64 length) {
    QByteArray out;
    for (const TorrentFileEntry &f : meta.files) {
        // The overlap of the range with this file. For the range 32768 to 65536 and a file of
        // 32768 bytes at offset 40000, from is 40000 and to is 65536: 25536 bytes from the file's
        // start.
        const qint64 from = std::max(offset, f.offset);
        const qint64 to = std::min(offset + length, f.offset + f.length);
        // Also passes over empty files, whose overlap has no length.
        if (from >= to) continue;
        // The first path component is the torrent's name, which can differ from the folder on
        // disk: the "renamed" torrent is read from "small".
        QFile file(single ? target : target + u'/' + f.path.section(u'/', 1));
        // An empty result makes the caller's size check fail.
        if (!file.open(QIODevice::ReadOnly) || !file.seek(from - f.offset)) return {};
        out += file.read(to - from);
    }
    return out;
}

} // namespace

TEST(MktorrentCompat, InfoHashAndLayoutMatchTransmission) {
    const QString mktorrent = QStandardPaths::findExecutable(QStringLiteral("mktorrent"));
    const QString transmissionShow = QStandardPaths::findExecutable(QStringLiteral("transmission-show"));
    if (mktorrent.isEmpty() || transmissionShow.isEmpty())
        ZORBEL_MISSING_PEER(QStringLiteral("mktorrent and transmission-show"));

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString data = dir.filePath(QStringLiteral("data"));
    // A single file that is not a whole number of pieces.
    writeFile(data + QStringLiteral("/single.bin"), 70001);
    // A folder with nested files, an empty file, a file that ends on a piece boundary and UTF-8 names.
    writeFile(data + QStringLiteral("/album/cd1/01.flac"), 40000);
    writeFile(data + QStringLiteral("/album/cd1/02.flac"), 32768);
    writeFile(data + QStringLiteral("/album/empty.txt"), 0);
    writeFile(data + QStringLiteral("/album/été/photo ①.jpg"), 1234);
    // Many small files inside one piece.
    for (int i = 0; i < 30; ++i) writeFile(data + QStringLiteral("/small/f%1").arg(i, 2, 10, QLatin1Char('0')), 37 * i);

    // trackers is the list expected from both readers, each URL once and in order.
    struct Case {
        QString target;
        QStringList options;
        QStringList trackers;
    };
    const QString t1 = QStringLiteral("http://127.0.0.1:6969/announce");
    const QString t2 = QStringLiteral("udp://127.0.0.1:6969");
    // -l is a power of two: 15 gives pieces of 32768 bytes, so single.bin takes three, the last of
    // 4465. The small files add up to 37 * 435 = 16095 bytes, well inside one piece of 262144. A
    // comma puts trackers in one tier, a second -a opens another; -p and -s add keys to the info
    // dictionary and so change the hash.
    const Case cases[] = {
        {QStringLiteral("single.bin"), {"-l", "15", "-a", t1}, {t1}},
        {QStringLiteral("album"), {"-l", "15", "-a", t1, "-a", t2}, {t1, t2}},
        {QStringLiteral("album"), {"-l", "16", "-p", "-s", "zorbel", "-a", t1 + "," + t2}, {t1, t2}},
        {QStringLiteral("small"), {"-l", "18", "-n", "renamed", "-a", t2, "-a", t2}, {t2}},
    };
    int n = 0;
    for (const Case &c : cases) {
        // A numbered name for each case, since album is used twice.
        const QString out = dir.filePath(QStringLiteral("t%1.torrent").arg(n++));
        const Finished made = run(mktorrent, QStringList(c.options) << "-d" << "-o" << out << data + u'/' + c.target);
        ASSERT_EQ(made.exitCode, 0) << made.output.toStdString();
        const Finished shown = run(transmissionShow, {out});
        ASSERT_EQ(shown.exitCode, 0) << shown.output.toStdString();
        const Shown expected = show(shown.output);
        // An info hash is 40 hex digits. Anything else means the text was not parsed, and the
        // comparisons below would mislead.
        ASSERT_EQ(expected.hash.size(), 40) << shown.output.toStdString();

        const TorrentMeta meta = TorrentMeta::readFile(out);
        SCOPED_TRACE(out.toStdString());
        EXPECT_EQ(meta.infoHash.hex(), expected.hash);
        EXPECT_EQ(meta.name, expected.name);
        EXPECT_EQ(meta.pieceCount(), expected.pieceCount);
        QStringList paths;
        for (const TorrentFileEntry &f : meta.files) paths << f.path;
        if (meta.files.size() == 1) EXPECT_EQ(paths, QStringList{expected.name});
        else EXPECT_EQ(paths, expected.files);
        // Both readers are held against the case's own list, so an error they share would still
        // show.
        EXPECT_EQ(meta.trackers, c.trackers);
        EXPECT_EQ(expected.trackers, c.trackers);

        // Every piece hash is the SHA-1 of the stream bytes our offsets and piece sizes give.
        const bool single = c.target == QLatin1String("single.bin");
        // Checks that the piece sizes cover the torrent exactly: 32768 + 32768 + 4465 = 70001 for
        // single.bin.
        qint64 sum = 0;
        for (int i = 0; i < meta.pieceCount(); ++i) {
            const qint64 size = meta.pieceSize(i);
            sum += size;
            // The cast keeps the offset in 64 bits.
            const QByteArray bytes = streamBytes(meta, data + u'/' + c.target, single, qint64(i) * meta.pieceLength, size);
            // Comes before the hash, so that an unreadable or short file is reported as such and
            // not as a hash mismatch.
            ASSERT_EQ(bytes.size(), size) << "piece " << i;
            EXPECT_EQ(QCryptographicHash::hash(bytes, QCryptographicHash::Sha1), meta.pieceHash(i)) << "piece " << i;
        }
        EXPECT_EQ(sum, meta.totalLength);
    }
}
