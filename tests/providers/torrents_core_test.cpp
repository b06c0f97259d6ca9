// Torrents in the download core against a recording torrent service: the pending torrent, its
// confirmation, the torrent history written at once, the restart, pause and resume, and removal with
// the torrent's data, including names and paths that try to leave the download folder.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/json.h"
#include "providers/download_provider.h"
#include "providers/history_store.h"
#include "providers/provider_stand_ins.h"
#include "providers/settings_store.h"
#include "services/torrent/torrent_service.h"
#include "support/event_loop.h"

using namespace zorbel;
using zorbel::test::runSync;

namespace {

const QString kHashA = QStringLiteral("0123456789abcdef0123456789abcdef01234567");
const QString kHashB = QStringLiteral("89abcdef0123456789abcdef0123456789abcdef");

// The torrent service as the core sees it, recording every call. Magnet links are read by the real
// reader; a ".torrent" path gives the record the test put under that path.
class RecordingTorrentService : public TorrentService {
public:
    QStringList calls;
    QMap<QString, TorrentInfo> torrentFiles;
    QMap<QString, std::pair<std::shared_ptr<TorrentInfo>, UpdateCallback>> started;

    QCoro::Task<TorrentInfo> parseMagnetLink(QString link, QString outputDir) override {
        calls << "parseMagnet " + outputDir;
        return TorrentService::parseMagnetLink(link, outputDir);
    }
    QCoro::Task<TorrentInfo> parseTorrentFile(QString path, QString outputDir) override {
        calls << "parseFile " + outputDir;
        return parsed(torrentFiles.value(path), torrentFiles.contains(path), outputDir);
    }
    void startTorrent(std::shared_ptr<TorrentInfo> info, UpdateCallback onUpdate) override {
        calls << "start " + info->id;
        started[info->id] = {info, onUpdate};
    }
    void pauseTorrent(const QString &id) override { calls << "pause " + id; }
    void removeTorrent(const QString &id) override { calls << "remove " + id; }

    // The session of a started torrent reports a change.
    void report(const QString &id, TorrentStatus status, double progress) {
        auto &[info, callback] = started[id];
        info->status = status;
        info->progress = progress;
        callback(*info);
    }

private:
    static QCoro::Task<TorrentInfo> parsed(TorrentInfo info, bool known, QString outputDir) {
        if (!known) throw FilesystemError("Cannot open file");
        info.outputDir = outputDir;
        co_return info;
    }
};

TorrentInfo torrentWith(const QString &id, const QString &name, QList<TorrentFile> files) {
    qint64 total = 0;
    for (const auto &f : files) total += f.size;
    return TorrentInfo({.id = id, .name = name, .totalSize = total, .files = std::move(files), .trackers = {},
                        .status = TorrentStatus::queued, .outputDir = QString()});
}

class TorrentsCore : public ::testing::Test {
protected:
    QTemporaryDir temp;
    RecordingTorrentService service;
    std::unique_ptr<DownloadProvider> provider;
    int notifications = 0;

    QString downloads() const { return temp.filePath("downloads"); }
    QString docs() const { return temp.filePath("docs"); }
    QString historyFile() const { return temp.filePath("docs/torrent_history.json"); }

    void SetUp() override {
        ASSERT_TRUE(temp.isValid());
        QDir(temp.path()).mkpath("downloads");
        QDir(temp.path()).mkpath("docs");
        provider = makeProvider();
    }
    void TearDown() override { provider.reset(); }

    // A provider as start-up leaves it: settings, both histories loaded from the temporary folder.
    std::unique_ptr<DownloadProvider> makeProvider() {
        auto p = std::make_unique<DownloadProvider>(nullptr, DownloadProviderParts{.torrents = &service});
        p->settings->downloadDir = downloads();
        p->history->setDocumentsFolder(docs());
        runSync(p->history->load(&p->queue->tasks, [](qint64) {}));
        runSync(p->history->loadTorrents(&p->torrents));
        QObject::connect(p.get(), &DownloadProvider::changed, [this] { ++notifications; });
        return p;
    }

