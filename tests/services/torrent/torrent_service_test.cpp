#include "services/torrent/torrent_service.h"

#include "l10n/strings.h"
#include "services/torrent/bencode.h"
#include "services/torrent/torrent_session.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "support/file_size_limit.h"
#include "support/event_loop.h"
#include "support/test_http_server.h"
#include "support/small_disk.h"
#include "services/torrent/piece_fixtures.h"
#include "services/torrent/scripted_peer.h"

#include <gtest/gtest.h>

using namespace zorbel;
using namespace zorbel::test;

namespace {

const QString kHex = QStringLiteral("c12fe1c06bba254a9dc9f519b335aa7c1367a88a");
// The same 20 bytes in base32 (RFC 4648).
const QString kBase32 = QStringLiteral("YEX6DQDLXISUVHOJ6UM3GNNKPQJWPKEK");

// Writes a .torrent file of that info dictionary at `path` and reads its metainfo back.
TorrentMeta writeTorrent(const QString &path, BValue infoDict, const QString &tracker = {}) {
    BValue root;
    root.set("info", std::move(infoDict));
    if (!tracker.isEmpty()) root.set("announce", BValue(tracker.toUtf8()));
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(Bencode::encode(root));
    f.close();
    return TorrentMeta::readFile(path);
}

} // namespace

TEST(TorrentService, Base32TurnsIntoHex) {
    EXPECT_EQ(TorrentService::base32ToHex(kBase32), kHex);
    EXPECT_EQ(TorrentService::base32ToHex(kBase32.toLower()), kHex);
    EXPECT_EQ(TorrentService::base32ToHex(QStringLiteral("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA")), QString(40, u'0'));
    EXPECT_EQ(TorrentService::base32ToHex(kBase32.left(31)), QString());
    EXPECT_EQ(TorrentService::base32ToHex(QStringLiteral("1") + kBase32.mid(1)), QString()) << "1 is outside the alphabet";
}

TEST(TorrentService, ParseMagnetLinkTable) {
    struct Case {
        QString link;
        QString id;
        QString name;
        QStringList trackers;
    };
    const Case cases[] = {
        {QStringLiteral("magnet:?xt=urn:btih:") + kHex.toUpper() + QStringLiteral("&dn=Ubuntu+24.04%20Desktop&tr=udp%3A%2F%2Ftracker.example%3A80&tr=http://t2.example/announce"),
         kHex, QStringLiteral("Ubuntu 24.04 Desktop"),
         {QStringLiteral("udp://tracker.example:80"), QStringLiteral("http://t2.example/announce")}},
        {QStringLiteral("magnet:?xt=urn:btih:") + kBase32, kHex, QStringLiteral("Magnet Torrent"), {}},
        {QStringLiteral("magnet:?dn=&xt=urn:btih:") + kHex, kHex, QStringLiteral("Magnet Torrent"), {}},
        {QStringLiteral("magnet:?xt=urn:sha1:XYZ&xt=urn:btih:") + kHex + QStringLiteral("&dn=%D9%85%D9%84%D9%81"), kHex,
         QStringLiteral("ملف"), {}},
        {QStringLiteral("MAGNET:?xt=URN:BTIH:") + kHex, kHex, QStringLiteral("Magnet Torrent"), {}},
    };
    for (const Case &c : cases) {
        const TorrentInfo t = runSync(TorrentService::instance().parseMagnetLink(c.link, QStringLiteral("/out")));
        EXPECT_EQ(t.id, c.id) << c.link.toStdString();
        EXPECT_EQ(t.name, c.name) << c.link.toStdString();
        EXPECT_EQ(t.trackers, c.trackers) << c.link.toStdString();
        EXPECT_EQ(t.status, TorrentStatus::queued);
        EXPECT_TRUE(t.files.isEmpty());
        EXPECT_EQ(t.totalSize, 0);
        EXPECT_EQ(t.magnetUri, c.link);
        EXPECT_EQ(t.outputDir, QStringLiteral("/out"));
    }
}

