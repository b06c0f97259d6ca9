/*
 * Checks how TorrentInfo is written to and read from JSON, the names of its status values and the
 * size labels, using Google Test. `sample()` supplies a filled entry for exact text and round
 * trips, while `stored()` supplies the smallest readable object, into which each read test merges
 * its own keys. Reading puts active entries back in the queue but keeps their progress, and it
 * rejects values of the wrong kind.
 */
#include "models/torrent_info.h"

#include <gtest/gtest.h>

using namespace zorbel;

namespace {

QString q(const char *text) { return QString::fromUtf8(text); }

// The same 40 digits are written out in `stored()`, and a test compares the two, so change both
// together.
const QString kHash = q("0123456789abcdef0123456789abcdef01234567");
// The 7 ms must appear as .007 in the stored text, which shows that milliseconds are padded to
// three digits.
const QDateTime kAdded(QDate(2024, 11, 30), QTime(18, 4, 59, 7), Qt::LocalTime);

// A minimal stored entry; `extra` keys are merged over it (a null removes a key).
Json stored(const char *extra = "{}") {
    // `id` and `name` are the only keys an entry cannot do without, so everything else reads as
    // its default.
    Json obj = json::parse(R"({"id":"0123456789abcdef0123456789abcdef01234567","name":"Debian"})");
    const Json changes = json::parse(extra);
    // The merge is shallow: a null at the top removes the key, but a null inside a list or nested
    // object is kept, which the tests of files and trackers need.
    for (const auto &[key, value] : changes.items()) {
        if (value.is_null()) obj.erase(key);
        else obj[key] = value;
    }
    return obj;
}

// The two file sizes add up to the total: 3221225000 + 472 = 3221225472. This is above 2147483647,
// so a size cut to a signed 32-bit number would show in the tests.
TorrentInfo sample() {
    TorrentInfo info({
        .id = kHash,
        .name = q("Debian"),
        .totalSize = 3221225472LL,
        .files = {{q("debian/disc1.iso"), 3221225000LL, true}, {q("debian/README"), 472, false}},
        .trackers = {q("udp://tracker.example:6969/announce"), q("http://t.example/announce")},
        .status = TorrentStatus::downloading,
        .outputDir = q(""),
    });
    // Replaces the time stamped at construction, so the stored text is the same on every run.
    info.addedAt = kAdded;
    info.progress = 50;
    // Run-time figures that must never reach the history.
    info.speed = q("1.0 MB/s");
    info.seeds = 3;
    info.peers = 9;
    info.utpPeers = 2;
    info.eta = q("00:10");
    info.errorMessage = q("x");
    return info;
}

} // namespace

TEST(TorrentStatusNames, StoredAndPrinted) {
    const char *names[] = {"parsing", "fetching", "queued", "downloading", "seeding", "paused", "completed", "error"};
    // The cast ties the list to the numeric order of the enum, with parsing as 0 and error as 7.
    // Inserting or moving an enumerator means changing the list and this bound.
    for (int i = 0; i < 8; ++i) {
        const auto status = TorrentStatus(i);
        EXPECT_EQ(toString(status), q(names[i]));
        EXPECT_EQ(qualifiedName(status), q("TorrentStatus.") + q(names[i]));
        EXPECT_EQ(torrentStatusFromString(q(names[i])), status);
    }
    EXPECT_FALSE(torrentStatusFromString(q("Queued")));
    QString printed;
    QDebug(&printed) << TorrentStatus::seeding;
    EXPECT_EQ(printed.trimmed(), q("TorrentStatus.seeding"));
}

TEST(TorrentInfoCreate, RunTimeFieldsStartEmpty) {
    const QDateTime before = Clock::now();
    const TorrentInfo info({.id = kHash,
                            .name = q("Magnet Torrent"),
                            .totalSize = 0,
                            .files = {},
                            .trackers = {q("udp://t/1")},
                            .status = TorrentStatus::queued,
                            .outputDir = q("/dl")});
    EXPECT_EQ(info.id, kHash);
    EXPECT_EQ(info.name, q("Magnet Torrent"));
    EXPECT_EQ(info.trackers, QStringList{q("udp://t/1")});
    EXPECT_EQ(info.status, TorrentStatus::queued);
    EXPECT_EQ(info.outputDir, q("/dl"));
    EXPECT_EQ(info.progress, 0);
    EXPECT_TRUE(info.speed.isEmpty() && info.eta.isEmpty());
    EXPECT_EQ(info.seeds + info.peers + info.utpPeers, 0);
    EXPECT_FALSE(info.errorMessage || info.magnetUri || info.torrentFilePath);
    EXPECT_GE(info.addedAt, before);
}

