/*
 * Checks the stored JSON form of DownloadTask and the text names of its two enums with Google
 * Test. Tests that write start from `sample()`, a task with run-time values filled in, and compare
 * the result of `toJson` with exact text or single keys. Tests that read merge a few keys into the
 * small object from `stored()` and check what `fromJson` makes of it. Round trips join both
 * directions by comparing dumped text, so key order counts as well as values. Reading is not a
 * plain copy: an interrupted download returns as queued, and absent or unusable values take
 * defaults or make the read throw.
 */
#include "models/download_task.h"

#include <gtest/gtest.h>

using namespace zorbel;

namespace {

QString q(const char *text) { return QString::fromUtf8(text); }

// The single-digit month, day, hour, minute and second and the 42 ms make zero padding visible in
// the stored text, 2024-03-09T07:05:03.042. That text has no zone offset, so it reads back as
// local time and the constant must be local too.
const QDateTime kAdded(QDate(2024, 3, 9), QTime(7, 5, 3, 42), Qt::LocalTime);

// A minimal stored task; `extra` keys are merged over it (a null removes a key).
Json stored(const char *extra = "{}") {
    // Status, priority, type, progress and the time of adding are left out on purpose, so a test
    // that does not pass them sees the defaults of `fromJson`.
    Json obj = json::parse(R"({"id":"task_7","url":"https://example.com/a.zip",)"
                           R"("info":{"id":"1","title":"a.zip","isDirect":true,"isYouTube":false,"isSocialMedia":false,"formats":[]}})");
    const Json changes = json::parse(extra);
    // Only top-level keys are merged. An `info` passed in `extra` replaces the whole object, and a
    // null nested inside a value stays a null.
    for (const auto &[key, value] : changes.items()) {
        if (value.is_null()) obj.erase(key);
        else obj[key] = value;
    }
    return obj;
}

// Returns a fresh task on each call, so tests can change their copy freely. The byte-exact test
// depends on these values, and a change here must be repeated in its expected text.
DownloadTask sample() {
    DownloadTask task({
        .id = q("task_3"),
        .url = q("https://example.com/a.zip"),
        .info = VideoInfo::forDirectDownload(q("a.zip"), 2048, q("https://example.com/a.zip")),
        .formatSelector = q("direct"),
        .qualityLabel = q("Direct download"),
        .isAudioOnly = false,
        .outputDir = q("/home/u/Downloads"),
        .type = DownloadType::http,
        .status = DownloadStatus::completed,
        .priority = 5,
        .scheduledAt = std::nullopt,
        .isPlaylist = false,
        .customName = std::nullopt,
    });
    // Construction stamps the current time, which would make exact text comparison impossible, so
    // a fixed time is put in its place.
    task.addedAt = kAdded;
    task.progress = 100;
    task.totalSize = q("2 KB");
    // Run-time values that must never reach the history.
    task.speed = q("1.0 MB/s");
    task.eta = q("00:01");
    task.retryCount = 2;
    // The pause stays out of the JSON here because the status is completed. A test that changes
    // the status to downloading, merging or queued gets an extra `isPaused` key at the end unless
    // it clears this flag.
    task.isPaused = true;
    task.speedHistory = {1.5, 2.5};
    task.chunkProgress = QList<double>{50, 100};
    task.cookieHeader = q("sid=secret");
    task.refererHeader = q("https://example.com/");
    return task;
}

} // namespace

