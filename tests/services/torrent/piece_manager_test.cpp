#include "services/torrent/piece_manager.h"

#include "services/torrent/file_writer.h"
#include "support/file_size_limit.h"
#include "support/event_loop.h"
#include "support/files.h"
#include "support/resident_memory.h"
#include "services/torrent/piece_fixtures.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace zorbel;
using zorbel::test::FileSpec;
using zorbel::test::makeMeta;
using zorbel::test::runSync;
using zorbel::test::streamBytes;

namespace {

struct WantedCase {
    const char *what;
    QList<FileSpec> files;
    qint64 pieceLength;
    QStringList selected;
    std::vector<bool> wanted;
    qint64 wantedBytes;
};

class PieceManagerTest : public ::testing::Test {
protected:
    void make(const QList<FileSpec> &files, qint64 pieceLength, QStringList selected) {
        qint64 total = 0;
        for (const FileSpec &f : files) total += f.length;
        content = streamBytes(total);
        meta = makeMeta(files, pieceLength, content);
        sel = QSet<QString>(selected.begin(), selected.end());
        writer = std::make_shared<FileWriter>(meta, dir.path());
        runSync(writer->prepare(sel));
        pm = std::make_unique<PieceManager>(meta, writer, sel);
    }
    bool add(int index, qint64 offset, QByteArray data) { return runSync(pm->addBlock(index, offset, data)); }
    // Feeds every block of a piece from the stream; the result of the last one.
    bool feedPiece(int index) {
        bool last = false;
        for (int b = 0; b < pm->blockCount(index); ++b) {
            const qint64 at = qint64(index) * meta.pieceLength + b * PieceManager::kBlockSize;
            last = add(index, b * PieceManager::kBlockSize, content.mid(at, pm->blockLength(index, b)));
        }
        return last;
    }

    QTemporaryDir dir;
    QByteArray content;
    TorrentMeta meta;
    QSet<QString> sel;
    std::shared_ptr<FileWriter> writer;
    std::unique_ptr<PieceManager> pm;
};

} // namespace

TEST(PieceManagerWanted, Table) {
    const std::vector<WantedCase> cases = {
        {"second of two files", {{"a", 300000}, {"b", 100000}}, 262144, {"t/b"}, {false, true}, 137856},
        {"first of two files", {{"a", 300000}, {"b", 100000}}, 262144, {"t/a"}, {true, true}, 400000},
        {"empty file inside a piece", {{"a", 40000}, {"e", 0}, {"c", 40000}}, 32768, {"t/e"},
         {false, true, false}, 32768},
        {"nothing selected", {{"a", 40000}}, 32768, {}, {false, false}, 0},
    };
    for (const WantedCase &c : cases) {
        SCOPED_TRACE(c.what);
        qint64 total = 0;
        for (const FileSpec &f : c.files) total += f.length;
        const TorrentMeta meta = makeMeta(c.files, c.pieceLength, streamBytes(total));
        PieceManager pm(meta, std::make_shared<FileWriter>(meta, QStringLiteral("/nonexistent")),
                        QSet<QString>(c.selected.begin(), c.selected.end()));
        std::vector<bool> wanted;
        for (int i = 0; i < pm.pieceCount(); ++i) wanted.push_back(pm.isWanted(i));
        EXPECT_EQ(wanted, c.wanted);
        EXPECT_EQ(pm.wantedBytes(), c.wantedBytes);
        EXPECT_EQ(pm.isComplete(), c.wantedBytes == 0);
    }
}