// An empty `outputDir` is still written, while an unset magnet link or torrent path has no key.
// When set, those two go between `outputDir` and `addedAt`, not at the end. The error message is
// not stored, unlike that of a DownloadTask.
TEST(TorrentInfoJson, StoredFormIsByteExact) {
    EXPECT_EQ(json::dump(sample().toJson()),
              QByteArray(R"({"id":"0123456789abcdef0123456789abcdef01234567","name":"Debian","totalSize":3221225472,)"
                         R"("files":[{"path":"debian/disc1.iso","size":3221225000,"selected":true},)"
                         R"({"path":"debian/README","size":472,"selected":false}],)"
                         R"("trackers":["udp://tracker.example:6969/announce","http://t.example/announce"],)"
                         R"("outputDir":"","addedAt":"2024-11-30T18:04:59.007","status":"downloading","progress":50.0})"));

    TorrentInfo magnet = sample();
    magnet.magnetUri = q("magnet:?xt=urn:btih:0123");
    magnet.torrentFilePath = q("/tmp/d.torrent");
    magnet.progress = 100;
    EXPECT_TRUE(json::dump(magnet.toJson())
                    .endsWith(R"("outputDir":"","magnetUri":"magnet:?xt=urn:btih:0123","torrentFilePath":"/tmp/d.torrent",)"
                              R"("addedAt":"2024-11-30T18:04:59.007","status":"downloading","progress":100.0})"));
}

TEST(TorrentInfoJson, RoundTripDropsRunTimeFieldsAndRequeuesRunningEntries) {
    TorrentInfo info = sample();
    info.magnetUri = q("magnet:?xt=urn:btih:0123");
    const TorrentInfo back = TorrentInfo::fromJson(info.toJson());
    EXPECT_EQ(back.status, TorrentStatus::queued);
    // The status is the one stored value that reading changes here, so it is aligned before the
    // texts are compared.
    info.status = TorrentStatus::queued;
    EXPECT_EQ(json::dump(back.toJson()), json::dump(info.toJson()));
    EXPECT_EQ(back.addedAt, kAdded);
    EXPECT_TRUE(back.speed.isEmpty() && back.eta.isEmpty());
    EXPECT_EQ(back.seeds + back.peers + back.utpPeers, 0);
    EXPECT_FALSE(back.errorMessage);
    EXPECT_FALSE(back.torrentFilePath);
}

TEST(TorrentInfoFromJson, StatusMappingKeepsStoredProgress) {
    // Parsing, paused, completed and error are kept, and everything else becomes queued, including
    // a missing or unknown status. Progress is left as stored: a completed entry stays at 99.5,
    // where a DownloadTask would be raised to 100.
    const struct {
        const char *extra;
        TorrentStatus status;
        double progress;
    } cases[] = {
        {"{}", TorrentStatus::queued, 0},
        {R"({"status":"seeding","progress":100.0})", TorrentStatus::queued, 100},
        {R"({"status":"downloading","progress":12})", TorrentStatus::queued, 12},
        {R"({"status":"fetching"})", TorrentStatus::queued, 0},
        {R"({"status":"parsing"})", TorrentStatus::parsing, 0},
        {R"({"status":"paused","progress":30.5})", TorrentStatus::paused, 30.5},
        {R"({"status":"completed","progress":99.5})", TorrentStatus::completed, 99.5},
        {R"({"status":"error"})", TorrentStatus::error, 0},
        {R"({"status":"queued"})", TorrentStatus::queued, 0},
        {R"({"status":"stalled"})", TorrentStatus::queued, 0},
    };
    for (const auto &c : cases) {
        const TorrentInfo info = TorrentInfo::fromJson(stored(c.extra));
        EXPECT_EQ(info.status, c.status) << c.extra;
        EXPECT_EQ(info.progress, c.progress) << c.extra;
    }
}

