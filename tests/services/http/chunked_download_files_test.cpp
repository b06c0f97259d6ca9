/*
 * Runs the download engine's disk and naming steps one by one, with no server: the chunk plan, the
 * progress texts, the resume file, the part file, the final name, the size check, the move into
 * place and the cleanup. Internal steps are reached through the test access class, while placing
 * and cleaning up are called on the engine itself. The tests that touch the disk work in temporary
 * folders of their own, where a download to f.bin has its bytes in f.bin.download and its progress
 * in f.bin.download.meta. The interface language is global state, so tests that compare message
 * texts set it first.
 */
#include "services/http/chunked_download_engine.h"
#include "services/http/chunked_download_engine_test_access.h"

#include "l10n/strings.h"
#include "core/app_error.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <limits>
#include "support/files.h"

using namespace zorbel;
using Engine = ChunkedDownloadEngine;
using Steps = ChunkedDownloadEngineTestAccess;
using Chunk = ChunkedDownloadEngine::ChunkRange;

namespace {

constexpr qint64 MiB = 1048576;

// Opening with WriteOnly empties an existing file, so a second call replaces the content. The file
// is closed on return, so the step under test sees all the bytes. A failed ASSERT leaves this
// helper only, and the calling test goes on.
void writeFile(const QString &path, const QByteArray &data) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
}

using test::readFile;

// Keys go in exactly as written and the map is case-sensitive, so callers give header names in
// lower case. Values are read as UTF-8, and a repeated key keeps its last value.
QMap<QString, QString> headers(std::initializer_list<std::pair<const char *, const char *>> list) {
    QMap<QString, QString> out;
    for (const auto &[k, v] : list) out.insert(QString::fromLatin1(k), QString::fromUtf8(v));
    return out;
}

} // namespace

// Each row gives size, connections and optional chunk cap, then the expected count, chunk length
// and last length. For 100 MiB on 8 connections, twelve chunks of 8 MiB cover 96 MiB and a
// thirteenth takes the last 4. Small files are split evenly instead: 10 MiB on 8 connections gives
// 8 chunks of 1310720 bytes, and one connection takes 5000 bytes in one piece.
TEST(ChunkPlan, FollowsTheSizeRules) {
    struct Case {
        qint64 total;
        int n;
        std::optional<qint64> cap;
        int count;
        qint64 chunk, last;
    } cases[] = {
        {100 * MiB, 8, std::nullopt, 13, 8 * MiB, 4 * MiB},
        {1024 * MiB, 8, std::nullopt, 32, 32 * MiB, 32 * MiB},
        {10 * MiB, 8, std::nullopt, 8, 10 * MiB / 8, 10 * MiB / 8},
        {4096 * MiB, 32, std::nullopt, 128, 32 * MiB, 32 * MiB},
        {100 * MiB, 4, 8 * MiB, 13, 8 * MiB, 4 * MiB},
        {3 * MiB, 4, 8 * MiB, 4, 3 * MiB / 4, 3 * MiB / 4},
        {5000, 1, std::nullopt, 1, 5000, 5000},
    };
    for (const auto &c : cases) {
        const auto plan = Steps::buildChunks(c.total, c.n, c.cap);
        // This has to stop the test on a mismatch, because first() and last() below need a plan
        // that is not empty.
        ASSERT_EQ(plan.size(), c.count) << c.total << " / " << c.n;
        EXPECT_EQ(plan.first().start, 0);
        EXPECT_EQ(plan.first().length(), c.chunk);
        EXPECT_EQ(plan.last().length(), c.last);
        EXPECT_EQ(plan.last().end, c.total - 1);
        // Ends are inclusive, so a chunk starts one past the end before it. With the first start
        // at 0 and the last end at total - 1, this proves that each byte belongs to exactly one
        // chunk.
        for (int i = 1; i < plan.size(); ++i) EXPECT_EQ(plan[i].start, plan[i - 1].end + 1);
    }
    // No bytes means no chunks: with inclusive ends, an empty range starting at 0 would need an
    // end of -1.
    EXPECT_TRUE(Steps::buildChunks(0, 4, 8 * MiB).isEmpty());

    // Sizes near 2^63 neither overflow nor plan more than kMaxChunks chunks.
    constexpr qint64 huge = std::numeric_limits<qint64>::max();
    // A cap of 1 byte would ask for about 2^63 chunks, so the limit on the count must win over the
    // cap. The other two values take the same size through the plan with no cap and with an
    // ordinary one.
    for (const auto cap : {std::optional<qint64>(), std::optional<qint64>(8 * MiB), std::optional<qint64>(1)}) {
        const auto plan = Steps::buildChunks(huge, 32, cap);
        ASSERT_FALSE(plan.isEmpty());
        EXPECT_LE(plan.size(), Steps::kMaxChunks);
        EXPECT_EQ(plan.first().start, 0);
        EXPECT_EQ(plan.last().end, huge - 1);
        for (int i = 1; i < plan.size(); ++i) ASSERT_EQ(plan[i].start, plan[i - 1].end + 1);
    }
}