// For each enumerator the bare name is what gets stored and parsed, while the name with the enum
// prefix is for printing only.
TEST(DownloadEnums, StoredAndPrintedNames) {
    const std::pair<DownloadStatus, const char *> statuses[] = {
        {DownloadStatus::queued, "queued"},     {DownloadStatus::scheduled, "scheduled"},
        {DownloadStatus::downloading, "downloading"}, {DownloadStatus::merging, "merging"},
        {DownloadStatus::paused, "paused"},     {DownloadStatus::completed, "completed"},
        {DownloadStatus::error, "error"},       {DownloadStatus::cancelled, "cancelled"},
    };
    for (auto [status, name] : statuses) {
        EXPECT_EQ(toString(status), q(name));
        EXPECT_EQ(qualifiedName(status), q("DownloadStatus.") + q(name));
        EXPECT_EQ(downloadStatusFromString(q(name)), status);
    }
    const std::pair<DownloadType, const char *> types[] = {
        {DownloadType::http, "http"}, {DownloadType::youtube, "youtube"}, {DownloadType::torrent, "torrent"}};
    for (auto [type, name] : types) {
        EXPECT_EQ(toString(type), q(name));
        EXPECT_EQ(qualifiedName(type), q("DownloadType.") + q(name));
        EXPECT_EQ(downloadTypeFromString(q(name)), type);
    }
    // Parsing matches the bare name exactly: neither the printed form nor another letter case is
    // accepted, and the result then tests false.
    EXPECT_FALSE(downloadStatusFromString(q("DownloadStatus.queued")));
    EXPECT_FALSE(downloadTypeFromString(q("HTTP")));

    QString printed;
    // The temporary QDebug is destroyed at the end of this statement, which completes the text in
    // `printed`. QDebug may leave a space after the last item, hence the trim below, but the
    // single space between the two names is checked.
    QDebug(&printed) << DownloadStatus::merging << DownloadType::youtube;
    EXPECT_EQ(printed.trimmed(), q("DownloadStatus.merging DownloadType.youtube"));
}

// A task made from the values the user chose is what the history stores and reads back: each value
// given, the current time as its time of adding, and nothing of a run (no progress, file or error).
TEST(DownloadTaskCreate, IsStoredWithTheValuesGivenAndReadBackTheSame) {
    // Taken before and after construction, the two times bracket the stamp, so the test needs no
    // fake clock.
    const QDateTime before = Clock::now();
    const QDateTime at(QDate(2030, 5, 6), QTime(8, 0), Qt::LocalTime);
    // Designated initializers must follow the declaration order of the fields, so reordering the
    // fields of the parameter struct breaks this call and the one in `sample()`.
    const DownloadTask task({
        .id = q("task_1"),
        .url = q("https://www.youtube.com/watch?v=abc"),
        .info = VideoInfo::fromStoredJson(json::parse(R"({"id":"abc","title":"T","isYouTube":true})")),
        .formatSelector = q("best_720"),
        .qualityLabel = q("720p HD"),
        .isAudioOnly = true,
        .outputDir = q("/tmp"),
        .type = DownloadType::youtube,
        .status = DownloadStatus::scheduled,
        .priority = 3,
        .scheduledAt = at,
        .isPlaylist = true,
        .customName = q("mine"),
    });
    const QDateTime after = Clock::now();
    // This local hides the helper function `stored()` for the rest of the test.
    const Json stored = task.toJson();
    const struct {
        const char *key;
        Json value;
    } values[] = {
        {"id", "task_1"},
        {"url", "https://www.youtube.com/watch?v=abc"},
        {"formatSelector", "best_720"},
        {"qualityLabel", "720p HD"},
        {"isAudioOnly", true},
        {"outputDir", "/tmp"},
        {"status", "scheduled"},
        {"progress", 0.0},
        {"totalSize", ""},
        {"priority", 3},
        {"type", "youtube"},
        {"scheduledAt", "2030-05-06T08:00:00.000"},
        {"isPlaylist", true},
        {"customName", "mine"},
    };
    // A key that is missing yields a null Json, so it fails the comparison under its own name
    // instead of ending the test with an exception.
    for (const auto &v : values) EXPECT_EQ(stored.value(v.key, Json()), v.value) << v.key;
    EXPECT_EQ(stored["info"]["id"], "abc");
    EXPECT_EQ(stored["info"]["isYouTube"], true);
    for (const char *absent : {"filePath", "errorMessage", "category"}) EXPECT_FALSE(stored.contains(absent)) << absent;
    // Milliseconds have to survive in the text: cut to whole seconds, the parsed time could fall
    // before `before` and fail the next check.
    const QDateTime added = QDateTime::fromString(QString::fromStdString(stored["addedAt"].get<std::string>()), Qt::ISODateWithMs);
    EXPECT_GE(added, before);
    EXPECT_LE(added, after);

    const DownloadTask back = DownloadTask::fromJson(stored);
    // The texts can match only because a scheduled status is read back unchanged. A task stored as
    // downloading would return as queued and differ.
    EXPECT_EQ(json::dump(back.toJson()), json::dump(stored));
    EXPECT_EQ(back.scheduledAt, at);
    EXPECT_EQ(back.customName, q("mine"));
}

