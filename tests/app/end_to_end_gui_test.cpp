// The built program end to end on a real X display (an Xvfb with a window manager), driven as a
// person would with xdotool: the splash, the first-run guide, the home screen; a file of a local
// server pasted into the URL box, fetched and downloaded; the file on disk with the right SHA-256;
// its menu and its properties; then a quit and a new start that lists the download as completed
// again. The same with a magnet link of a torrent that a local libtorrent seeds through a local
// opentracker: its confirm sheet, Start, the payload on disk, completed after a restart.
// Screenshots of every step go to e2e/ in the build folder for a person to look at (the texts in
// them are not read here: the files, the histories and the rows' colours are checked).

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

#include "services/torrent/swarm_fixtures.h"
#include "support/event_loop.h"
#include "support/test_http_server.h"
#include "support/x_display.h"

using zorbel::test::Request;
using zorbel::test::Response;
using zorbel::test::spin;
using zorbel::test::Swarm;
using zorbel::test::TestHttpServer;
using zorbel::test::waitUntil;
using zorbel::test::XDisplay;
using namespace std::chrono_literals;

namespace {

QString q(const char *text) { return QString::fromUtf8(text); }

// Where the controls are in the window at 860 x 600 (its start size; a small screen makes the
// start smaller, so the test sets it), in window coordinates.
constexpr int kWindowWidth = 860;
constexpr int kWindowHeight = 600;
constexpr int kGotItY = kWindowHeight - 12 - 25; // the guide's button, 12 above the edge, 50 high
constexpr int kUrlBoxX = 300;
constexpr int kUrlBoxY = 79;
// The preview card's download button, under the card's title and name lines.
constexpr int kDownloadX = 430;
constexpr int kDownloadY = 226;
// The bottom bar's Torrents item, and the start button of the torrent confirm sheet (at 60 %).
constexpr int kTorrentsTabX = 645;
constexpr int kTorrentsTabY = 575;
constexpr int kStartX = 430;
constexpr int kStartY = 478;
// The first row's menu button and, in its menu for a finished file, the last entry (Properties).
constexpr int kRowMenuX = 822;
constexpr int kRowMenuY = 189;
constexpr int kPropertiesX = 720;
constexpr int kPropertiesY = 569;

// The success colour of a completed row (its badge and border).
constexpr QRgb kSuccess = 0xFF2DC98A;
// What the top of the window shows, away from the logo and its glow (dark theme): the splash's
// background, the app bar of a pushed page (the guide), the home screen's app bar.
constexpr int kBarX = 300;
constexpr int kBarY = 6;
constexpr QRgb kSplash = 0xFF0A1320;
constexpr QRgb kPageBar = 0xFF091816;
constexpr QRgb kHomeBar = 0xFF0E1C1A;

QByteArray xdotool(const QStringList &args, int limitMs = 10000) {
    QProcess p;
    p.start(q("xdotool"), args);
    if (!p.waitForFinished(limitMs)) {
        p.kill();
        p.waitForFinished(1000);
        return {};
    }
    return p.readAllStandardOutput().trimmed();
}

// A running copy of the program with everything it printed so far.
struct Program {
    std::unique_ptr<QProcess> process = std::make_unique<QProcess>();
    QByteArray output;