    Json storedTorrents() const {
        QFile file(historyFile());
        if (!file.open(QIODevice::ReadOnly)) return Json::array();
        return json::parse(file.readAll());
    }

    // A listed torrent: parsed from a ".torrent" path and confirmed with every file.
    std::shared_ptr<TorrentInfo> listTorrent(const TorrentInfo &info) {
        const QString path = temp.filePath(info.id + ".torrent");
        service.torrentFiles[path] = info;
        runSync(provider->addTorrentFromFile(path));
        provider->confirmTorrent();
        return provider->torrents.last();
    }

    static void writeFile(const QString &path, const QByteArray &bytes = "data") {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
};

} // namespace

TEST_F(TorrentsCore, MagnetBecomesThePendingTorrentAndParseFailuresLeaveIt) {
    runSync(provider->addTorrentFromMagnet("magnet:?xt=urn:btih:" + kHashA.toUpper() + "&dn=Ubuntu%20ISO&tr=udp%3A%2F%2Ft1"));
    ASSERT_NE(provider->pendingTorrent, nullptr);
    const auto pending = provider->pendingTorrent;
    EXPECT_EQ(pending->id, kHashA);
    EXPECT_EQ(pending->name, "Ubuntu ISO");
    EXPECT_EQ(pending->outputDir, downloads());
    EXPECT_EQ(pending->status, TorrentStatus::queued);
    EXPECT_TRUE(pending->files.isEmpty());
    EXPECT_TRUE(provider->torrents.isEmpty());
    EXPECT_FALSE(QFile::exists(historyFile()));
    EXPECT_EQ(service.calls, QStringList{"parseMagnet " + downloads()});
    EXPECT_EQ(notifications, 1);

    struct Case {
        const char *link;
        const char *error;
    };
    const Case failures[] = {
        {"https://example.com/file.torrent", "Not a magnet link"},
        {"magnet:?dn=nothing", "Invalid magnet link: missing info hash"},
        {"magnet:?xt=urn:btih:1234", "Invalid magnet link: missing info hash"},
    };
    for (const auto &c : failures) {
        inside(*provider).setFetchError(std::nullopt);
        runSync(provider->addTorrentFromMagnet(c.link));
        EXPECT_EQ(provider->fetchError, QString(c.error)) << c.link;
        EXPECT_EQ(provider->pendingTorrent, pending) << c.link;
    }
    // An unreadable .torrent file: its failure's text, the pending torrent as it was.
    inside(*provider).setFetchError(std::nullopt);
    runSync(provider->addTorrentFromFile(temp.filePath("missing.torrent")));
    EXPECT_EQ(provider->fetchError, QString("Cannot open file"));
    EXPECT_EQ(provider->pendingTorrent, pending);
    // A second parse replaces the pending torrent.
    runSync(provider->addTorrentFromMagnet("magnet:?xt=urn:btih:" + kHashB));
    EXPECT_EQ(provider->pendingTorrent->id, kHashB);
    EXPECT_EQ(provider->pendingTorrent->name, "Magnet Torrent");
}

TEST_F(TorrentsCore, ConfirmingSetsTheSelectionsByPathListsSavesAndStarts) {
    struct Case {
        const char *what;
        std::optional<QStringList> selected;
        QList<bool> expected;
    };
    const std::vector<Case> cases = {
        {"a list", QStringList{"Show/ep2.mkv", "Show/none.txt"}, {false, true, false}},
        {"no list", std::nullopt, {true, true, true}},
        {"a list naming no file", QStringList{}, {false, false, false}},
    };
    const QString hashes[] = {kHashA, kHashB, QString(40, 'c')};
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto &c = cases[i];
        const QString path = temp.filePath(QString::number(i) + ".torrent");
        service.torrentFiles[path] = torrentWith(hashes[i], "Show", {{"Show/ep1.mkv", 10, true}, {"Show/ep2.mkv", 20, true}, {"Show/ep3.mkv", 30, true}});
        runSync(provider->addTorrentFromFile(path));
        provider->confirmTorrent(c.selected);
        EXPECT_EQ(provider->pendingTorrent, nullptr) << c.what;
        ASSERT_EQ(provider->torrents.size(), qsizetype(i + 1)) << c.what;
        const auto &listed = provider->torrents.last();
        QList<bool> selections;
        for (const auto &f : listed->files) selections << f.selected;
        EXPECT_EQ(selections, c.expected) << c.what;
        EXPECT_EQ(service.calls.last(), "start " + hashes[i]) << c.what;
        // The history holds it at once, with its selections.
        const Json stored = storedTorrents();
        ASSERT_EQ(stored.size(), i + 1) << c.what;
        EXPECT_EQ(json::string(stored.back(), "id"), hashes[i]) << c.what;
        for (int f = 0; f < 3; ++f) EXPECT_EQ(stored.back()["files"][f]["selected"].get<bool>(), c.expected[f]) << c.what;
    }
    // Without a pending torrent nothing happens.
    const int before = notifications;
    provider->confirmTorrent();
    EXPECT_EQ(provider->torrents.size(), 3);
    EXPECT_EQ(notifications, before);
}