// Pins the key order, the number format and which keys are left out. A false `isAudioOnly` is
// written, but a false `isPlaylist` is not, and unset optional values leave no key at all.
// Changing any of this changes the files that are already on disk.
TEST(DownloadTaskJson, IsByteExactAndNeverWritesRunTimeFields) {
    const QByteArray expected =
        R"({"id":"task_3","url":"https://example.com/a.zip","info":{"id":"106040466","title":"a.zip","viewCount":"2 KB",)"
        R"("isDirect":true,"isYouTube":false,"isSocialMedia":false,"formats":[{"format_id":"direct","ext":"zip",)"
        R"("filesize":2048,"format_note":"Direct download"}]},"formatSelector":"direct","qualityLabel":"Direct download",)"
        R"("isAudioOnly":false,"outputDir":"/home/u/Downloads","addedAt":"2024-03-09T07:05:03.042","status":"completed",)"
        R"("progress":100.0,"totalSize":"2 KB","priority":5,"type":"http"})";
    EXPECT_EQ(json::dump(sample().toJson()), expected);
}

// Whether an optional text is written depends on it being set, not on its length: the empty error
// message and custom name below still produce keys. The scheduled status also keeps the pause flag
// from `sample()` out, otherwise `customName` would not be last.
TEST(DownloadTaskJson, OptionalKeysInOrderWithCustomNameLast) {
    DownloadTask task = sample();
    task.status = DownloadStatus::scheduled;
    task.progress = 45.5;
    task.scheduledAt = QDateTime(QDate(2025, 1, 2), QTime(23, 0), Qt::LocalTime);
    task.filePath = q("/home/u/Downloads/a.zip");
    task.errorMessage = q("");
    task.category = q("Archives");
    task.isPlaylist = true;
    task.customName = q("");
    const QByteArray text = json::dump(task.toJson());
    const QByteArray tail =
        R"("progress":45.5,"totalSize":"2 KB","priority":5,"type":"http","scheduledAt":"2025-01-02T23:00:00.000",)"
        R"("filePath":"/home/u/Downloads/a.zip","errorMessage":"","category":"Archives","isPlaylist":true,"customName":""})";
    EXPECT_TRUE(text.endsWith(tail)) << text.constData();

    task.isPlaylist = false;
    task.customName.reset();
    task.errorMessage.reset();
    const Json obj = task.toJson();
    EXPECT_FALSE(obj.contains("isPlaylist"));
    EXPECT_FALSE(obj.contains("customName"));
    EXPECT_FALSE(obj.contains("errorMessage"));
    // With the later keys gone, `category` must be the last one. This works because the object
    // keeps its keys in insertion order.
    EXPECT_EQ(obj.back(), "Archives");
}

// Whole values must be stored as floating point, so 12 becomes 12.0 and not 12. Reading is more
// lenient and takes integers such as 40 as well.
TEST(DownloadTaskJson, ProgressAlwaysHasAFraction) {
    DownloadTask task = sample();
    for (auto [value, text] : {std::pair{0.0, "0.0"}, {100.0, "100.0"}, {12.0, "12.0"}, {33.25, "33.25"}}) {
        task.progress = value;
        EXPECT_EQ(json::dump(task.toJson()["progress"]), QByteArray(text));
    }
}