    bool printed(const char *text) {
        output += process->readAll();
        return output.contains(text);
    }
};

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp.isValid());
        home = temp.filePath(q("home"));
        ASSERT_TRUE(QDir().mkpath(home));
        const QString runtime = temp.filePath(q("run"));
        ASSERT_TRUE(QDir().mkpath(runtime));
        QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        env = QProcessEnvironment::systemEnvironment();
        env.insert(q("HOME"), home);
        env.insert(q("XDG_RUNTIME_DIR"), runtime);
        env.insert(q("QT_QPA_PLATFORM"), q("xcb"));
        env.insert(q("DBUS_SESSION_BUS_ADDRESS"), q("unix:path=/nonexistent/zorbel-test-bus"));
        // No DHT bootstrap router: peers come from the local tracker only.
        env.insert(q("ZORBEL_DHT_ROUTERS"), QString());
        for (const char *name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_DOWNLOAD_DIR"}) env.remove(q(name));
        shots = QCoreApplication::applicationDirPath() + q("/../e2e");
        QDir().mkpath(shots);
    }
    void TearDown() override {
        if (program && program->process->state() != QProcess::NotRunning) {
            program->process->kill();
            program->process->waitForFinished(10000);
        }
    }

    void start() {
        program = std::make_unique<Program>();
        program->process->setProcessEnvironment(env);
        program->process->setProcessChannelMode(QProcess::MergedChannels);
        program->process->start(q(ZORBEL_BINARY), {});
        ASSERT_TRUE(waitUntil([this] { return program->printed("Settings loaded."); }, 60s)) << program->output.toStdString();
        // xdotool's search gives up with an X error when a window it looks at goes away meanwhile (the
        // splash hands over), so it is asked again until the window is there.
        const bool shown = waitUntil([this] {
            window = xdotool({q("search"), q("--onlyvisible"), q("--name"), q("^Zorbel$")}).split('\n').value(0);
            if (window.isEmpty()) zorbel::test::spin(100ms);
            return !window.isEmpty() || program->process->state() == QProcess::NotRunning;
        }, 60s);
        ASSERT_TRUE(shown && !window.isEmpty()) << "the window shows\n" << program->output.toStdString();
        xdotool({q("windowsize"), q("--sync"), QString::fromLatin1(window), QString::number(kWindowWidth),
                 QString::number(kWindowHeight)});
        xdotool({q("windowactivate"), q("--sync"), QString::fromLatin1(window)});
    }

    void quit() {
        // The tray's quit, as the session's end asks for it: downloads paused, the history written.
        program->process->terminate();
        ASSERT_TRUE(waitUntil([this] { return program->process->state() == QProcess::NotRunning; }, 20s));
        program->printed("");
    }

    void click(int x, int y) {
        xdotool({q("mousemove"), q("--window"), QString::fromLatin1(window), QString::number(x), QString::number(y)});
        xdotool({q("click"), q("1")});
    }

    QImage grab() const { return QGuiApplication::primaryScreen()->grabWindow(window.toULongLong()).toImage(); }
    QImage shot(const QString &name) const {
        const QImage image = grab();
        image.save(shots + u'/' + name + q(".png"));
        return image;
    }
    // Waits until the top of the window shows this colour, then lets a page transition end.
    bool shows(QRgb corner, std::chrono::milliseconds limit = 20s) const {
        const bool seen = waitUntil([&] {
            const QImage image = grab();
            return !image.isNull() && (image.pixel(kBarX, kBarY) | 0xFF000000) == corner;
        }, limit);
        spin(500ms);
        return seen;
    }

    // The pixels of the image in the success colour (a completed row shows its badge and border in it).
    static int successPixels(const QImage &image) {
        int n = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if ((image.pixel(x, y) | 0xFF000000) == kSuccess) ++n;
        return n;
    }

    // The first start: the splash, then the guide over the home screen, closed by its button.
    void startFirstTime() {
        start();
        ASSERT_TRUE(shows(kPageBar)) << "the guide opens by itself";
        click(kWindowWidth / 2, kGotItY);
        ASSERT_TRUE(shows(kHomeBar)) << "its button closes it";
    }

    bool historyHolds(const QString &name, const QByteArray &text, QString *path = nullptr) const {
        const QString found = findFile(home, name);
        if (path) *path = found;
        QFile f(found);
        return !found.isEmpty() && f.open(QIODevice::ReadOnly) && f.readAll().contains(text);
    }

    QString findFile(const QString &root, const QString &name) const {
        QDirIterator it(root, {name}, QDir::Files, QDirIterator::Subdirectories);
        return it.hasNext() ? it.next() : QString();
    }

    QTemporaryDir temp;
    QString home;
    QString shots;
    QProcessEnvironment env;
    std::unique_ptr<Program> program;
    QByteArray window;
};

} // namespace