TEST(TorrentService, ParseMagnetLinkErrors) {
    struct Case {
        QString link;
        QString message; // empty: the URI parser's error
        bool torrentError;
    };
    const Case cases[] = {
        {QStringLiteral("https://example.com/?xt=urn:btih:") + kHex, QStringLiteral("Not a magnet link"), true},
        {QStringLiteral("magnet:?dn=x"), QStringLiteral("Invalid magnet link: missing info hash"), true},
        {QStringLiteral("magnet:?xt=urn:btih:1234"), QStringLiteral("Invalid magnet link: missing info hash"), true},
        {QStringLiteral("magnet:?xt=urn:btih:") + kHex.left(39) + QStringLiteral("g"),
         QStringLiteral("Invalid magnet link: missing info hash"), true},
        {QStringLiteral("magnet:?xt=urn:ed2k:") + kHex, QStringLiteral("Invalid magnet link: missing info hash"), true},
        {QStringLiteral("http://[::1"), QString(), false},
    };
    for (const Case &c : cases) {
        try {
            runSync(TorrentService::instance().parseMagnetLink(c.link, QString()));
            ADD_FAILURE() << "no failure for " << c.link.toStdString();
        } catch (const TorrentError &e) {
            EXPECT_TRUE(c.torrentError) << c.link.toStdString();
            EXPECT_EQ(e.message(), c.message);
        } catch (const UriFormatError &e) {
            EXPECT_FALSE(c.torrentError) << c.link.toStdString();
            EXPECT_FALSE(e.message().isEmpty());
        }
    }
}

TEST(TorrentService, ParseTorrentFile) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("album.torrent"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("d8:announce14:http://t/a/ann4:infod5:filesld6:lengthi100e4:pathl3:cd17:01.flaceed6:lengthi50e4:pathl7:02.flaceee"
               "4:name5:album12:piece lengthi16384e6:pieces20:aaaaaaaaaaaaaaaaaaaaee");
    file.close();

    const TorrentInfo t = runSync(TorrentService::instance().parseTorrentFile(path, QStringLiteral("/out")));
    EXPECT_EQ(t.id.size(), 40);
    EXPECT_EQ(t.name, QStringLiteral("album"));
    EXPECT_EQ(t.totalSize, 150);
    ASSERT_EQ(t.files.size(), 2);
    EXPECT_EQ(t.files[0].path, QStringLiteral("album/cd1/01.flac"));
    EXPECT_EQ(t.files[0].size, 100);
    EXPECT_TRUE(t.files[0].selected);
    EXPECT_EQ(t.files[1].path, QStringLiteral("album/02.flac"));
    EXPECT_EQ(t.trackers, QStringList{QStringLiteral("http://t/a/ann")});
    EXPECT_EQ(t.torrentFilePath, path);
    EXPECT_EQ(t.outputDir, QStringLiteral("/out"));
    EXPECT_EQ(t.status, TorrentStatus::queued);

    // Read and parse failures reach the caller with their texts.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("d4:infod4:name1:xee");
    file.close();
    try {
        runSync(TorrentService::instance().parseTorrentFile(path, QString()));
        ADD_FAILURE() << "no failure";
    } catch (const FormatError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("torrent: no files"));
    }
    EXPECT_THROW(runSync(TorrentService::instance().parseTorrentFile(dir.filePath(QStringLiteral("gone.torrent")), QString())),
                 FilesystemError);
}

TEST(TorrentService, SpeedAndEtaTexts) {
    const std::pair<qint64, const char *> speeds[] = {
        {0, ""}, {1, "1 B/s"}, {1023, "1023 B/s"}, {1024, "1 KB/s"}, {1536, "2 KB/s"}, {1535, "1 KB/s"},
        {1048575, "1024 KB/s"}, {1048576, "1.0 MB/s"}, {1572864, "1.5 MB/s"}, {1101005, "1.1 MB/s"}, {1153434, "1.1 MB/s"},
    };
    // The service hands the entry numbers; the entry makes their texts.
    TorrentInfo info;
    for (const auto &[n, text] : speeds) {
        info.setSpeed(n);
        EXPECT_EQ(info.speedBytes, n);
        EXPECT_EQ(info.speed, QString::fromUtf8(text)) << n;
    }
    const std::pair<qint64, const char *> etas[] = {
        {-1, ""}, {0, ""}, {1, "1s"}, {60, "60s"}, {61, "1m 1s"}, {3600, "60m 0s"}, {3601, "1h 0m"}, {7322, "2h 2m"},
    };
    for (const auto &[s, text] : etas) {
        info.setEta(s);
        EXPECT_EQ(info.etaSeconds, s);
        EXPECT_EQ(info.eta, QString::fromUtf8(text)) << s;
    }
}