TEST_F(TorrentsCore, AnIdAlreadyListedGetsNoSecondRecord) {
    const QString magnet = "magnet:?xt=urn:btih:" + kHashA + "&dn=Once";
    runSync(provider->addTorrentFromMagnet(magnet));
    provider->confirmTorrent();
    // The same magnet typed again becomes pending again, but confirming it adds nothing.
    runSync(provider->addTorrentFromMagnet(magnet));
    ASSERT_NE(provider->pendingTorrent, nullptr);
    provider->confirmTorrent();
    EXPECT_EQ(provider->pendingTorrent, nullptr);
    EXPECT_EQ(provider->torrents.size(), 1);
    EXPECT_EQ(storedTorrents().size(), 1u);
    EXPECT_EQ(service.calls.filter("start ").size(), 1);
}

TEST_F(TorrentsCore, EveryUpdateNotifiesThenWritesTheHistoryThenSyncs) {
    const auto torrent = listTorrent(torrentWith(kHashA, "Album", {{"Album/a.flac", 5, true}, {"Album/b.flac", 5, true}}));
    // At the notification the history still holds the old figures; right after the callback, the new.
    std::optional<double> storedAtNotification;
    QObject::connect(provider.get(), &DownloadProvider::changed, [this, &storedAtNotification] {
        storedAtNotification = storedTorrents().at(0)["progress"].get<double>();
    });
    service.report(kHashA, TorrentStatus::downloading, 42.5);
    EXPECT_EQ(storedAtNotification, 0.0);
    EXPECT_EQ(storedTorrents().at(0)["progress"].get<double>(), 42.5);
    EXPECT_EQ(storedTorrents().at(0)["status"].get<std::string>(), "downloading");
    service.report(kHashA, TorrentStatus::completed, 100);
    EXPECT_EQ(storedAtNotification, 42.5);
    EXPECT_EQ(storedTorrents().at(0)["status"].get<std::string>(), "completed");
    EXPECT_EQ(torrent->status, TorrentStatus::completed); // the list's own record
}

TEST_F(TorrentsCore, AfterARestartADownloadingTorrentStartsAgainAndAPausedOneWaits) {
    listTorrent(torrentWith(kHashA, "Running", {{"Running.iso", 100, true}}));
    listTorrent(torrentWith(kHashB, "Held", {{"Held.iso", 100, true}}));
    service.report(kHashA, TorrentStatus::downloading, 10);
    service.report(kHashB, TorrentStatus::paused, 20);

    provider.reset();
    service.calls.clear();
    provider = makeProvider();
    ASSERT_EQ(provider->torrents.size(), 2);
    EXPECT_EQ(provider->torrents[0]->status, TorrentStatus::queued);
    EXPECT_EQ(provider->torrents[1]->status, TorrentStatus::paused);
    inside(*provider).resumeInterruptedTorrents();
    EXPECT_EQ(service.calls, QStringList{"start " + kHashA});
    // The restarted session reports through the new provider.
    service.report(kHashA, TorrentStatus::downloading, 11);
    EXPECT_EQ(storedTorrents().at(0)["progress"].get<double>(), 11.0);
}