TEST(EndToEndOnADisplay, ADirectDownloadFromTheUrlBoxSurvivesARestart) {
    if (!XDisplay::have({q("Xvfb"), q("openbox"), q("xdotool"), q("xprop"), q("xdpyinfo")}))
        GTEST_SKIP() << "needs Xvfb, openbox, xdotool, xprop and xdpyinfo (scripts/setup.sh)";
    XDisplay display(XDisplay::With::windowManager);
    ASSERT_TRUE(display.up());
    display.runChild(q("EndToEnd"), q("ADirectDownloadFromTheUrlBoxSurvivesARestart"));
}

TEST_F(EndToEnd, DISABLED_ADirectDownloadFromTheUrlBoxSurvivesARestart) {
    // A file of 3 MiB that takes a moment, so that the row is seen downloading.
    QByteArray bytes(3 * 1024 * 1024, '\0');
    for (int i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 131 + i / 4096) & 0xFF);
    const QByteArray digest = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
    TestHttpServer server;
    server.route(q("/files/zorbel-e2e-sample.zip"), [&bytes](const Request &) {
        Response r;
        r.body = bytes;
        r.honorRanges = true;
        r.bytesPerSecond = 256 * 1024;
        r.header("Content-Type", "application/zip");
        return r;
    });
    const QString url = server.url(q("/files/zorbel-e2e-sample.zip"));

    start();
    // The splash lasts 1.7 s: seen as soon as the window draws (its first frames may be black).
    EXPECT_TRUE(waitUntil([&] { return (grab().pixel(kBarX, kBarY) | 0xFF000000) == kSplash; }, 3s)) << "the splash";
    const QImage splash = shot(q("1-splash"));
    EXPECT_EQ(splash.width(), kWindowWidth);
    EXPECT_EQ(splash.height(), kWindowHeight);

    // Then the home screen, with the guide over it on this first start.
    ASSERT_TRUE(shows(kPageBar)) << "the guide opens by itself";
    shot(q("2-guide"));
    click(kWindowWidth / 2, kGotItY);
    ASSERT_TRUE(shows(kHomeBar)) << "its button closes it";
    shot(q("3-home"));

    click(kUrlBoxX, kUrlBoxY);
    xdotool({q("type"), q("--delay"), q("5"), url});
    xdotool({q("key"), q("Return")});
    ASSERT_TRUE(waitUntil([&] { return !server.requestsFor(q("/files/zorbel-e2e-sample.zip")).isEmpty(); }, 20s))
        << "Fetch asks the server";
    // The preview card's button in the brand's teal where the list was.
    ASSERT_TRUE(waitUntil([&] {
        const QRgb p = grab().pixel(40, kDownloadY);
        return qGreen(p) - qRed(p) > 80;
    }, 20s)) << "the preview of the file";
    spin(300ms);
    shot(q("4-preview"));

    click(kDownloadX, kDownloadY);
    const QString downloads = home + q("/Downloads");
    spin(700ms);
    shot(q("5-downloading"));
    QString file;
    ASSERT_TRUE(waitUntil([&] {
        file = findFile(downloads, q("zorbel-e2e-sample.zip"));
        return !file.isEmpty();
    }, 40s)) << "the finished file is in the download folder\n" << program->output.toStdString();
    QString history;
    ASSERT_TRUE(waitUntil([&] {
        history = findFile(home, q("download_history.json"));
        QFile f(history);
        return !history.isEmpty() && f.open(QIODevice::ReadOnly) && f.readAll().contains("\"completed\"");
    }, 20s)) << "the history holds the completed task";
    spin(500ms);
    const QImage completed = shot(q("6-completed"));
    click(kRowMenuX, kRowMenuY);
    spin(1000ms);
    shot(q("7-menu"));
    click(kPropertiesX, kPropertiesY);
    spin(800ms);
    shot(q("8-properties"));
    xdotool({q("key"), q("Escape")});
    spin(600ms);
    // Where it is now: a finished file is sorted into its category folder.
    file = findFile(downloads, q("zorbel-e2e-sample.zip"));
    QFile written(file);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly)) << file.toStdString();
    EXPECT_EQ(QCryptographicHash::hash(written.readAll(), QCryptographicHash::Sha256).toHex(), digest);
    EXPECT_GT(successPixels(completed), 50) << "the completed row";

    quit();
    start();
    ASSERT_TRUE(shows(kHomeBar)) << "the home screen, and no guide this time";
    spin(500ms);
    const QImage again = shot(q("9-restarted"));
    EXPECT_GT(successPixels(again), 50) << "still listed as completed";
    QFile f(history);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_TRUE(f.readAll().contains("\"completed\""));
    quit();
}