TEST_F(PieceManagerTest, BlocksThatDoNotFitAreIgnored) {
    // Pieces of 40000 bytes: blocks of 16384, 16384 and 7232; the last piece is 20000 bytes.
    make({{"a", 60000}, {"b", 40000}}, 40000, {"t/a"});
    ASSERT_EQ(pm->blockCount(0), 3);
    EXPECT_EQ(pm->blockLength(0, 2), 7232);
    EXPECT_EQ(pm->blockLength(2, 1), 3616);
    EXPECT_EQ(pm->blockLength(7, 0), 0);   // no such piece
    EXPECT_EQ(pm->blockCount(7), 0);
    EXPECT_FALSE(pm->isWanted(2));

    EXPECT_FALSE(add(0, 100, content.mid(100, 16384)));           // offset not on a block
    EXPECT_FALSE(add(0, 16384, content.mid(16384, 16383)));       // one byte short
    EXPECT_FALSE(add(0, 49152, content.mid(49152, 100)));         // past the piece's blocks
    EXPECT_FALSE(add(3, 0, content.left(16384)));                 // no such piece
    EXPECT_FALSE(add(-1, 0, content.left(16384)));
    EXPECT_FALSE(add(2, 0, content.mid(80000, 16384)));           // piece nobody wants
    EXPECT_TRUE(pm->wantBlock(0, 1));
    EXPECT_FALSE(pm->wantBlock(2, 0));

    EXPECT_FALSE(add(0, 0, content.left(16384)));
    EXPECT_FALSE(pm->wantBlock(0, 0));
    // The same block again is not taken a second time: the piece still lacks block 1 only then.
    EXPECT_FALSE(add(0, 0, QByteArray(16384, 'x')));
    EXPECT_FALSE(add(0, 32768, content.mid(32768, 7232)));
    EXPECT_TRUE(add(0, 16384, content.mid(16384, 16384)));
    EXPECT_TRUE(pm->have(0));
    EXPECT_EQ(pm->downloadedBytes(), 40000);
    EXPECT_FALSE(add(0, 0, content.left(16384)));                 // verified is final
    EXPECT_EQ(pm->downloadedBytes(), 40000);
    EXPECT_EQ(pm->resumeBits(), QByteArray("\x80", 1));
    // The unwanted piece's blocks never counted.
    EXPECT_FALSE(pm->isComplete());
    EXPECT_TRUE(feedPiece(1));
    EXPECT_TRUE(pm->isComplete());
    EXPECT_EQ(pm->downloadedBytes(), pm->wantedBytes());
    EXPECT_EQ(zorbel::test::readFile(dir.filePath("t/a")), content.left(60000));
}

TEST_F(PieceManagerTest, HashFailureAsksForTheWholePieceAgain) {
    make({{"a", 40000}}, 40000, {"t/a"});
    EXPECT_FALSE(add(0, 0, content.left(16384)));
    QByteArray bad = content.mid(16384, 16384);
    bad[5] = char(bad[5] ^ 1);
    EXPECT_FALSE(add(0, 16384, bad));
    EXPECT_FALSE(add(0, 32768, content.mid(32768)));
    for (int b = 0; b < 3; ++b) EXPECT_TRUE(pm->wantBlock(0, b)) << b;
    EXPECT_FALSE(pm->have(0));
    EXPECT_EQ(pm->downloadedBytes(), 0);
    // What the disk holds of the bad copy is vouched for by nothing.
    EXPECT_EQ(pm->resumeBits(), QByteArray(1, '\0'));
    EXPECT_TRUE(feedPiece(0));
    EXPECT_EQ(zorbel::test::readFile(dir.filePath("t/a")), content);
}

TEST_F(PieceManagerTest, FailedWriteIsPassedOnAndThePieceWantedAgain) {
    // The file cannot take a byte.
    make({{"a", 40000}}, 40000, {"t/a"});
    runSync(writer->close());
    ASSERT_TRUE(QFile::remove(dir.filePath("t/a")));
    runSync(writer->prepare(sel));
    // Blocks go to the disk as they arrive: the first one fails.
    QString failure;
    try {
        zorbel::test::FileSizeLimit limit(0);
        ASSERT_TRUE(limit.set());
        add(0, 0, content.left(16384));
    } catch (const FilesystemError &e) {
        failure = e.message();
    }
    EXPECT_TRUE(failure.startsWith(QStringLiteral("torrent: cannot write ") + dir.filePath("t/a") + ": "))
        << failure.toStdString();
    EXPECT_FALSE(pm->have(0));
    EXPECT_EQ(pm->downloadedBytes(), 0);
    EXPECT_TRUE(pm->wantBlock(0, 0));
    EXPECT_EQ(pm->resumeBits(), QByteArray(1, '\0'));
}

TEST_F(PieceManagerTest, ResumeBits) {
    // Ten pieces of 16384 bytes, pieces 0 and 9 verified.
    make({{"a", 10 * 16384}}, 16384, {"t/a"});
    EXPECT_TRUE(feedPiece(0));
    EXPECT_TRUE(feedPiece(9));
    EXPECT_EQ(pm->resumeBits(), QByteArray("\x80\x40", 2));
}