// The events carry the figures and the texts made from them.
TEST(EngineTexts, SizeAndEta) {
    // A unit is left only when its limit is passed: 1024 is still bytes and 1025 is the first
    // value in KB. KB is shown without decimals, MB and GB with one.
    const std::pair<qint64, const char *> sizes[] = {{1024, "1024 B"}, {1025, "1 KB"}, {1048576, "1024 KB"},
                                                     {1048577, "1.0 MB"}, {1073741824, "1024.0 MB"}, {1073741825, "1.0 GB"}};
    for (const auto &[n, text] : sizes) {
        // The same n is passed as total and as speed, so one expected text checks both, the speed
        // with "/s" added.
        const DownloadProgress event = DownloadProgress::running(50, n / 2, n, n, 1);
        EXPECT_EQ(event.totalSize, text) << n;
        EXPECT_EQ(event.speed, QString::fromUtf8(text) + "/s") << n;
        EXPECT_EQ(event.totalBytes, n);
        EXPECT_EQ(event.doneBytes, n / 2);
        EXPECT_EQ(event.bytesPerSecond, n);
        // The closing event carries the size and 100 percent, but no speed or time left, so a view
        // cannot go on showing the last running figures.
        const DownloadProgress last = DownloadProgress::finished(n, "f");
        EXPECT_EQ(last.totalSize, text) << n;
        EXPECT_EQ(last.totalBytes, n);
        EXPECT_TRUE(last.speed.isEmpty());
        EXPECT_TRUE(last.eta.isEmpty());
        EXPECT_EQ(last.percent, 100);
    }
    // Minutes begin at 61 and hours at 3601, so 3600 still reads "60m 0s". Once hours show, the
    // seconds are dropped: 7385 is 2 h, 3 min and 5 s, and gives "2h 3m".
    const std::pair<qint64, const char *> etas[] = {{0, "0s"}, {60, "60s"}, {61, "1m 1s"}, {3600, "60m 0s"}, {3601, "1h 0m"}, {7385, "2h 3m"}};
    for (const auto &[s, text] : etas) {
        const DownloadProgress event = DownloadProgress::running(50, 1, 2, 1, s);
        EXPECT_EQ(event.eta, text) << s;
        EXPECT_EQ(event.secondsLeft, s);
    }
    // No estimate: "~"; no speed measured: no speed text; a speed measured that rounds to 0 shows.
    const DownloadProgress unknown = DownloadProgress::running(0, 0, 0, std::nullopt, std::nullopt);
    EXPECT_EQ(unknown.eta, "~");
    EXPECT_TRUE(unknown.speed.isEmpty());
    EXPECT_EQ(unknown.totalSize, "0 B");
    EXPECT_EQ(DownloadProgress::running(0, 0, 0, 0, std::nullopt).speed, "0 B/s");
}