TEST(EndToEndOnADisplay, AMagnetLinkFromALocalSeederSurvivesARestart) {
    if (!XDisplay::have({q("Xvfb"), q("openbox"), q("xdotool"), q("xprop"), q("xdpyinfo")}))
        GTEST_SKIP() << "needs Xvfb, openbox, xdotool, xprop and xdpyinfo (scripts/setup.sh)";
    XDisplay display(XDisplay::With::windowManager);
    ASSERT_TRUE(display.up());
    display.runChild(q("EndToEnd"), q("AMagnetLinkFromALocalSeederSurvivesARestart"));
}

TEST_F(EndToEnd, DISABLED_AMagnetLinkFromALocalSeederSurvivesARestart) {
    // A payload seeded by libtorrent and announced to a local opentracker; the magnet link names
    // that tracker, so the name, the size and the pieces all come from the seed.
    Swarm swarm;
    if (!swarm.make(2 * 1024 * 1024 + 4321, 65536, true)) GTEST_SKIP() << swarm.skip.toStdString();
    ASSERT_NE(swarm.seedLibtorrent(), 0);
    ASSERT_TRUE(swarm.waitForSeeds(1));
    const QString magnet = q("magnet:?xt=urn:btih:") + swarm.meta.infoHashHex + q("&dn=from+peers&tr=") +
                           QString::fromLatin1(QUrl::toPercentEncoding(swarm.trackerUrl));
    const QByteArray digest = zorbel::test::sha256Of(swarm.payloadPath);

    startFirstTime();
    click(kUrlBoxX, kUrlBoxY);
    xdotool({q("type"), q("--delay"), q("2"), magnet});
    xdotool({q("key"), q("Return")});
    // The confirm sheet of the pending torrent dims the screen behind it.
    ASSERT_TRUE(waitUntil([&] { return (grab().pixel(kBarX, kBarY) | 0xFF000000) != kHomeBar; }, 20s))
        << "the magnet link opens its confirm sheet";
    spin(500ms);
    shot(q("m1-confirm"));
    click(kStartX, kStartY);
    ASSERT_TRUE(shows(kHomeBar)) << "Start closes the sheet";
    click(kTorrentsTabX, kTorrentsTabY);
    spin(1500ms);
    shot(q("m2-torrent"));

    QString history;
    ASSERT_TRUE(waitUntil([&] { return historyHolds(q("torrent_history.json"), "\"completed\"", &history); }, 60s))
        << "the torrent completes\n" << program->output.toStdString();
    const QString file = findFile(home + q("/Downloads"), QFileInfo(swarm.payloadPath).fileName());
    EXPECT_EQ(zorbel::test::sha256Of(file), digest) << file.toStdString();
    spin(500ms);
    const QImage completed = shot(q("m3-completed"));
    // The torrent row shows its badge in the success colour (smaller than a download row's).
    EXPECT_GT(successPixels(completed), 15) << "the completed torrent row";

    quit();
    start();
    ASSERT_TRUE(shows(kHomeBar));
    click(kTorrentsTabX, kTorrentsTabY);
    spin(800ms);
    const QImage again = shot(q("m4-restarted"));
    EXPECT_GT(successPixels(again), 15) << "still listed as completed";
    EXPECT_TRUE(historyHolds(q("torrent_history.json"), "\"completed\""));
    quit();
}