namespace {

// A two-file torrent "t" (files "a" and "b") with its .torrent file, its bytes, and a service.
struct Started {
    QTemporaryDir dir;
    QByteArray content = streamBytes(3 * 32768 + 5000);
    QString torrentPath;
    TorrentMeta meta;
    TorrentService service;
    std::shared_ptr<TorrentInfo> info;
    QList<TorrentStatus> seen;

    explicit Started(const QString &tracker = {}) {
        BValue::List files;
        for (const auto &[name, length] : {std::pair<const char *, qint64>{"a", 40000}, {"b", content.size() - 40000}}) {
            BValue entry;
            entry.set("length", length);
            entry.set("path", BValue(BValue::List{BValue(name)}));
            files.push_back(std::move(entry));
        }
        QByteArray pieces;
        for (qint64 at = 0; at < content.size(); at += 32768)
            pieces += QCryptographicHash::hash(content.mid(at, 32768), QCryptographicHash::Sha1);
        BValue infoDict;
        infoDict.set("name", "t");
        infoDict.set("piece length", 32768);
        infoDict.set("pieces", pieces);
        infoDict.set("files", BValue(std::move(files)));
        torrentPath = dir.filePath("t.torrent");
        meta = writeTorrent(torrentPath, std::move(infoDict), tracker);
        info = std::make_shared<TorrentInfo>(runSync(service.parseTorrentFile(torrentPath, dir.filePath("out"))));
    }
    ~Started() {
        service.dispose();
        spin(std::chrono::milliseconds(20));
    }
    void start() {
        service.startTorrent(info, [this](TorrentInfo &t) { seen.append(t.status); });
    }
    // Once the started torrent has its session, a scripted seed that answers every request; true
    // once the torrent is in `status`.
    bool servedUntil(ScriptedPeer &peer, TorrentStatus status) {
        if (!waitUntil([&] { return service.session(info->id) != nullptr; })) return false;
        peer.autoAnswer = true;
        service.session(info->id)->addPeers({peer.address()});
        if (!waitUntil([&] { return peer.gotHandshake(); })) return false;
        peer.greet();
        peer.unchoke();
        return waitUntil([&] { return info->status == status; });
    }
    // The data and a resume file that marks every piece, in `folder`.
    void completeIn(const QString &folder) {
        QDir().mkpath(folder + "/t");
        QFile a(folder + "/t/a"), b(folder + "/t/b");
        a.open(QIODevice::WriteOnly);
        a.write(content.left(40000));
        b.open(QIODevice::WriteOnly);
        b.write(content.mid(40000));
        QFile resume(folder + "/." + meta.infoHash.hex() + ".resume");
        resume.open(QIODevice::WriteOnly);
        resume.write(QByteArray("\xf0", 1));
    }
};

} // namespace

TEST(TorrentService, AFinishedTorrentIsReportedCompletedAndStartsAfreshEachTime) {
    Started s;
    // Every file unselected and no output folder: every file, in the service's folder.
    for (auto &file : s.info->files) file.selected = false;
    s.info->outputDir.clear();
    s.service.downloadDir = s.dir.filePath("downloads");
    s.completeIn(s.service.downloadDir);
    for (int round = 0; round < 2; ++round) {
        s.seen.clear();
        s.start();
        ASSERT_TRUE(waitUntil([&] { return s.info->status == TorrentStatus::completed; })) << round;
        EXPECT_EQ(s.seen, (QList<TorrentStatus>{TorrentStatus::downloading, TorrentStatus::completed}));
        EXPECT_EQ(s.info->progress, 100);
        EXPECT_TRUE(s.info->speed.isEmpty());
        EXPECT_EQ(s.service.session(s.info->id), nullptr) << "a finished session is not kept";
    }
}

