#include "services/http/chunked_download_engine_writer.h"

#include "core/app_error.h"
#include "services/hls/hls_fixtures.h"
#include "support/event_loop.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>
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

// Bytes in a pipe land in the file at their offset, the bytes after them are dropped, and the pipe
// is left empty: on a file system that takes a splice, and on a file that takes none (a file opened
// to append refuses a splice, so its bytes are read from the pipe and written).
TEST(BlockWriter, BytesOfAPipeLandAtTheirOffsetAndThePipeIsLeftEmpty) {
    for (const bool append : {false, true}) {
        SCOPED_TRACE(append ? "no splice" : "splice");
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("part"));
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC | (append ? O_APPEND : 0), 0600);
        ASSERT_GE(fd, 0);
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
        ASSERT_GT(::fcntl(ends[1], F_SETPIPE_SZ, 1024 * 1024), 0);
        const QByteArray bytes = pattern(700 * 1024, 3); // more than one splice of a pipe's page run
        const QByteArray dropped = pattern(5000, 9);
        ASSERT_EQ(::write(ends[1], bytes.constData(), size_t(bytes.size())), bytes.size());
        ASSERT_EQ(::write(ends[1], dropped.constData(), size_t(dropped.size())), dropped.size());
        const qint64 offset = append ? 0 : 8192; // a file opened to append writes at its end
        const int error = runSync([](int from, int to, qint64 at, qint64 size, qint64 drop) -> QCoro::Task<int> {
            co_return co_await BlockWriter::instance().spliceFrom(from, to, at, size, drop);
        }(ends[0], fd, offset, bytes.size(), dropped.size()));
        EXPECT_EQ(error, 0);
        char probe;
        EXPECT_EQ(::read(ends[0], &probe, 1), -1) << "the pipe holds bytes still";
        ::close(ends[0]);
        ::close(ends[1]);
        ::close(fd);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray all = file.readAll();
        ASSERT_EQ(all.size(), offset + bytes.size());
        EXPECT_TRUE(all.mid(offset) == bytes);
    }
}

// A pipe that holds fewer bytes than the job says fails the job (nothing waits for bytes that never
// come), and a file that cannot be written fails it with the errno, the pipe drained either way.
TEST(BlockWriter, APipeShortOfBytesOrAFileThatCannotBeWrittenFailsTheJob) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("part"));
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    auto splice = [](int from, int to, qint64 size) {
        return runSync([](int f, int t, qint64 n) -> QCoro::Task<int> {
            co_return co_await BlockWriter::instance().spliceFrom(f, t, 0, n);
        }(from, to, size));
    };
    ASSERT_EQ(::write(ends[1], "abc", 3), 3);
    EXPECT_EQ(splice(ends[0], fd, 10), EPIPE);

    const int readOnly = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::write(ends[1], "abcdef", 6), 6);
    EXPECT_EQ(splice(ends[0], readOnly, 6), EBADF);
    char probe;
    EXPECT_EQ(::read(ends[0], &probe, 1), -1) << "the pipe holds bytes still";
    for (int f : {ends[0], ends[1], fd, readOnly}) ::close(f);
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

namespace {

// The bytes of `data` as blocks of the given sizes (the last one takes the rest), each with bytes
// of its own before and after the slice that counts, as a reader's blocks that begin with bytes
// to skip; grouped into jobs of `perJob` blocks.
std::vector<std::vector<AppendSlice>> slicedInto(const QByteArray &data, const std::vector<qint64> &sizes, int perJob) {
    std::vector<std::vector<AppendSlice>> jobs;
    qint64 at = 0;
    for (size_t i = 0; at < data.size(); ++i) {
        const qint64 size = i < sizes.size() ? std::min(sizes[i], data.size() - at) : data.size() - at;
        const qint64 before = qint64(i % 3) * 7;
        QByteArray block = QByteArray(before, char(0xa5)) + data.mid(at, size) + QByteArray(5, char(0x5a));
        if (jobs.empty() || int(jobs.back().size()) == perJob) jobs.emplace_back();
        jobs.back().push_back(AppendSlice{std::move(block), before, size});
        at += size;
    }
    return jobs;
}

QCoro::Task<void> awaitVoid(Promise<void> p) { co_await p; }

} // namespace

