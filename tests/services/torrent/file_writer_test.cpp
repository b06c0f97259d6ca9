/*
 * Drives a FileWriter over real files in a temporary folder and compares what lands on the disk
 * with generated torrent content. makeMeta puts a torrent's files below the folder t, so a
 * selection holds paths such as t/a, while the offsets given to writePiece count from the start of
 * the whole torrent. prepare, writePiece, writeResume and close are coroutines that runSync waits
 * for, and a FilesystemError thrown in them reaches the test. Resume bits are saved after the data
 * they stand for; the restart test adds a PieceManager that works out from them which pieces are
 * still wanted.
 */
#include "services/torrent/file_writer.h"

#include "services/torrent/piece_fixtures.h"
#include "services/torrent/piece_manager.h"
#include "l10n/strings.h"
#include "support/event_loop.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace zorbel;
using zorbel::test::makeMeta;
using zorbel::test::readFile;
using zorbel::test::runSync;
using zorbel::test::streamBytes;

namespace {

// Builds the selection that prepare and writePiece take: paths relative to the output folder, with
// the torrent's own folder in front.
QSet<QString> paths(std::initializer_list<const char *> names) {
    QSet<QString> out;
    for (const char *n : names) out.insert(QString::fromLatin1(n));
    return out;
}

// Puts a file in place before the writer runs, making its folders first. The ASSERT leaves only
// this helper, so the calling test goes on after a failed open. The bytes are flushed when f
// closes at the end of the scope.
void writeFile(const QString &path, const QByteArray &bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

} // namespace

TEST(FileWriter, PieceAcrossFilesLandsAtTheRightPlaces) {
    // a: 0..9999, b: 10000..10099, c: 10100..29999; pieces of 8192 bytes.
    QTemporaryDir dir;
    const QByteArray content = streamBytes(30000);
    const TorrentMeta meta = makeMeta({{"a", 10000}, {"b", 100}, {"c", 19900}}, 8192, content);
    FileWriter writer(meta, dir.path());
    const auto sel = paths({"t/a", "t/c"});
    runSync(writer.prepare(sel));
    // Piece 1 (8192..16383) covers the end of a, all of unselected b and the start of c.
    runSync(writer.writePiece(8192, content.mid(8192, 8192), sel));
    // Read while the writer is still open, so a finished writePiece must have handed its bytes to
    // the file and not kept them in a buffer until close.
    const QByteArray a = readFile(dir.filePath("t/a"));
    ASSERT_EQ(a.size(), 10000);
    // The end of a takes 10000 - 8192 = 1808 bytes of piece 1. Piece 0 was not written, so the
    // 8192 bytes before them read as zeros.
    EXPECT_EQ(a.mid(8192), content.mid(8192, 1808));
    EXPECT_EQ(a.left(8192), QByteArray(8192, '\0'));
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("t/b")));
    // c holds its first 6284 bytes; the last piece written first makes it full length.
    EXPECT_EQ(readFile(dir.filePath("t/c")), content.mid(10100, 6284));
    // The last piece starts at 3 * 8192 = 24576 and is 30000 - 24576 = 5424 bytes long, all of
    // them in c.
    runSync(writer.writePiece(24576, content.mid(24576), sel));
    const QByteArray c = readFile(dir.filePath("t/c"));
    ASSERT_EQ(c.size(), 19900);
    EXPECT_EQ(c.mid(24576 - 10100), content.mid(24576));
    // Piece 2 (16384..24575) was skipped, which leaves a hole of 8192 zero bytes in c from offset
    // 6284 up to 14476.
    EXPECT_EQ(c.mid(6284, 24576 - 10100 - 6284), QByteArray(24576 - 10100 - 6284, '\0'));
    runSync(writer.close());
    // A second close must finish without an error.
    runSync(writer.close());
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("t/b")));
}

TEST(FileWriter, FileOfAnEarlierRunKeepsItsOtherBytes) {
    QTemporaryDir dir;
    const QByteArray content = streamBytes(20000);
    const TorrentMeta meta = makeMeta({{"a", 20000}}, 8192, content);
    const QByteArray old(20000, 'o');
    writeFile(dir.filePath("t/a"), old);
    FileWriter writer(meta, dir.path());
    runSync(writer.prepare(paths({"t/a"})));
    runSync(writer.writePiece(8192, content.mid(8192, 8192), paths({"t/a"})));
    runSync(writer.close());
    QByteArray expected = old;
    expected.replace(8192, 8192, content.mid(8192, 8192));
    EXPECT_EQ(readFile(dir.filePath("t/a")), expected);
}