TEST(DownloadTaskJson, RoundTripKeepsStoredFieldsAndDropsRunTimeOnes) {
    DownloadTask task = sample();
    // An error status is used because its progress and message both survive reading. Downloading
    // would return as queued without its message, and completed would turn 12.5 into 100.
    task.status = DownloadStatus::error;
    task.progress = 12.5;
    task.errorMessage = q("Server returned 403");
    task.customName = q("mine");
    task.type = DownloadType::youtube;
    task.priority = 2;
    const DownloadTask back = DownloadTask::fromJson(task.toJson());
    EXPECT_EQ(json::dump(back.toJson()), json::dump(task.toJson()));
    EXPECT_EQ(back.addedAt, kAdded);
    EXPECT_TRUE(back.speed.isEmpty() && back.eta.isEmpty());
    EXPECT_EQ(back.retryCount, 0);
    EXPECT_FALSE(back.isPaused);
    EXPECT_TRUE(back.speedHistory.isEmpty());
    EXPECT_FALSE(back.chunkProgress || back.cookieHeader || back.refererHeader); // the Cookie header is lost
}

// The pause is stored as one optional key, written only when set, last; a list of an older
// version (no key) reads as before, and only a task that can hold a pause reads back paused.
TEST(DownloadTaskJson, APauseIsStoredOnlyWhenSetAndReadBack) {
    // The last column tells whether the key is expected. A pause is written for downloading,
    // merging and queued, but not for the finished states, even when the flag is set.
    const struct {
        DownloadStatus status;
        bool paused;
        bool written;
    } writes[] = {
        {DownloadStatus::downloading, true, true},  {DownloadStatus::merging, true, true},
        {DownloadStatus::queued, true, true},       {DownloadStatus::downloading, false, false},
        {DownloadStatus::completed, true, false},   {DownloadStatus::cancelled, true, false},
        {DownloadStatus::error, true, false},
    };
    for (const auto &c : writes) {
        DownloadTask task = sample();
        task.status = c.status;
        task.progress = 40;
        task.isPaused = c.paused;
        const Json obj = task.toJson();
        SCOPED_TRACE(json::dump(obj).toStdString());
        EXPECT_EQ(obj.contains("isPaused"), c.written);
        if (c.written) {
            EXPECT_EQ(obj.back(), true) << "the last key";
            const DownloadTask back = DownloadTask::fromJson(obj);
            // Whatever status was written, the paused task waits in the queue after reading, and
            // the flag alone carries the pause.
            EXPECT_EQ(back.status, DownloadStatus::queued);
            EXPECT_TRUE(back.isPaused);
            // Reading must settle after one pass. A paused download is read as queued and paused,
            // is written that way, and a further read and write gives the same text.
            EXPECT_EQ(json::dump(back.toJson()), json::dump(DownloadTask::fromJson(back.toJson()).toJson()));
        }
    }

    // The flag decides, not the status name: a stored "paused" without the key reads as queued and
    // not paused. For completed and scheduled tasks the flag is ignored.
    const struct {
        const char *extra;
        DownloadStatus status;
        bool paused;
    } reads[] = {
        {R"({"status":"downloading","progress":45.5})", DownloadStatus::queued, false}, // an older list
        {R"({"status":"paused","progress":30})", DownloadStatus::queued, false},
        {R"({"status":"downloading","isPaused":true})", DownloadStatus::queued, true},
        {R"({"status":"paused","isPaused":true})", DownloadStatus::queued, true},
        {R"({"status":"queued","isPaused":true})", DownloadStatus::queued, true},
        {R"({"status":"downloading","isPaused":false})", DownloadStatus::queued, false},
        {R"({"status":"completed","isPaused":true})", DownloadStatus::completed, false},
        {R"({"status":"scheduled","isPaused":true})", DownloadStatus::scheduled, false},
    };
    for (const auto &c : reads) {
        const DownloadTask task = DownloadTask::fromJson(stored(c.extra));
        EXPECT_EQ(task.status, c.status) << c.extra;
        EXPECT_EQ(task.isPaused, c.paused) << c.extra;
    }
    // Absence is tolerated but a wrong kind is not, so a text in place of the boolean rejects the
    // whole record.
    EXPECT_THROW(DownloadTask::fromJson(stored(R"({"status":"downloading","isPaused":"yes"})")), JsonTypeError);
}