TEST_F(TorrentsCore, PauseAndResumeGoToTheService) {
    listTorrent(torrentWith(kHashA, "One", {{"one.bin", 1, true}}));
    service.calls.clear();
    int before = notifications;
    provider->pauseTorrent(kHashA);
    provider->resumeTorrentDownload(kHashA);
    EXPECT_EQ(service.calls, (QStringList{"pause " + kHashA, "start " + kHashA}));
    EXPECT_EQ(notifications, before + 2);
    // An id not in the list: the service is asked to pause (it knows no such session), nothing starts.
    service.calls.clear();
    before = notifications;
    provider->resumeTorrentDownload(kHashB);
    EXPECT_TRUE(service.calls.isEmpty());
    EXPECT_EQ(notifications, before + 1);
}

TEST_F(TorrentsCore, PathsOfATorrentsData) {
    const QString d = downloads();
    const TorrentInfo many = [&] { auto t = torrentWith(kHashA, "Pack", {{"Pack/a", 1, true}, {"Pack/b", 1, true}}); t.outputDir = d; return t; }();
    const TorrentInfo one = [&] { auto t = torrentWith(kHashA, "movie", {{"movie.mkv", 1, true}}); t.outputDir = d; return t; }();
    const TorrentInfo none = [&] { auto t = torrentWith(kHashA, "magnet", {}); t.outputDir = d; return t; }();
    EXPECT_EQ(provider->torrentFolder(many), d + "/Pack");
    EXPECT_EQ(provider->torrentMainFile(many), std::nullopt);
    EXPECT_EQ(provider->torrentFolder(one), d);
    EXPECT_EQ(provider->torrentMainFile(one), d + "/movie.mkv");
    EXPECT_EQ(provider->torrentFolder(none), d);
    EXPECT_EQ(provider->torrentMainFile(none), std::nullopt);
    // An empty output folder is the service's download folder.
    service.downloadDir = temp.filePath("service");
    auto inService = one;
    inService.outputDir.clear();
    EXPECT_EQ(provider->torrentMainFile(inService), temp.filePath("service") + "/movie.mkv");
    // Names and paths that would leave the folder are never handed out.
    auto escaping = many;
    escaping.name = "../elsewhere";
    EXPECT_EQ(provider->torrentFolder(escaping), d);
    auto absolute = one;
    absolute.files[0].path = "/etc/passwd";
    EXPECT_EQ(provider->torrentMainFile(absolute), std::nullopt);
    service.downloadDir.clear();
}