TEST(FileWriter, PrepareFailsWhereTheFolderCannotBeMade) {
    QTemporaryDir dir;
    const TorrentMeta meta = makeMeta({{"a", 10}}, 16384, streamBytes(10));
    // A plain file named t takes the name the torrent's folder needs, so the folder cannot be
    // made.
    writeFile(dir.filePath("t"), "a file where the folder goes");
    FileWriter writer(meta, dir.path());
    QString failure;
    try {
        runSync(writer.prepare(paths({"t/a"})));
    } catch (const FilesystemError &e) {
        failure = e.message();
    }
    // The message names the folder that failed, not the file a inside it.
    EXPECT_EQ(failure, QStringLiteral("torrent: cannot create ") + dir.filePath("t") + ": cannot make the folder");
}

// A link planted as one of the folders on a file's way (the torrent's own folder or one inside it),
// before the files are made or after, never lets a write land outside the output folder.
TEST(FileWriter, ALinkPlantedAsAFolderOnTheWayIsRefused) {
    struct Case {
        const char *file;   // the torrent path written
        const char *linked; // the folder that is a link to the victim's folder
        bool afterPrepare;  // planted once the files were made
    };
    for (const Case &c : {Case{"t/a", "t", false}, Case{"t/sub/a", "t/sub", false}, Case{"t/sub/deep/a", "t/sub", false},
                         Case{"t/sub/a", "t/sub", true}, Case{"t/a", "t", true}}) {
        SCOPED_TRACE(c.file);
        QTemporaryDir dir;
        QTemporaryDir victims;
        // Drops the leading "t/", which makeMeta puts in front of each name again.
        const QString relative = QString::fromLatin1(c.file).mid(2);
        const QByteArray content = streamBytes(100);
        const TorrentMeta meta = makeMeta({{relative.toLatin1().constData(), 100}}, 16384, content);
        // The part of the path below the link, the + 1 skipping the slash: t/sub/deep/a with the
        // link t/sub gives deep/a. The victim therefore lies exactly where a write that followed
        // the link would land.
        const QString below = QString::fromLatin1(c.file).mid(QString::fromLatin1(c.linked).size() + 1);
        const QString victim = QDir(victims.path()).filePath(below);
        writeFile(victim, "the user's own file");
        const auto plant = [&] {
            // The folder that holds the link must exist before the link can be made: t for the
            // link t/sub, the temporary folder itself for the link t.
            QDir().mkpath(QFileInfo(dir.filePath(c.linked)).absolutePath());
            ASSERT_TRUE(QFile::link(victims.path(), dir.filePath(c.linked)));
        };
        FileWriter writer(meta, dir.path());
        const auto sel = paths({c.file});
        QString failure;
        try {
            if (!c.afterPrepare) plant();
            runSync(writer.prepare(sel));
            if (c.afterPrepare) {
                // Made, not open yet: the first write opens the file again.
                ASSERT_TRUE(QDir(dir.filePath(c.linked)).removeRecursively());
                // The link can only take the name once the real folder is gone, as QFile::link
                // does not replace an existing entry.
                plant();
            }
            runSync(writer.writePiece(0, content, sel));
        } catch (const FilesystemError &e) {
            failure = e.message();
        }
        // Both orders must end in the same kind of error, but it names a different path: the
        // linked folder when the link was there before prepare, the file to be written when it
        // came later.
        EXPECT_EQ(failure.toStdString(), S::errNotPlainFile(dir.filePath(c.afterPrepare ? c.file : c.linked)).toStdString());
        EXPECT_EQ(readFile(victim), QByteArray("the user's own file"));
        // Still one entry at the top of the victim's folder (deep in the nested case, a in the
        // others), so nothing was created beside the victim either.
        EXPECT_EQ(QDir(victims.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size(), 1);
    }
}

TEST(FileWriter, WritesQueuedTogetherRunInTurn) {
    QTemporaryDir dir;
    const QByteArray content = streamBytes(5 * 4096);
    const TorrentMeta meta = makeMeta({{"a", content.size()}}, 4096, content);
    FileWriter writer(meta, dir.path());
    const auto sel = paths({"t/a"});
    // A QCoro::Task starts running when the function is called, so prepare is under way here and
    // the writes below are requested before it has been waited for.
    auto prepared = writer.prepare(sel);
    std::vector<QCoro::Task<void>> writes;
    // Requested from the last piece to the first, so the offsets and not the order of the calls
    // must decide where the bytes go: i = 4 writes 16384..20479 of a file that is still empty.
    for (int i = 4; i >= 0; --i) writes.push_back(writer.writePiece(i * 4096, content.mid(i * 4096, 4096), sel));
    runSync(std::move(prepared));
    for (auto &w : writes) runSync(std::move(w));
    EXPECT_EQ(readFile(dir.filePath("t/a")), content);
}

TEST(FileWriter, ResumeFileBesideTheTorrentFolder) {
    QTemporaryDir dir;
    const TorrentMeta meta = makeMeta({{"a", 40000}}, 16384, streamBytes(40000));
    FileWriter writer(meta, dir.path());
    // Before the first save there is no resume file, which gives no value rather than an error.
    EXPECT_FALSE(writer.readResume(meta.infoHash).has_value());
    // The 40000 bytes make 3 pieces, and the highest bit stands for piece 0: 0xa0 is 1010 0000,
    // pieces 0 and 2. The later 0xe0 marks all three and must replace this byte, not follow it.
    runSync(writer.writeResume(meta.infoHash, QByteArray("\xa0", 1)));
    const QString path = dir.filePath(QStringLiteral(".") + meta.infoHash.hex() + QStringLiteral(".resume"));
    EXPECT_EQ(writer.resumePath(meta.infoHash), path);
    EXPECT_EQ(readFile(path), QByteArray("\xa0", 1));
    runSync(writer.writeResume(meta.infoHash, QByteArray("\xe0", 1)));
    EXPECT_EQ(writer.readResume(meta.infoHash), QByteArray("\xe0", 1));
    // Nothing but the resume file and no temporary file left beside it.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral(".") + meta.infoHash.hex() + QStringLiteral(".resume")});
}

// A session's start and its resume file, twice: once with the data intact, then after the data file
// was cut short, and after it was deleted.
TEST(FileWriter, RestartTrustsOnlyWhatIsStillOnTheDisk) {
    QTemporaryDir dir;
    const qint64 pieceLength = 16384;
    const QByteArray content = streamBytes(6 * pieceLength - 1000);
    // a ends exactly where piece 3 begins, so damage to a costs only pieces 0 to 2 and damage to b
    // only pieces 3 to 5. The last piece is 1000 bytes short, 15384 bytes.
    const TorrentMeta meta = makeMeta({{"a", 3 * pieceLength}, {"b", content.size() - 3 * pieceLength}},
                                      pieceLength, content);
    const auto sel = paths({"t/a", "t/b"});

    // One session. The writer is shared because the PieceManager writes its pieces through it,
    // while the test also calls it directly.
    struct Run {
        std::shared_ptr<FileWriter> writer;
        std::unique_ptr<PieceManager> pieces;
    };
    // Starts a session in the order the data needs: prepare first, so a deleted file is back,
    // though empty, by the time the saved bits are applied. On the first start there are no bits
    // and every piece is wanted.
    auto start = [&]() {
        Run r{std::make_shared<FileWriter>(meta, dir.path()), nullptr};
        runSync(r.writer->prepare(sel));
        r.pieces = std::make_unique<PieceManager>(meta, r.writer, sel);
        if (auto bits = r.writer->readResume(meta.infoHash)) r.pieces->applyResume(*bits);
        return r;
    };
    // Delivers each piece still wanted, then saves the bits and closes, and returns how many
    // pieces that took. Block 0 is the whole piece at this piece length, so one addBlock per piece
    // completes it.
    auto fetchMissing = [&](Run &r) {
        int fetched = 0;
        for (int i = 0; i < r.pieces->pieceCount(); ++i) {
            if (!r.pieces->wantBlock(i, 0)) continue;
            ++fetched;
            const qint64 at = i * pieceLength;
            runSync(r.pieces->addBlock(i, 0, content.mid(at, r.pieces->blockLength(i, 0))));
        }
        runSync(r.writer->writeResume(meta.infoHash, r.pieces->resumeBits()));
        runSync(r.writer->close());
        return fetched;
    };

    Run first = start();
    EXPECT_EQ(fetchMissing(first), 6);
    ASSERT_TRUE(first.pieces->isComplete());

    Run again = start();
    EXPECT_TRUE(again.pieces->isComplete());
    EXPECT_EQ(fetchMissing(again), 0);

    // b cut to 1.5 pieces: pieces 4 and 5 are fetched again.
    {
        QFile b(dir.filePath("t/b"));
        // Leaves 24576 bytes of b: piece 3 whole, half of piece 4 and nothing of piece 5. The
        // resume file still claims all six.
        ASSERT_TRUE(b.resize(pieceLength + pieceLength / 2));
    }
    Run cut = start();
    EXPECT_FALSE(cut.pieces->isComplete());
    // Pieces 0 to 3 count, 65536 bytes; the half of piece 4 that survived does not.
    EXPECT_EQ(cut.pieces->downloadedBytes(), 4 * pieceLength);
    EXPECT_EQ(fetchMissing(cut), 2);
    EXPECT_EQ(readFile(dir.filePath("t/b")), content.mid(3 * pieceLength));

    // a deleted: its three pieces are fetched again, b's are kept.
    ASSERT_TRUE(QFile::remove(dir.filePath("t/a")));
    Run gone = start();
    EXPECT_FALSE(gone.pieces->isComplete());
    // 0x1c is 0001 1100: pieces 3, 4 and 5, the ones in b.
    EXPECT_EQ(gone.pieces->resumeBits(), QByteArray("\x1c", 1));
    EXPECT_EQ(fetchMissing(gone), 3);
    EXPECT_EQ(readFile(dir.filePath("t/a")), content.left(3 * pieceLength));
    // 0xfc is 1111 1100: all six pieces, with the two spare bits at the end left at zero.
    EXPECT_EQ(readFile(dir.filePath(QStringLiteral(".") + meta.infoHash.hex() + ".resume")), QByteArray("\xfc", 1));
}

TEST(FileWriter, PrepareMakesTheFilesInOrderAndNamesTheOneThatCannotBeMade) {
    QTemporaryDir dir;
    const TorrentMeta meta = makeMeta({{"a", 10}, {"b", 10}, {"c", 10}}, 16384, streamBytes(30));
    const auto sel = paths({"t/a", "t/b", "t/c"});
    // A folder where b goes: it cannot be opened as a file.
    ASSERT_TRUE(QDir().mkpath(dir.filePath("t/b")));
    {
        FileWriter writer(meta, dir.path());
        QString failure;
        try {
            runSync(writer.prepare(sel));
        } catch (const FilesystemError &e) {
            failure = e.message();
        }
        EXPECT_EQ(failure, S::errNotPlainFile(dir.filePath("t/b")));
        EXPECT_TRUE(QFileInfo(dir.filePath("t/a")).isFile());
        // prepare stops at the first file that fails: a was made before b, and c was not reached.
        EXPECT_FALSE(QFileInfo::exists(dir.filePath("t/c")));
    }
    ASSERT_TRUE(QDir(dir.filePath("t/b")).removeRecursively());
    FileWriter writer(meta, dir.path());
    runSync(writer.prepare(sel));
    for (const char *name : {"t/a", "t/b", "t/c"}) {
        EXPECT_TRUE(QFileInfo(dir.filePath(name)).isFile()) << name;
        EXPECT_EQ(QFileInfo(dir.filePath(name)).size(), 0) << name;
    }
    // True although the three files were just seen to have size 0, so this answer does not mean
    // that the bytes have been written.
    EXPECT_TRUE(writer.canReadBack(0, 30, sel));
    runSync(writer.close());
}

// A save of the resume file after a few files (each synced) and after more than kSyncEachUpTo (their
// file system synced once): the data and the resume file are there either way, and the next save
// syncs only what was written since.
TEST(FileWriter, ResumeSavedAfterFewAndAfterManyFiles) {
    for (const int count : {3, FileWriter::kSyncEachUpTo + 36}) {
        SCOPED_TRACE(count);
        QTemporaryDir dir;
        const qint64 fileLength = 100;
        const qint64 pieceLength = 4096;
        const QByteArray content = streamBytes(count * fileLength);
        QList<zorbel::test::FileSpec> files;
        QSet<QString> sel;
        for (int i = 0; i < count; ++i) {
            // The place in the list sets the offset: file i holds the content from i * 100 on, so
            // one piece of 4096 bytes spans about 41 files.
            const QByteArray name = "f" + QByteArray::number(i);
            files.push_back({name, fileLength});
            sel.insert(QStringLiteral("t/") + QString::fromLatin1(name));
        }
        const TorrentMeta meta = makeMeta(files, pieceLength, content);
        FileWriter writer(meta, dir.path());
        runSync(writer.prepare(sel));
        for (qint64 at = 0; at < content.size(); at += pieceLength) runSync(writer.writePiece(at, content.mid(at, pieceLength), sel));
        // One bit per piece, rounded up to whole bytes: with 3 files there is 1 piece, and (1 + 7)
        // / 8 gives 1 byte.
        const QByteArray bits((meta.pieceCount() + 7) / 8, '\xff');
        runSync(writer.writeResume(meta.infoHash, bits));
        EXPECT_EQ(writer.readResume(meta.infoHash), bits);
        // Writes the same bytes again to give the second save something new to sync. The piece
        // reaches f40 at most.
        runSync(writer.writePiece(0, content.left(pieceLength), sel));
        // Differs from the first bits, so reading it back shows that the second save took the
        // place of the first.
        runSync(writer.writeResume(meta.infoHash, QByteArray(bits.size(), '\x80')));
        EXPECT_EQ(writer.readResume(meta.infoHash), QByteArray(bits.size(), '\x80'));
        runSync(writer.close());
        for (int i = 0; i < count; ++i)
            ASSERT_EQ(readFile(dir.filePath("t/f" + QString::number(i))), content.mid(i * fileLength, fileLength)) << i;
    }
}