TEST(DownloadTaskFromJson, StatusProgressAndErrorMessage) {
    // A missing or unknown status counts as completed, and completed forces progress to 100, so a
    // stored 40 or 12 is replaced. Downloading and merging become queued, keep their progress and
    // lose their message, while paused also becomes queued but keeps it. The "Retrying (1/3)" row
    // needs the `j` delimiter because its text contains a parenthesis followed by a quote, which
    // would end a plain raw string.
    const struct {
        const char *extra;
        DownloadStatus status;
        double progress;
        std::optional<const char *> error;
    } cases[] = {
        {R"({"progress":40,"errorMessage":"e"})", DownloadStatus::completed, 100, "e"},          // no status
        {R"({"status":"finished","progress":40})", DownloadStatus::completed, 100, std::nullopt}, // unknown name
        {R"({"status":"completed","progress":12})", DownloadStatus::completed, 100, std::nullopt},
        {R"({"status":"downloading","progress":45.5,"errorMessage":"e"})", DownloadStatus::queued, 45.5, std::nullopt},
        {R"({"status":"merging","progress":99,"errorMessage":"e"})", DownloadStatus::queued, 99, std::nullopt},
        {R"({"status":"paused","progress":30,"errorMessage":"e"})", DownloadStatus::queued, 30, "e"},
        {R"j({"status":"queued","errorMessage":"Retrying (1/3)"})j", DownloadStatus::queued, 0, "Retrying (1/3)"},
        {R"({"status":"scheduled","progress":0.0,"errorMessage":""})", DownloadStatus::scheduled, 0, ""},
        {R"({"status":"error","progress":7,"errorMessage":"bad"})", DownloadStatus::error, 7, "bad"},
        {R"({"status":"cancelled"})", DownloadStatus::cancelled, 0, std::nullopt},
    };
    for (const auto &c : cases) {
        const DownloadTask task = DownloadTask::fromJson(stored(c.extra));
        EXPECT_EQ(task.status, c.status) << c.extra;
        EXPECT_EQ(task.progress, c.progress) << c.extra;
        // Comparing optionals keeps an empty message apart from no message; the scheduled row with
        // "" relies on this.
        EXPECT_EQ(task.errorMessage, c.error ? std::optional<QString>(q(*c.error)) : std::nullopt) << c.extra;
    }
}

TEST(DownloadTaskFromJson, ScheduleTimeThatCannotBeUsedIsNone) {
    // This key is more lenient than the others: a number, a boolean or an object gives no time
    // instead of an exception. The task stays scheduled, so code that uses it must handle a
    // scheduled task without a time.
    const struct {
        const char *extra;
        std::optional<QDateTime> at;
    } cases[] = {
        {R"({"status":"scheduled","scheduledAt":"2025-01-02T23:00:00.000"})",
         QDateTime(QDate(2025, 1, 2), QTime(23, 0), Qt::LocalTime)},
        {R"({"status":"scheduled","scheduledAt":1735858800000})", std::nullopt},
        {R"({"status":"scheduled","scheduledAt":"tomorrow"})", std::nullopt},
        {R"({"status":"scheduled","scheduledAt":true})", std::nullopt},
        {R"({"status":"scheduled","scheduledAt":{}})", std::nullopt},
        {R"({"status":"scheduled"})", std::nullopt},
    };
    for (const auto &c : cases) {
        const DownloadTask task = DownloadTask::fromJson(stored(c.extra));
        EXPECT_EQ(task.status, DownloadStatus::scheduled) << c.extra;
        EXPECT_EQ(task.scheduledAt, c.at) << c.extra;
    }
}