// Blocks handed over without a result of their own land back to back, each slice in its place: an
// encrypted entry cut at sizes that are no multiple of the cipher's block, decrypted on the way, and
// a clear one placed right behind it once the first one's padding is off. The loop's wait for the
// bytes taken is settled once they are written.
TEST(BlockWriter, BlocksWithoutResultsLandBackToBackEachSliceInItsPlace) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("part"));
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const QByteArray key = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");
    const QByteArray iv = QByteArray::fromHex("f0e0d0c0b0a090807060504030201000");
    const QByteArray plainA = pattern(200003, 1); // 3 bytes past a cipher block: 13 of padding
    const QByteArray encrypted = test::hls::opensslEncrypt(plainA, key, iv, dir.path());
    ASSERT_EQ(encrypted.size(), 200016);
    const QByteArray plainB = pattern(150001, 2);

    auto a = std::make_shared<AppendTarget>(fd, 0, hls::Decryptor(key, iv));
    auto b = std::make_shared<AppendTarget>(fd, 0, std::nullopt, a); // right behind a
    BlockWriter &writer = BlockWriter::instance();
    for (auto &job : slicedInto(encrypted, {1, 15, 17, 4095, 65537, 70001}, 2)) writer.appendBlocks(a, std::move(job));
    const Promise<void> lastA = writer.append(a, nullptr, 0, true);
    for (auto &job : slicedInto(plainB, {3, 70000, 65536, 11}, 3)) writer.appendBlocks(b, std::move(job));
    runSync(awaitVoid(writer.whenTaken(b, plainB.size())));
    EXPECT_EQ(b->taken.load(), plainB.size());
    const Promise<void> lastB = writer.append(b, nullptr, 0, true);
    runSync(awaitVoid(lastA));
    runSync(awaitVoid(lastB));
    ::close(fd);

    EXPECT_FALSE(a->failed.load());
    EXPECT_EQ(a->taken.load(), encrypted.size());
    EXPECT_EQ(a->from, 0);
    EXPECT_EQ(a->at, plainA.size());
    EXPECT_EQ(b->from, plainA.size());
    EXPECT_EQ(b->at, plainA.size() + plainB.size());
    const QByteArray all = test::readFile(path);
    ASSERT_EQ(all.size(), plainA.size() + plainB.size());
    EXPECT_TRUE(all.left(plainA.size()) == plainA);
    EXPECT_TRUE(all.mid(plainA.size()) == plainB);
}

// A job without a result that fails stops its target: the loop's wait ends, and the target's next
// append, an entry's end that writes nothing of its own, gives the failure.
TEST(BlockWriter, AFailedJobWithoutResultStopsItsTargetAndFailsItsNextAppend) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("part"));
    QFile made(path);
    ASSERT_TRUE(made.open(QIODevice::WriteOnly));
    made.close();
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC); // writes fail
    ASSERT_GE(fd, 0);
    auto target = std::make_shared<AppendTarget>(fd, 0, std::nullopt);
    ::close(fd);
    BlockWriter &writer = BlockWriter::instance();
    const QByteArray block = pattern(5000, 3);
    writer.appendBlocks(target, {AppendSlice{block, 0, 2000}});
    writer.appendBlocks(target, {AppendSlice{block, 2000, 3000}});
    runSync(awaitVoid(writer.whenTaken(target, 1 << 30))); // ended by the failure
    EXPECT_TRUE(target->failed.load());
    EXPECT_EQ(target->at, 0);
    bool failed = false;
    try {
        runSync(awaitVoid(writer.append(target, nullptr, 0, true)));
    } catch (const FilesystemError &) {
        failed = true;
    }
    EXPECT_TRUE(failed);
    EXPECT_EQ(target->at, 0);
    EXPECT_EQ(QFileInfo(path).size(), 0);
}