TEST(ResumeFile, IsCompactWithItsKeyOrderAndReadBackWhenItFits) {
    QTemporaryDir dir;
    const QString out = dir.filePath("f.bin");
    // These ranges are the plan for 20000000 bytes on 2 connections: two chunks of 8388608 bytes
    // and a rest of 3222784. The third number is how much of the chunk is on disk, here a full
    // chunk, a partial one and an untouched one.
    const QList<Chunk> chunks{{0, 8388607, 8388608}, {8388608, 16777215, 1048576}, {16777216, 19999999, 0}};
    Steps::saveMeta(out + ".download.meta", "http://x/f.bin", 20000000, chunks);
    EXPECT_EQ(readFile(out + ".download.meta"),
              R"({"url":"http://x/f.bin","totalSize":20000000,"chunks":[{"start":0,"end":8388607,"written":8388608},)"
              R"({"start":8388608,"end":16777215,"written":1048576},{"start":16777216,"end":19999999,"written":0}]})");
    // The part file has to exist for the resume file to be accepted. An empty one is enough here,
    // although the counts speak of bytes already written.
    writeFile(out + ".download", QByteArray());
    EXPECT_EQ(Steps::loadOrBuildMeta(out + ".download.meta", out + ".download", 20000000, 2, std::nullopt), chunks);

    // The validator seen is kept after the chunks and read back.
    Steps::saveMeta(out + ".download.meta", "http://x/f.bin", 20000000, chunks, QStringLiteral("\"abc\""));
    // The validator keeps its own quotes, which JSON escapes with backslashes.
    EXPECT_TRUE(readFile(out + ".download.meta").endsWith(R"(,"validator":"\"abc\""})"));
    QString stored;
    // The validator passed in equals the stored one, so the chunks are accepted, and the stored
    // value comes back through the last argument.
    EXPECT_EQ(Steps::loadOrBuildMeta(out + ".download.meta", out + ".download", 20000000, 2, std::nullopt, QStringLiteral("\"abc\""), &stored),
              chunks);
    EXPECT_EQ(stored, QStringLiteral("\"abc\""));
}

// The rows spoil the record in different ways: a total one byte short, one chunk where the plan
// has three, a second chunk starting at 100 inside the first, or an end at the largest 64-bit
// value, where adding 1 would overflow. The last row has ranges that fit the plan but a validator
// of "old" against the "new" passed in, so its bytes belong to other content.
TEST(ResumeFile, AnythingThatDoesNotFitStartsAfresh) {
    struct Case {
        const char *name;
        QByteArray meta;
        bool partFile;
        qint64 total;
        int connections;
    } cases[] = {
        {"size off by one", R"({"url":"u","totalSize":19999999,"chunks":[{"start":0,"end":1,"written":2},{"start":2,"end":3,"written":0},{"start":4,"end":5}]})", true, 20000000, 2},
        {"other chunk count", R"({"url":"u","totalSize":20000000,"chunks":[{"start":0,"end":19999999,"written":5}]})", true, 20000000, 2},
        {"part file gone", R"({"url":"u","totalSize":20000000,"chunks":[{"start":0,"end":1,"written":2},{"start":2,"end":3},{"start":4,"end":5}]})", false, 20000000, 2},
        {"not JSON", "{oops", true, 20000000, 2},
        {"start as text", R"({"url":"u","totalSize":20000000,"chunks":[{"start":"0","end":1},{"start":2,"end":3},{"start":4,"end":5}]})", true, 20000000, 2},
        {"chunks past the end", R"({"url":"u","totalSize":20000000,"chunks":[{"start":0,"end":8388607},{"start":8388608,"end":16777215},{"start":16777216,"end":9223372036854775807}]})", true, 20000000, 2},
        {"chunks overlap", R"({"url":"u","totalSize":20000000,"chunks":[{"start":0,"end":8388607},{"start":100,"end":16777215},{"start":16777216,"end":19999999}]})", true, 20000000, 2},
        {"negative written", R"({"url":"u","totalSize":20000000,"chunks":[{"start":0,"end":8388607,"written":-5},{"start":8388608,"end":16777215},{"start":16777216,"end":19999999}]})", true, 20000000, 2},
        {"another file", R"({"url":"u","totalSize":20000000,"chunks":[{"start":0,"end":8388607},{"start":8388608,"end":16777215},{"start":16777216,"end":19999999}],"validator":"\"old\""})", true, 20000000, 2},
    };
    for (const auto &c : cases) {
        QTemporaryDir dir;
        const QString out = dir.filePath("f.bin");
        writeFile(out + ".download.meta", c.meta);
        // Without this file the record has no bytes to describe, which is the case of the "part
        // file gone" row.
        if (c.partFile) writeFile(out + ".download", "xx");
        writeFile(out + ".part.3", "old");
        const auto plan = Steps::loadOrBuildMeta(out + ".download.meta", out + ".download", c.total, c.connections, std::nullopt,
                                                 QStringLiteral("\"new\""));
        // The result is the plan that the same size and connection count give from nothing, here
        // three chunks.
        EXPECT_EQ(plan, Steps::buildChunks(c.total, c.connections, std::nullopt)) << c.name;
        // The record and the part file go together: if only one were deleted, old counts could
        // later be matched with new bytes, or old bytes with new counts.
        EXPECT_FALSE(QFile::exists(out + ".download.meta")) << c.name;
        EXPECT_FALSE(QFile::exists(out + ".download")) << c.name;
        EXPECT_TRUE(QFile::exists(out + ".part.3")) << c.name << ": not a name of ours";
    }
}