TEST(TorrentService, StartFailuresBecomeTheTorrentsError) {
    Started s;
    // The output folder is a file: the session cannot start. Retry after the cause is gone
    // starts afresh.
    QFile blocker(s.dir.filePath("out"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    s.start();
    ASSERT_TRUE(waitUntil([&] { return s.info->status == TorrentStatus::error; }));
    ASSERT_TRUE(s.info->errorMessage);
    EXPECT_EQ(*s.info->errorMessage, fillFirst(S::torrentCannotWriteFmt(), QStringLiteral("{folder}"), s.dir.filePath("out")));
    EXPECT_EQ(s.service.session(s.info->id), nullptr);
    ASSERT_TRUE(QFile::remove(s.dir.filePath("out")));
    s.start();
    ASSERT_TRUE(waitUntil([&] { return s.service.session(s.info->id) != nullptr; }));
    EXPECT_EQ(s.info->status, TorrentStatus::downloading);
    EXPECT_FALSE(s.info->errorMessage);
    s.service.removeTorrent(s.info->id);
    // Made by the writer thread, a moment after the start.
    EXPECT_TRUE(waitUntil([&] { return QFileInfo::exists(s.dir.filePath("out/t/a")); }));

    // The .torrent file is read again at every start: gone, the metadata is missing.
    ASSERT_TRUE(QFile::remove(s.torrentPath));
    s.start();
    ASSERT_TRUE(waitUntil([&] { return s.info->status == TorrentStatus::error; }));
    EXPECT_EQ(s.info->errorMessage, S::torrentMetadataFailed());
}

TEST(TorrentService, RunningTorrentsResumePauseAndReportThroughTheEntry) {
    Started s;
    s.start();
    ASSERT_TRUE(waitUntil([&] { return s.service.session(s.info->id) != nullptr && s.seen.size() == 1; }));
    auto session = s.service.session(s.info->id);

    // Starting again only resumes: one report, downloading.
    s.seen.clear();
    s.start();
    ASSERT_TRUE(waitUntil([&] { return !s.seen.isEmpty(); }));
    spin(std::chrono::milliseconds(20));
    EXPECT_EQ(s.seen, QList<TorrentStatus>{TorrentStatus::downloading});
    EXPECT_EQ(s.service.session(s.info->id), session);

    // A peer: the session's counts reach the entry; paused, the entry stays paused.
    ScriptedPeer peer(s.meta, s.content);
    session->addPeers({peer.address()});
    ASSERT_TRUE(waitUntil([&] { return peer.gotHandshake(); }));
    peer.greet();
    // What an earlier report showed: paused, neither its speed nor its time left stays.
    s.info->setSpeed(512 * 1024);
    s.info->setEta(120);
    s.service.pauseTorrent(s.info->id);
    EXPECT_EQ(s.info->status, TorrentStatus::paused);
    EXPECT_EQ(s.info->speedBytes, 0);
    EXPECT_EQ(s.info->eta, QString());
    EXPECT_TRUE(session->paused());
    ASSERT_TRUE(waitUntil([&] { return s.info->peers == 1; }, std::chrono::seconds(5)));
    EXPECT_EQ(s.info->seeds, 1);
    EXPECT_EQ(s.info->utpPeers, 0);
    EXPECT_EQ(s.info->status, TorrentStatus::paused);

    // Resumed, it downloads to the end and is reported completed.
    peer.autoAnswer = true;
    s.service.resumeTorrent(s.info->id);
    EXPECT_EQ(s.info->status, TorrentStatus::downloading);
    peer.unchoke();
    ASSERT_TRUE(waitUntil([&] { return s.info->status == TorrentStatus::completed; }));
    EXPECT_EQ(readFile(s.dir.filePath("out/t/a")) + readFile(s.dir.filePath("out/t/b")), s.content);
    EXPECT_EQ(s.info->peers, 0);
}

TEST(TorrentService, AFailedPieceWriteIsTheTorrentsError) {
    // The torrent's folder is on a small disk of the test's own, which fills once the torrent has
    // started: its next piece cannot be written.
    test::SmallDisk disk(4 << 20);
    ZORBEL_NEEDS_SMALL_DISK(disk);
    Started s;
    s.info->outputDir = disk.filePath("out");
    QDir().mkpath(disk.filePath("out"));
    s.start();
    ASSERT_TRUE(waitUntil([&] { return s.service.session(s.info->id) != nullptr; }));
    ASSERT_GT(disk.fill(), 0);
    ScriptedPeer peer(s.meta, s.content);
    ASSERT_TRUE(s.servedUntil(peer, TorrentStatus::error));
    ASSERT_TRUE(s.info->errorMessage);
    // The row says so in the user's language, with the folder.
    EXPECT_EQ(*s.info->errorMessage, fillFirst(S::torrentDiskFullFmt(), QStringLiteral("{folder}"), disk.filePath("out")))
        << s.info->errorMessage->toStdString();
    EXPECT_EQ(s.service.session(s.info->id), nullptr) << "Retry starts afresh";
}

// A piece that cannot be written for another reason than a full disk (here the file size limit) is
// said in the user's language with the folder, whatever its name, never in the system's English.
TEST(TorrentService, AFileThatCannotBeWrittenIsSaidInTheUsersLanguage) {
    struct Case {
        AppLang lang;
        QString folder;
    };
    const Case cases[] = {
        {AppLang::en, QStringLiteral("out")},
        {AppLang::fr, QStringLiteral("téléchargements")},
        {AppLang::ar, QStringLiteral("تنزيلات") + QString(200, u'x')},
    };
    const AppLang before = S::_lang;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.folder.toStdString());
        S::setLanguage(c.lang);
        Started s;
        const QString out = s.dir.filePath(c.folder);
        s.info->outputDir = out;
        ASSERT_TRUE(QDir().mkpath(out));
        FileSizeLimit limit(0);
        ASSERT_TRUE(limit.set());
        s.start();
        ScriptedPeer peer(s.meta, s.content);
        ASSERT_TRUE(s.servedUntil(peer, TorrentStatus::error));
        ASSERT_TRUE(s.info->errorMessage);
        EXPECT_EQ(*s.info->errorMessage, fillFirst(S::torrentCannotWriteFmt(), QStringLiteral("{folder}"), out))
            << s.info->errorMessage->toStdString();
        EXPECT_FALSE(s.info->errorMessage->contains(QStringLiteral("torrent: cannot")));
    }
    S::setLanguage(before);
}