TEST(DownloadTaskFromJson, TypeAndDefaults) {
    // An unknown type name falls back to http, just like a missing one. A value that is not text
    // throws instead, as the test of wrong kinds shows.
    const std::pair<const char *, DownloadType> types[] = {
        {"{}", DownloadType::http},
        {R"({"type":"youtube"})", DownloadType::youtube},
        {R"({"type":"torrent"})", DownloadType::torrent},
        {R"({"type":"ftp"})", DownloadType::http},
    };
    for (auto [extra, type] : types) EXPECT_EQ(DownloadTask::fromJson(stored(extra)).type, type) << extra;

    const QDateTime before = Clock::now();
    const DownloadTask task = DownloadTask::fromJson(stored());
    EXPECT_EQ(task.id, q("task_7"));
    EXPECT_EQ(task.url, q("https://example.com/a.zip"));
    EXPECT_EQ(task.info.title, q("a.zip"));
    EXPECT_EQ(task.formatSelector, q("best"));
    // A null QString equals an empty one, so this check and the similar ones below accept either.
    EXPECT_EQ(task.qualityLabel, QString());
    EXPECT_FALSE(task.isAudioOnly);
    EXPECT_EQ(task.outputDir, QString());
    EXPECT_EQ(task.totalSize, QString());
    EXPECT_EQ(task.priority, 5);
    EXPECT_FALSE(task.isPlaylist);
    EXPECT_FALSE(task.filePath || task.category || task.customName);
    EXPECT_GE(task.addedAt, before); // a missing time is the current time
    EXPECT_LE(task.addedAt, Clock::now());

    // Text that is not a date is treated like a missing time and gives the current time. The
    // earlier `before` still serves as the lower bound.
    EXPECT_GE(DownloadTask::fromJson(stored(R"({"addedAt":"yesterday"})")).addedAt, before);
    EXPECT_EQ(DownloadTask::fromJson(stored(R"({"addedAt":"2024-03-09T07:05:03.042"})")).addedAt, kAdded);
    EXPECT_EQ(DownloadTask::fromJson(stored(R"({"priority":9,"isPlaylist":true})")).priority, 9);
    EXPECT_TRUE(DownloadTask::fromJson(stored(R"({"isPlaylist":true})")).isPlaylist);
}

TEST(DownloadTaskFromJson, WrongKindsFailTheRecord) {
    // The helper turns a top-level null into a missing key, so the null rows show that `id`, `url`
    // and `info` are required. Numbers are not converted: 5.0 is no valid priority and 1 is no
    // boolean. The progress row sets the error status because, without one, the task would count
    // as completed and its progress would be 100 whatever was stored.
    const char *cases[] = {
        R"({"id":null})",
        R"({"id":7})",
        R"({"url":null})",
        R"({"url":["u"]})",
        R"({"info":null})",
        R"({"info":"x"})",
        R"({"info":{"title":5}})",
        R"({"priority":5.0})",
        R"({"priority":"5"})",
        R"({"isAudioOnly":"false"})",
        R"({"isPlaylist":1})",
        R"({"status":3})",
        R"({"type":true})",
        R"({"progress":"45","status":"error"})",
        R"({"totalSize":2048})",
        R"({"addedAt":1700000000})",
        R"({"errorMessage":404,"status":"error"})",
        R"({"customName":false})",
        R"({"formatSelector":1})",
    };
    for (const char *extra : cases) EXPECT_THROW(DownloadTask::fromJson(stored(extra)), JsonTypeError) << extra;
    EXPECT_THROW(DownloadTask::fromJson(json::parse("[1]")), JsonTypeError);
}