TEST(TorrentInfoFromJson, FilesTrackersAndDefaults) {
    const QDateTime before = Clock::now();
    // Of the five list elements, "x" and 7 are not objects and are skipped, which leaves a, b and
    // c. A missing or null `selected` counts as true, so only c is deselected.
    const TorrentInfo info = TorrentInfo::fromJson(stored(
        R"({"files":["x",{"path":"a","size":1},{"path":"b","size":2,"selected":null},{"path":"c","size":3,"selected":false},7],)"
        R"("trackers":["udp://t/1"],"addedAt":"not a date"})"));
    // Stops the test when the count is wrong, because the lines below index into the list.
    ASSERT_EQ(info.files.size(), 3);
    EXPECT_EQ(info.files[0].path, q("a"));
    EXPECT_TRUE(info.files[0].selected);
    EXPECT_TRUE(info.files[1].selected);
    EXPECT_FALSE(info.files[2].selected);
    EXPECT_EQ(info.trackers, QStringList{q("udp://t/1")});
    EXPECT_GE(info.addedAt, before);

    const TorrentInfo bare = TorrentInfo::fromJson(stored());
    EXPECT_EQ(bare.id, kHash);
    EXPECT_EQ(bare.name, q("Debian"));
    EXPECT_EQ(bare.totalSize, 0);
    EXPECT_TRUE(bare.files.isEmpty());
    EXPECT_TRUE(bare.trackers.isEmpty());
    EXPECT_EQ(bare.outputDir, QString());
    EXPECT_FALSE(bare.magnetUri || bare.torrentFilePath);
    const Json written = bare.toJson();
    EXPECT_FALSE(written.contains("magnetUri") || written.contains("torrentFilePath"));
}

TEST(TorrentInfoFromJson, WrongKindsFailTheEntry) {
    // Lists differ in strictness: a tracker that is not text rejects the entry, whereas a file
    // element that is not an object is merely skipped. Once a file is an object, its path and an
    // integer size are required, so 1.0 fails. The null rows for `id` and `name` test missing
    // keys, since the helper removes them.
    const char *cases[] = {
        R"({"id":null})",
        R"({"name":null})",
        R"({"id":5})",
        R"({"trackers":["udp://t/1",5]})",
        R"({"trackers":["udp://t/1",null]})",
        R"({"trackers":"udp://t/1"})",
        R"({"files":[{"size":1}]})",
        R"({"files":[{"path":"a"}]})",
        R"({"files":[{"path":"a","size":1.0}]})",
        R"({"files":[{"path":"a","size":1,"selected":"yes"}]})",
        R"({"files":{}})",
        R"({"totalSize":10.0})",
        R"({"status":1})",
        R"({"progress":"5"})",
        R"({"outputDir":false})",
        R"({"magnetUri":1})",
        R"({"addedAt":1})",
    };
    for (const char *extra : cases) EXPECT_THROW(TorrentInfo::fromJson(stored(extra)), JsonTypeError) << extra;
}

TEST(TorrentSizes, FollowTheSizeTextRule) {
    // A unit is left only when its limit is exceeded, so exactly 1024 bytes stays "1024 B" and
    // 1073741824 stays "1024.0 MB". KB is rounded to a whole number, 1536 / 1024 = 1.5 giving 2,
    // and the larger units keep one decimal, 1310720 / 1048576 = 1.25 giving 1.3.
    const std::pair<qint64, const char *> cases[] = {
        {0, "0 B"}, {1024, "1024 B"}, {1536, "2 KB"}, {1310720, "1.3 MB"}, {1073741824, "1024.0 MB"}, {3221225472LL, "3.0 GB"}};
    for (auto [bytes, text] : cases) {
        // The extra parentheses are needed because the preprocessor would otherwise split the
        // braced values at their commas into separate macro arguments.
        EXPECT_EQ((TorrentFile{q("f"), bytes, true}.sizeLabel()), q(text));
        TorrentInfo info;
        info.totalSize = bytes;
        EXPECT_EQ(info.sizeLabel(), q(text));
    }
}