// No address is passed to loadOrBuildMeta, so the stored one cannot be held against the record,
// and a download may go on from another address. A written count that is null or absent is read as
// 0, which fetches that chunk from its start.
TEST(ResumeFile, MissingWrittenIsZeroAndAnotherUrlIsTaken) {
    QTemporaryDir dir;
    const QString out = dir.filePath("f.bin");
    writeFile(out + ".download.meta",
              R"({"url":"http://other/","totalSize":20000000,"chunks":[{"start":0,"end":8388607,"written":8388608},{"start":8388608,"end":16777215,"written":null},{"start":16777216,"end":19999999}]})");
    writeFile(out + ".download", "");
    const auto plan = Steps::loadOrBuildMeta(out + ".download.meta", out + ".download", 20000000, 2, std::nullopt);
    ASSERT_EQ(plan.size(), 3);
    // 8388608 is the whole length of the chunk from 0 to 8388607, so a count equal to the length
    // is still accepted.
    EXPECT_EQ(plan[0].written, 8388608);
    EXPECT_EQ(plan[1].written, 0);
    EXPECT_EQ(plan[2].written, 0);
}

// Covers a file that does not exist yet, which is created at full length, and one that is too
// long, which is cut from 7 MiB to 3 MiB. The leading bytes must survive, since on a resumed run
// they are data already fetched.
TEST(PartFile, PreallocateSetsTheExactLength) {
    QTemporaryDir dir;
    const QString part = dir.filePath("f.bin.download");
    Steps::preallocate(part, 5 * MiB);
    EXPECT_EQ(QFileInfo(part).size(), 5 * MiB);
    writeFile(part, QByteArray(7 * MiB, 'a'));
    Steps::preallocate(part, 3 * MiB);
    EXPECT_EQ(QFileInfo(part).size(), 3 * MiB);
    EXPECT_EQ(readFile(part).left(4), "aaaa"); // not truncated first
    // A missing parent folder is not created; the step throws instead.
    EXPECT_THROW(Steps::preallocate(dir.filePath("no/such/dir/x.download"), 10), FilesystemError);
}

// A null header is absent, and the flag says whether the name in the output path must be kept.
// Otherwise the server's name wins, with a plain filename preferred to filename* and percent signs
// decoded in the latter only. Characters such as ':' '?' and a decoded zero byte become '_'. The
// content type only adds an extension to a name that has none, even a kept one: "dl" becomes
// "dl.pdf" but "dl.bin" stays.
TEST(FinalName, ContentDispositionAndType) {
    struct Case {
        const char *disposition;
        const char *type;
        const char *output;
        bool preserve;
        const char *expected;
    } cases[] = {
        {"attachment; filename=report.pdf", nullptr, "dl", false, "report.pdf"},
        {"attachment; filename=\"report.pdf\"", nullptr, "dl", false, "report.pdf"},
        {"attachment; filename=report.pdf", nullptr, "dl.bin", true, "dl.bin"},
        {"attachment; filename*=UTF-8''na%C3%AFve%20file.txt", nullptr, "dl", false, "naïve file.txt"},
        {"attachment; filename=\"a:b?.zip\"", nullptr, "dl", false, "a_b_.zip"},
        {"attachment; filename=100%.zip", nullptr, "dl", false, "100%.zip"},
        {"attachment; filename=plain.txt; filename*=UTF-8''other.txt", nullptr, "dl", false, "plain.txt"},
        {"attachment; filename=report", "application/pdf", "dl", false, "report.pdf"},
        {nullptr, "application/pdf; charset=binary", "dl", false, "dl.pdf"},
        {nullptr, "application/pdf", "dl.bin", false, "dl.bin"},
        {"attachment; filename=report", "application/pdf", "dl", true, "dl.pdf"},
        {nullptr, "text/plain", "dl", false, "dl"},
        {"inline", "VIDEO/MP4", "clip", false, "clip.mp4"},
        {"attachment; filename=first.pdf, attachment", nullptr, "dl", false, "dl"}, // repeated lines: no name
        {"attachment; filename*=UTF-8''victim%00.txt", nullptr, "dl", false, "victim_.txt"},
    };
    for (const auto &c : cases) {
        QMap<QString, QString> h;
        if (c.disposition) h.insert("content-disposition", QString::fromUtf8(c.disposition));
        if (c.type) h.insert("content-type", c.type);
        const QString got = Steps::bestOutputPath(QStringLiteral("/downloads/") + c.output, h, c.preserve);
        EXPECT_EQ(got, QStringLiteral("/downloads/") + QString::fromUtf8(c.expected)) << (c.disposition ? c.disposition : "-");
    }
    // An empty quoted name counts as no name at all; taken literally it would leave a path that
    // ends in the folder.
    EXPECT_FALSE(Steps::cdFilename(headers({{"content-disposition", "attachment; filename=\"\""}})).has_value());
    // The extension comes back without its dot.
    EXPECT_EQ(Steps::mimeExt(QStringLiteral("application/x-msdownload")), QStringLiteral("exe"));
    EXPECT_FALSE(Steps::mimeExt(std::nullopt).has_value());
}

// With 5000 bytes expected, 3976 to 6024 pass, and one byte further on either side fails. An
// expected size of 0 sets no size to compare with, so 10 bytes pass, but an empty file fails even
// then.
TEST(FinishedFile, SizeCheckAllowsOneKibibyteEitherWay) {
    // The message is compared with its English text below.
    S::_lang = AppLang::en;
    struct Case {
        qint64 size, expected;
        bool passes;
    } cases[] = {{5000, 5000, true}, {6024, 5000, true}, {3976, 5000, true}, {6025, 5000, false},
                 {3975, 5000, false}, {10, 0, true},     {0, 0, false},      {0, 5000, false}};
    for (const auto &c : cases) {
        QTemporaryDir dir;
        const QString path = dir.filePath("f.bin");
        writeFile(path, QByteArray(c.size, 'x'));
        if (c.passes) {
            EXPECT_NO_THROW(Steps::verifyFile(path, c.expected)) << c.size;
            EXPECT_TRUE(QFile::exists(path));
        } else {
            try {
                Steps::verifyFile(path, c.expected);
                // Reached only if the check did not throw. The try block is used so that the
                // message can be read as well as the exception type.
                ADD_FAILURE() << c.size << " passed";
            } catch (const FilesystemError &e) {
                EXPECT_EQ(e.message(), "File is corrupted — re-download");
            }
            // A file that fails is deleted, so it can be neither placed nor resumed from.
            EXPECT_FALSE(QFile::exists(path));
        }
    }
    QTemporaryDir dir;
    // A missing file is an error even when no size is expected.
    EXPECT_THROW(Steps::verifyFile(dir.filePath("missing"), 0), FilesystemError);
}

// The number goes before the extension and counts up from 1 to the first free name: with
// report.pdf and report (1).pdf present, the new file becomes report (2).pdf. A folder blocks a
// name just as a file does.
TEST(FinishedFile, NothingIsEverReplacedAndATakenPlaceGetsTheNextFreeName) {
    QTemporaryDir dir;
    const QString output = dir.filePath("dl.bin");
    const QString part = output + ".download";
    const struct {
        const char *name;
        QStringList there;  // files already in the folder (each holds its own name)
        const char *wanted; // the server's name, or the output path's when the same
        const char *placed;
    } cases[] = {
        {"a free server name is taken", {}, "free.pdf", "free.pdf"},
        {"a taken server name", {"report.pdf"}, "report.pdf", "report (1).pdf"},
        {"the next one taken too", {"report.pdf", "report (1).pdf"}, "report.pdf", "report (2).pdf"},
        {"a file at the output path", {"dl.bin"}, "dl.bin", "dl (1).bin"},
        {"a folder at the server's name", {"folder.zip/"}, "folder.zip", "folder (1).zip"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // This removes the temporary folder itself along with its content, so it has to be made
        // again before the next row.
        QDir(dir.path()).removeRecursively();
        QDir().mkpath(dir.path());
        for (const QString &name : c.there) {
            // A trailing slash in the table marks a folder.
            if (name.endsWith('/')) QDir().mkpath(dir.filePath(name));
            else writeFile(dir.filePath(name), name.toUtf8());
        }
        writeFile(part, "new");
        // The place really used is returned, and it can differ from the wanted one, so callers
        // must go by the result.
        EXPECT_EQ(Engine::placeFinishedFile(part, dir.filePath(c.wanted), output), dir.filePath(c.placed));
        EXPECT_EQ(readFile(dir.filePath(c.placed)), "new");
        for (const QString &name : c.there) {
            if (name.endsWith('/')) continue;
            EXPECT_EQ(readFile(dir.filePath(name)), name.toUtf8());
        }
        // The file is moved, not copied: nothing is left under the part name.
        EXPECT_FALSE(QFileInfo::exists(part));
    }
}

TEST(FinishedFile, TheClaimChoosesThePlaceAndIsAskedAgainWhenItIsTakenBeforeTheMove) {
    QTemporaryDir dir;
    const QString output = dir.filePath("dl.bin");
    const QString part = output + ".download";
    writeFile(part, "new");
    QStringList asked;
    // The first answer is taken by someone else between the claim and the move.
    auto claim = [&](const QString &wanted) {
        // The lambda answers with a place and notes the name it was asked about, which shows how
        // often it is called and with what.
        asked << QFileInfo(wanted).fileName();
        if (asked.size() == 1) {
            writeFile(dir.filePath("reserved (1).pdf"), "someone else's");
            return dir.filePath("reserved (1).pdf");
        }
        return dir.filePath("reserved (2).pdf");
    };
    EXPECT_EQ(Engine::placeFinishedFile(part, dir.filePath("reserved.pdf"), output, claim), dir.filePath("reserved (2).pdf"));
    // The second question repeats the wanted name, not the refused answer "reserved (1).pdf";
    // otherwise numbers could pile up on numbers.
    EXPECT_EQ(asked, QStringList({"reserved.pdf", "reserved.pdf"}));
    EXPECT_EQ(readFile(dir.filePath("reserved (1).pdf")), "someone else's");
    EXPECT_EQ(readFile(dir.filePath("reserved (2).pdf")), "new");

    // A claim that keeps naming a taken place: the output path is claimed next, then the part file
    // stays where it is.
    writeFile(part, "newer");
    writeFile(dir.filePath("stuck"), "stuck");
    auto stuck = [&](const QString &) { return dir.filePath("stuck"); };
    // Getting the part file's own path back tells the caller that no place was found. The call
    // returns although the claim never gives another answer, so the attempts are bounded, and the
    // finished bytes are kept.
    EXPECT_EQ(Engine::placeFinishedFile(part, dir.filePath("wanted.bin"), output, stuck), part);
    EXPECT_EQ(readFile(part), "newer");
    EXPECT_EQ(readFile(dir.filePath("stuck")), "stuck");
}

TEST(FinishedFile, ALinkInThePartFilesPlaceIsNeverMovedToTheFinalName) {
    S::_lang = AppLang::en;
    QTemporaryDir dir;
    const QString output = dir.filePath("dl.bin");
    const QString part = output + ".download";
    writeFile(dir.filePath("victim.txt"), "the user's own");
    // The first argument is the target and the second the link, so the part name now leads to the
    // user's file. Moving it would put a link to that file at the final name.
    ASSERT_TRUE(QFile::link(dir.filePath("victim.txt"), part));
    try {
        Engine::placeFinishedFile(part, output, output);
        ADD_FAILURE() << "placed";
    } catch (const FilesystemError &e) {
        EXPECT_EQ(e.message(), S::errNotPlainFile(part));
    }
    // exists() follows links and reports false for one with a missing target, so a link at the
    // output path needs the second test.
    EXPECT_FALSE(QFileInfo::exists(output) || QFileInfo(output).isSymLink());
    EXPECT_EQ(readFile(dir.filePath("victim.txt")), "the user's own");
}

// Names are matched in full, not by their beginning: ".download.old" and ".part.0" to ".part.32"
// stay. The finished file at the base name stays too.
TEST(Cleanup, DeletesOnlyThePartFilesThisEngineMakes) {
    QTemporaryDir dir;
    const QString base = dir.filePath("f.bin");
    const QStringList ours{".download", ".download.meta", ".download.meta.tmp"};
    // Other programs' names that begin like ours: a browser's part file, a split archive's pieces.
    QStringList theirs{".part", ".meta.json", ".assembling", ".download.old", ".dl"};
    for (int i = 0; i < 33; ++i) theirs << QStringLiteral(".part.%1").arg(i);
    writeFile(base, "keep");
    for (const auto &n : ours) writeFile(base + n, "x");
    for (const auto &n : theirs) writeFile(base + n, "not ours");
    Engine::cleanupPartFiles(base);
    for (const auto &n : ours) EXPECT_FALSE(QFile::exists(base + n)) << n.toStdString();
    for (const auto &n : theirs) EXPECT_TRUE(QFile::exists(base + n)) << n.toStdString();
    EXPECT_TRUE(QFile::exists(base));
    Engine::cleanupPartFiles(dir.filePath("nothing-here")); // no files: nothing happens

    // A link or a folder at one of our names was not made by us: it stays, and so does its target.
    const QString other = dir.filePath("g.bin");
    writeFile(dir.filePath("victim.txt"), "the user's own");
    ASSERT_TRUE(QFile::link(dir.filePath("victim.txt"), other + ".download"));
    // A folder at the resume file's name must survive just as the link does.
    ASSERT_TRUE(QDir().mkpath(other + ".download.meta"));
    Engine::cleanupPartFiles(other);
    // isSymLink looks at the link itself, so this shows that the link is still there, while the
    // content check below covers its target.
    EXPECT_TRUE(QFileInfo(other + ".download").isSymLink());
    EXPECT_TRUE(QFileInfo(other + ".download.meta").isDir());
    EXPECT_EQ(readFile(dir.filePath("victim.txt")), "the user's own");
}