TEST_F(TorrentsCore, RemovingWithDataDeletesTheTorrentsFilesAndResumeFile) {
    const QString d = downloads();
    struct Case {
        const char *what;
        TorrentInfo torrent;
        QStringList files;   // created under D
        QStringList deleted; // relative to D
    };
    auto in = [&](TorrentInfo t) { t.outputDir = d; return t; };
    const std::vector<Case> cases = {
        {"two files", in(torrentWith(kHashA, "N", {{"N/a.bin", 1, true}, {"N/sub/b.bin", 1, true}})),
         {"N/a.bin", "N/sub/b.bin", "." + kHashA + ".resume"}, {"N", "." + kHashA + ".resume"}},
        {"one file", in(torrentWith(kHashB, "single", {{"single.iso", 1, true}})),
         {"single.iso", "." + kHashB + ".resume"}, {"single.iso", "." + kHashB + ".resume"}},
        {"still fetching", in(torrentWith(kHashA, "N", {})), {"N/a.bin", "." + kHashA + ".resume"}, {"." + kHashA + ".resume"}},
        // Never started, so no resume file: the folder and the file of its names are the user's.
        {"never started", in(torrentWith(kHashA, "N", {{"N/a.bin", 1, true}, {"N/b.bin", 1, true}})),
         {"N/a.bin", "N/mine.doc"}, {}},
        {"one file never started", in(torrentWith(kHashB, "single", {{"single.iso", 1, true}})), {"single.iso"}, {}},
    };
    for (const auto &c : cases) {
        for (const auto &f : c.files) writeFile(d + "/" + f);
        writeFile(d + "/keep.txt");
        listTorrent(c.torrent);
        runSync(provider->removeTorrent(c.torrent.id, true));
        EXPECT_TRUE(provider->torrents.isEmpty()) << c.what;
        EXPECT_EQ(storedTorrents().size(), 0u) << c.what;
        EXPECT_EQ(service.calls.last(), "remove " + c.torrent.id) << c.what;
        for (const auto &f : c.deleted) EXPECT_FALSE(QFileInfo::exists(d + "/" + f)) << c.what << " " << f.toStdString();
        for (const auto &f : c.files)
            if (!c.deleted.contains(f) && !c.deleted.contains(f.section('/', 0, 0)) && c.torrent.files.size() != 0)
                EXPECT_TRUE(QFileInfo::exists(d + "/" + f)) << c.what << " " << f.toStdString();
        EXPECT_TRUE(QFile::exists(d + "/keep.txt")) << c.what;
        QDir(d).removeRecursively();
        QDir().mkpath(d);
    }
    // Without deleteFiles the data stays.
    writeFile(d + "/kept.iso");
    writeFile(d + "/." + kHashA + ".resume");
    listTorrent(in(torrentWith(kHashA, "kept", {{"kept.iso", 1, true}})));
    runSync(provider->removeTorrent(kHashA));
    EXPECT_TRUE(provider->torrents.isEmpty());
    EXPECT_TRUE(QFile::exists(d + "/kept.iso"));
    EXPECT_TRUE(QFile::exists(d + "/." + kHashA + ".resume"));
}

// The torrent's folder holds what the user put there too (a cover, notes, a subtitle file beside
// the episodes): removing the torrent with its data deletes its own files only, and the folders
// it made only once they are empty.
TEST_F(TorrentsCore, RemovingWithDataLeavesTheUsersFilesInTheTorrentsFolder) {
    const QString d = downloads();
    struct Case {
        const char *what;
        QStringList mine;      // the user's, under D
        QStringList goneDirs;  // the torrent's folders that end up gone
        QStringList keptDirs;  // those that stay, with the user's files in them
    };
    const std::vector<Case> cases = {
        {"nothing of the user's", {}, {"Show", "Show/Season 1"}, {}},
        {"a file beside the episodes", {"Show/Season 1/episode 1.srt"}, {}, {"Show", "Show/Season 1"}},
        {"a file at the top", {"Show/cover.jpg"}, {"Show/Season 1"}, {"Show"}},
        {"a folder of the user's", {"Show/extras/making of.mkv"}, {"Show/Season 1"}, {"Show", "Show/extras"}},
        {"a hidden file", {"Show/.directory"}, {"Show/Season 1"}, {"Show"}},
        // Listed without the torrent's name: still the files inside its folder.
        {"paths without the name", {"Show/cover.jpg", "Season 1/episode 1.mkv", "notes.txt"}, {"Show/Season 1"}, {"Show", "Season 1"}},
    };
    const QStringList own = {"Show/Season 1/episode 1.mkv", "Show/Season 1/episode 2.mkv", "Show/notes.txt"};
    for (const auto &c : cases) {
        for (const auto &f : own) writeFile(d + "/" + f, "the torrent's");
        for (const auto &f : c.mine) writeFile(d + "/" + f, "the user's");
        writeFile(d + "/." + kHashA + ".resume");
        QList<TorrentFile> listed = {{own[0], 13, true}, {own[1], 13, false}, {own[2], 13, true}};
        if (QString(c.what) == "paths without the name")
            for (TorrentFile &f : listed) f.path = f.path.section('/', 1);
        TorrentInfo t = torrentWith(kHashA, "Show", listed);
        t.outputDir = d;
        listTorrent(t);
        runSync(provider->removeTorrent(kHashA, true));
        for (const auto &f : own) EXPECT_FALSE(QFileInfo::exists(d + "/" + f)) << c.what << ": left " << f.toStdString();
        for (const auto &f : c.mine) EXPECT_TRUE(QFile::exists(d + "/" + f)) << c.what << ": deleted " << f.toStdString();
        for (const auto &f : c.goneDirs) EXPECT_FALSE(QFileInfo::exists(d + "/" + f)) << c.what << ": left " << f.toStdString();
        for (const auto &f : c.keptDirs) EXPECT_TRUE(QFileInfo(d + "/" + f).isDir()) << c.what << ": deleted " << f.toStdString();
        EXPECT_FALSE(QFileInfo::exists(d + "/." + kHashA + ".resume")) << c.what;
        QDir(d).removeRecursively();
        QDir().mkpath(d);
    }
}