TEST_F(PieceManagerTest, ApplyResumeUsesWhatTheBitsCoverAndTheDiskHolds) {
    // Twenty pieces; the file on the disk is complete.
    make({{"a", 20 * 16384}}, 16384, {"t/a"});
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(feedPiece(i));
    const QByteArray full = pm->resumeBits();
    ASSERT_EQ(full, QByteArray("\xff\xff\xf0", 3));

    // One byte of bits for twenty pieces marks pieces 0 to 7 at most.
    PieceManager one(meta, writer, sel);
    one.applyResume(QByteArray("\xff", 1));
    for (int i = 0; i < 20; ++i) EXPECT_EQ(one.have(i), i < 8) << i;
    EXPECT_EQ(one.downloadedBytes(), 8 * 16384);
    EXPECT_FALSE(one.wantBlock(3, 0));
    EXPECT_TRUE(one.wantBlock(8, 0));

    // Bits of unwanted pieces are ignored.
    PieceManager none(meta, writer, {});
    none.applyResume(full);
    EXPECT_EQ(none.downloadedBytes(), 0);

    // A file cut short on the disk: only the pieces it still holds whole are trusted.
    runSync(writer->close());
    {
        QFile f(dir.filePath("t/a"));
        ASSERT_TRUE(f.resize(5 * 16384 + 100));
    }
    PieceManager cut(meta, writer, sel);
    cut.applyResume(full);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(cut.have(i), i < 5) << i;
    EXPECT_FALSE(cut.isComplete());

    ASSERT_TRUE(QFile::remove(dir.filePath("t/a")));
    PieceManager gone(meta, writer, sel);
    gone.applyResume(full);
    EXPECT_EQ(gone.downloadedBytes(), 0);
}

// Blocks in any order: each goes to the disk at once, and the piece is hashed as they line up
// (those that came early are read back), so no piece is held in memory; a piece that also covers a
// file not selected keeps only the blocks that cannot be read back, until it is checked.
TEST_F(PieceManagerTest, BlocksInAnyOrderVerifyFromTheDiskAndOnlyUnreadableOnesStayInMemory) {
    // Pieces of 5 blocks; "a" ends inside piece 1, whose blocks 0 and 1 are all of "a" (not
    // selected): those two are kept, the others read back.
    const qint64 block = PieceManager::kBlockSize;
    make({{"a", 7 * block - 100}, {"b", 13 * block}}, 5 * block, {"t/b"});
    struct Case {
        int piece;
        std::vector<int> order;
        qint64 keptAtMost;
    };
    const Case cases[] = {
        {2, {4, 3, 2, 1, 0}, 0},
        {3, {1, 3, 0, 4, 2}, 0}, // the last piece, its last block short
        {1, {4, 0, 3, 1, 2}, 2 * block},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.piece);
        qint64 kept = 0;
        bool verified = false;
        for (size_t i = 0; i < c.order.size(); ++i) {
            const int b = c.order[i];
            const qint64 at = qint64(c.piece) * meta.pieceLength + b * block;
            verified = add(c.piece, b * block, content.mid(at, pm->blockLength(c.piece, b)));
            kept = std::max(kept, pm->keptBytes());
            EXPECT_EQ(verified, i + 1 == c.order.size());
        }
        EXPECT_TRUE(pm->have(c.piece));
        EXPECT_EQ(kept, c.keptAtMost);
        EXPECT_EQ(pm->keptBytes(), 0) << "nothing held once checked";
    }
    EXPECT_FALSE(QFile::exists(dir.filePath("t/a"))) << "the file not selected is never made";
    const QByteArray b = zorbel::test::readFile(dir.filePath("t/b"));
    const qint64 bStart = 7 * block - 100;
    EXPECT_EQ(b, content.mid(bStart));
}

// A torrent of 64 MiB pieces: a piece in the making costs its bookkeeping, not its size.
TEST_F(PieceManagerTest, AHugePieceIsVerifiedWithoutBeingHeld) {
    const qint64 huge = 64LL * 1024 * 1024;
    make({{"a", huge}}, huge, {"t/a"});
    const long before = zorbel::test::residentKiB();
    bool verified = false;
    // Every second block first, then the others: half of it comes back from the disk.
    for (const int from : {1, 0})
        for (int b = from; b < pm->blockCount(0); b += 2)
            verified = add(0, b * PieceManager::kBlockSize, content.mid(b * PieceManager::kBlockSize, PieceManager::kBlockSize));
    EXPECT_TRUE(verified);
    if (zorbel::test::kResidentSetTellsHolding) {
        EXPECT_LT(zorbel::test::residentKiB() - before, 32 * 1024) << "KiB more resident";
    }
}