// A tracker that refuses the torrent is named as such on the row, with its reason when it gives one;
// one that merely gives no peer still says that no peer was found.
TEST(TorrentService, ATrackerThatRefusesTheTorrentSaysSo) {
    TestHttpServer tracker;
    struct Case {
        QByteArray body;
        QString text;
    };
    const Case cases[] = {
        {"d14:failure reason22:torrent not registerede",
         fillFirst(S::torrentTrackerRefusedFmt(), QStringLiteral("{reason}"), QStringLiteral("torrent not registered"))},
        {"d14:failure reasoni0ee", S::torrentTrackerRefused()},
        {"d5:peers0:e", S::torrentNoPeers()},
    };
    for (const Case &c : cases) {
        tracker.route("/announce", [&c](const Request &) { return Response::text(200, c.body); });
        Started s(tracker.url("/announce"));
        s.start();
        ASSERT_TRUE(waitUntil([&] { return s.info->status == TorrentStatus::error; })) << c.body.toStdString();
        EXPECT_EQ(s.info->errorMessage, c.text);
    }
}

// A paused torrent stays paused on its row while its session goes on reporting a problem of the way
// (here that no peer can be found); resumed, the row says the problem again.
TEST(TorrentService, APausedTorrentStaysPausedWhileItsSessionReportsAProblem) {
    TestHttpServer tracker;
    tracker.route("/announce", [](const Request &) { return Response::text(200, "d5:peers0:e"); });
    Started s(tracker.url("/announce"));
    s.start();
    ASSERT_TRUE(waitUntil([&] { return s.info->status == TorrentStatus::error; }));
    s.service.pauseTorrent(s.info->id);
    EXPECT_EQ(s.info->status, TorrentStatus::paused);
    // Two more reports of the session (its ticks) while paused.
    const qsizetype reports = s.seen.size();
    ASSERT_TRUE(waitUntil([&] { return s.seen.size() >= reports + 2; }, std::chrono::seconds(10)));
    EXPECT_EQ(s.info->status, TorrentStatus::paused);
    EXPECT_FALSE(s.seen.mid(reports).contains(TorrentStatus::error));
    s.service.resumeTorrent(s.info->id);
    ASSERT_TRUE(waitUntil([&] { return s.info->status == TorrentStatus::error; }, std::chrono::seconds(10)));
    EXPECT_EQ(s.info->errorMessage, S::torrentNoPeers());
}