TEST_F(TorrentsCore, RemovingWithDataNeverDeletesOutsideTheFolder) {
    const QString d = downloads();
    const QString outside = temp.filePath("outside");
    struct Case {
        const char *what;
        QString name;        // of a two-file torrent, or
        QString singlePath;  // the path of a one-file torrent
    };
    const std::vector<Case> cases = {
        {"empty name", "", {}},
        {"dot-dot name", "..", {}},
        {"dot name", ".", {}},
        {"absolute name", outside, {}},
        {"climbing name", "../outside", {}},
        {"climbing inside a name", "a/../../outside", {}},
        {"name /etc", "/etc", {}},
        {"climbing path", {}, "../outside/secret.txt"},
        {"absolute path", {}, outside + "/secret.txt"},
        {"empty path", {}, ""},
    };
    for (const auto &c : cases) {
        writeFile(outside + "/secret.txt");
        writeFile(d + "/mine.txt");
        writeFile(d + "/." + kHashA + ".resume"); // it ran there
        TorrentInfo t = c.singlePath.isNull() ? torrentWith(kHashA, c.name, {{"x/a", 1, true}, {"x/b", 1, true}})
                                              : torrentWith(kHashA, "n", {{c.singlePath, 1, true}});
        t.outputDir = d;
        listTorrent(t);
        runSync(provider->removeTorrent(kHashA, true));
        EXPECT_TRUE(QFile::exists(outside + "/secret.txt")) << c.what;
        EXPECT_TRUE(QFile::exists(d + "/mine.txt")) << c.what; // never the folder itself
        EXPECT_TRUE(QFileInfo(d).isDir()) << c.what;
    }

    // A link inside the folder that leads outside: the link goes, what it leads to stays.
    writeFile(outside + "/secret.txt");
    ASSERT_TRUE(QFile::link(outside, d + "/Linked"));
    writeFile(d + "/." + kHashA + ".resume");
    TorrentInfo linked = torrentWith(kHashA, "Linked", {{"Linked/secret.txt", 1, true}, {"Linked/b", 1, true}});
    linked.outputDir = d;
    listTorrent(linked);
    runSync(provider->removeTorrent(kHashA, true));
    EXPECT_FALSE(QFileInfo(d + "/Linked").isSymLink());
    EXPECT_TRUE(QFile::exists(outside + "/secret.txt"));
    // A one-file torrent whose file sits behind a linked folder is not reached through the link.
    ASSERT_TRUE(QFile::link(outside, d + "/via"));
    writeFile(d + "/." + kHashA + ".resume");
    TorrentInfo behind = torrentWith(kHashA, "behind", {{"via/secret.txt", 1, true}});
    behind.outputDir = d;
    listTorrent(behind);
    runSync(provider->removeTorrent(kHashA, true));
    EXPECT_TRUE(QFile::exists(outside + "/secret.txt"));

    // The resume file name is only ever built from a 40-hex id.
    writeFile(temp.filePath(".resume"));
    writeFile(d + "/..resume");
    TorrentInfo badId = torrentWith("/../../", "bad", {});
    badId.outputDir = d;
    listTorrent(badId);
    runSync(provider->removeTorrent("/../../", true));
    EXPECT_TRUE(QFile::exists(temp.filePath(".resume")));
    EXPECT_TRUE(QFile::exists(d + "/..resume"));
}
