#include "services/http/chunked_download_engine_writer.h"

#include "support/event_loop.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <vector>

using namespace zorbel;
using zorbel::test::runSync;

namespace {

QByteArray pattern(qint64 size, int seed) {
    QByteArray out(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i) out[i] = char((i * 31 + seed * 7) & 0xff);
    return out;
}

QCoro::Task<QList<int>> awaitAll(QList<Promise<int>> promises) {
    QList<int> results;
    for (auto &p : promises) results.append(co_await p);
    co_return results;
}

} // namespace

// The blocks of one job land one after another from its offset, each cut to its size (a size of 0
// writes nothing of its block), also when they are more than one call of the system takes.
TEST(BlockWriter, BlocksOfOneJobLandInOrderEachCutToItsSize) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("part"));
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);

    std::vector<QByteArray> blocks;
    std::vector<qint64> sizes;
    QByteArray expected;
    for (int i = 0; i < 150; ++i) { // over the 64 vectors of one call
        const QByteArray block = pattern(1000 + i * 37, i);
        const qint64 size = i % 10 == 3 ? 0 : (i % 7 == 0 ? block.size() / 2 : block.size());
        blocks.push_back(block);
        sizes.push_back(size);
        expected += block.left(size);
    }
    const qint64 offset = 4096;
    const int error = runSync([](int f, qint64 at, std::vector<QByteArray> b, std::vector<qint64> s) -> QCoro::Task<int> {
        co_return co_await BlockWriter::instance().writeBlocks(f, at, std::move(b), std::move(s));
    }(fd, offset, blocks, sizes));
    ::close(fd);
    EXPECT_EQ(error, 0);

    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray all = file.readAll();
    ASSERT_EQ(all.size(), offset + expected.size());
    EXPECT_EQ(all.left(offset), QByteArray(offset, '\0'));
    EXPECT_TRUE(all.mid(offset) == expected);
}

// Many jobs handed over at once, single blocks and blocks together mixed: every one gets its
// result, with every byte in its place; a failed one keeps its errno.
TEST(BlockWriter, JobsHandedOverAtOnceAllGetTheirResults) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("part"));
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    constexpr int kJobs = 40;
    constexpr qint64 kBlock = 8192;
    QList<Promise<int>> promises;
    QByteArray expected;
    for (int i = 0; i < kJobs; ++i) {
        const QByteArray block = pattern(kBlock, i + 1);
        expected += block;
        if (i % 2)
            promises.append(BlockWriter::instance().writeBlocks(fd, i * kBlock, {block}, {kBlock}));
        else
            promises.append(BlockWriter::instance().write(fd, i * kBlock, block.constData(), kBlock, block));
    }
    promises.append(BlockWriter::instance().write(-1, 0, "x", 1)); // a descriptor that is not open
    const QList<int> results = runSync(awaitAll(promises));
    ::close(fd);
    ASSERT_EQ(results.size(), kJobs + 1);
    for (int i = 0; i < kJobs; ++i) EXPECT_EQ(results[i], 0) << i;
    EXPECT_EQ(results.last(), EBADF);

    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray all = file.readAll();
    qint64 firstDiff = -1;
    for (qint64 i = 0; i < std::min(all.size(), expected.size()) && firstDiff < 0; ++i)
        if (all[i] != expected[i]) firstDiff = i;
    EXPECT_TRUE(all == expected) << "size " << all.size() << " of " << expected.size() << ", first difference at " << firstDiff;
}