// A magnet link with no peers can be paused (its fetch ends, and a start fetches again) or removed
// while it looks for peers with its metadata.
TEST(TorrentService, AFetchingMagnetCanBePausedOrRemovedWhileItLooksForPeers) {
    TorrentService service;
    auto info = std::make_shared<TorrentInfo>(
        runSync(service.parseMagnetLink(QStringLiteral("magnet:?xt=urn:btih:") + kHex, QStringLiteral("/nowhere"))));
    QList<TorrentStatus> seen;
    const auto record = [&seen](TorrentInfo &t) { seen.append(t.status); };
    service.startTorrent(info, record);
    EXPECT_EQ(seen, QList<TorrentStatus>{TorrentStatus::fetching});
    EXPECT_TRUE(service.isFetching(info->id));
    // Starting again while it fetches changes nothing.
    service.startTorrent(info, record);
    EXPECT_EQ(seen.size(), 1);
    // Paused: the fetch ends and the entry says so.
    service.pauseTorrent(info->id);
    EXPECT_EQ(info->status, TorrentStatus::paused);
    EXPECT_EQ(seen, (QList<TorrentStatus>{TorrentStatus::fetching, TorrentStatus::paused}));
    EXPECT_FALSE(service.isFetching(info->id));
    // Started again: it fetches again.
    service.startTorrent(info, record);
    EXPECT_EQ(seen.size(), 3);
    EXPECT_EQ(info->status, TorrentStatus::fetching);
    EXPECT_TRUE(service.isFetching(info->id));
    // Removed: the fetch ends, and nothing more is reported.
    service.removeTorrent(info->id);
    EXPECT_FALSE(service.isFetching(info->id));
    spin(std::chrono::milliseconds(50));
    EXPECT_EQ(seen.size(), 3);
    EXPECT_EQ(info->status, TorrentStatus::fetching);
    EXPECT_EQ(service.session(info->id), nullptr);
}

namespace {

// A torrent of one file or of a folder, written as a .torrent file, and a scripted seed for it.
struct Placed {
    QTemporaryDir dir;
    QByteArray content;
    TorrentMeta meta;
    QString torrentPath;
    TorrentService service;
    std::shared_ptr<TorrentInfo> info;

    Placed(const QByteArray &name, bool folder, qint64 size) : content(streamBytes(size)) {
        QByteArray pieces;
        for (qint64 at = 0; at < content.size(); at += 65536)
            pieces += QCryptographicHash::hash(content.mid(at, 65536), QCryptographicHash::Sha1);
        BValue infoDict;
        infoDict.set("name", name);
        infoDict.set("piece length", 65536);
        infoDict.set("pieces", pieces);
        if (folder) {
            BValue entry;
            entry.set("length", size);
            entry.set("path", BValue(BValue::List{BValue("01.flac")}));
            infoDict.set("files", BValue(BValue::List{entry}));
        } else {
            infoDict.set("length", size);
        }
        torrentPath = dir.filePath("t.torrent");
        meta = writeTorrent(torrentPath, std::move(infoDict));
        QDir().mkpath(out());
        info = std::make_shared<TorrentInfo>(runSync(service.parseTorrentFile(torrentPath, out())));
    }
    ~Placed() {
        service.dispose();
        spin(std::chrono::milliseconds(20));
    }
    QString out() const { return dir.filePath("out"); }
    // Starts the torrent and lets a scripted seed answer every request; true once completed.
    bool runToEnd() {
        service.startTorrent(info, [](TorrentInfo &) {});
        if (!waitUntil([&] { return service.session(info->id) != nullptr; })) return false;
        ScriptedPeer peer(meta, content);
        peer.autoAnswer = true;
        service.session(info->id)->addPeers({peer.address()});
        if (!waitUntil([&] { return peer.gotHandshake(); })) return false;
        peer.greet();
        peer.unchoke();
        return waitUntil([&] { return info->status == TorrentStatus::completed; });
    }
};

QByteArray writeFile(const QString &path, qint64 size) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    const QByteArray bytes = QByteArray(size, 'u');
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(bytes);
    return bytes;
}

} // namespace

TEST(TorrentService, ATorrentNeverWritesIntoWhatTheUserHas) {
    struct Case {
        const char *name;
        bool folder;
        QStringList taken;   // what the user has in the folder before the start
        QString place;       // where the torrent goes
    };
    const Case cases[] = {
        {"victim.txt", false, {"victim.txt"}, "victim (1).txt"},
        {"victim.txt", false, {"victim.txt", "victim (1).txt"}, "victim (2).txt"},
        // A folder of that name is taken too, whatever it holds.
        {"victim.txt", false, {"victim.txt/keep"}, "victim (1).txt"},
        {"album", true, {"album/01.flac"}, "album (1)"},
        {"album", true, {"album"}, "album (1)"},
        {"album.v2", true, {"album.v2/x"}, "album.v2 (1)"},
        {"victim.txt", false, {}, "victim.txt"},
    };
    for (const Case &c : cases) {
        Placed p(c.name, c.folder, 1024 * 1024);
        QHash<QString, QByteArray> mine;
        for (const QString &path : c.taken) {
            if (path == QLatin1String(c.name) && c.folder) QDir().mkpath(p.out() + "/" + path);
            else mine.insert(path, writeFile(p.out() + "/" + path, 2'000'000));
        }
        ASSERT_TRUE(p.runToEnd()) << c.name << " " << toString(p.info->status).toStdString();
        const QString payload = c.folder ? c.place + "/01.flac" : c.place;
        EXPECT_EQ(readFile(p.out() + "/" + payload), p.content) << c.name;
        for (auto it = mine.cbegin(); it != mine.cend(); ++it)
            EXPECT_EQ(readFile(p.out() + "/" + it.key()), it.value()) << c.name << ": " << it.key().toStdString();
        // The entry says where the data is: the list shows it and removing it deletes that.
        EXPECT_EQ(p.info->name, c.place);
        ASSERT_EQ(p.info->files.size(), 1);
        EXPECT_EQ(p.info->files[0].path, payload);
    }
}

TEST(TorrentService, AResumedTorrentKeepsItsPlace) {
    Placed p("album", true, 1024 * 1024);
    const QByteArray mine = writeFile(p.out() + "/album/01.flac", 2'000'000);
    // The first run claims its place at once (a crash before its first piece keeps it), gets a
    // quarter of the pieces, then stops.
    p.service.startTorrent(p.info, [](TorrentInfo &) {});
    ASSERT_TRUE(waitUntil([&] { return p.service.session(p.info->id) != nullptr; }));
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(p.out() + "/." + p.meta.infoHash.hex() + ".resume"); }));
    {
        ScriptedPeer peer(p.meta, p.content);
        p.service.session(p.info->id)->addPeers({peer.address()});
        ASSERT_TRUE(waitUntil([&] { return peer.gotHandshake(); }));
        peer.greet();
        peer.unchoke();
        ASSERT_TRUE(waitUntil([&] { return peer.requests().size() >= 16; }));
        for (const BlockRequest &r : peer.requests())
            if (r.piece < 4) peer.answer(r);
        ASSERT_TRUE(waitUntil([&] { return p.service.session(p.info->id)->downloadedBytes() >= 4 * 65536; }));
        p.service.removeTorrent(p.info->id);
        spin(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(p.info->name, QStringLiteral("album (1)"));
    // Started again (the entry as the torrent list keeps it): the same place, its pieces taken over.
    auto again = std::make_shared<TorrentInfo>(TorrentInfo::fromJson(p.info->toJson()));
    p.info = again;
    ASSERT_TRUE(p.runToEnd());
    EXPECT_EQ(p.info->name, QStringLiteral("album (1)"));
    EXPECT_EQ(readFile(p.out() + "/album (1)/01.flac"), p.content);
    EXPECT_EQ(readFile(p.out() + "/album/01.flac"), mine);
    EXPECT_FALSE(QFileInfo::exists(p.out() + "/album (2)"));
}
