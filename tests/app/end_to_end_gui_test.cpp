// The built program end to end on a real X display (an Xvfb with a window manager), driven as a
// person would with xdotool and read as a person would through the window's accessibility tree
// (AT-SPI over a private session bus, read by read_screen.py): at each step the test asserts what
// the screen says. A file of a local server pasted into the URL box, fetched, downloaded, paused
// and resumed from its menu, completed with the right SHA-256; its menus, its properties; a quit
// and a new start that lists it as completed again. The same once in Arabic, switched to in the
// settings sheet. A magnet link of a torrent that a local libtorrent seeds through a local
// opentracker: its confirm sheet, Start, the payload on disk, its row and properties, completed
// after a restart. Screenshots of every step go to e2e/ in the build folder.

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPixmap>
#include <QProcess>
#include <QRect>
#include <QRegularExpression>
#include <QScreen>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>

#include <signal.h>
#include <sys/prctl.h>

#include "services/torrent/swarm_fixtures.h"
#include "support/event_loop.h"
#include "support/test_bus.h"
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

constexpr int kWindowWidth = 860;
constexpr int kWindowHeight = 600;
// The top of the window, away from the logo and its glow: the splash's background (it shows no
// text to read).
constexpr int kBarX = 300;
constexpr int kBarY = 6;
constexpr QRgb kSplash = 0xFF0A1320;

// Every program a case starts ends with the case's process, however that ends.
void endsWithUs(QProcess &process) {
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
}

// Runs a tool to its end on the event loop (the case's own servers go on serving meanwhile);
// false when it did not end within the limit.
bool runTool(QProcess &p, const QString &program, const QStringList &args, std::chrono::milliseconds limit) {
    endsWithUs(p);
    p.start(program, args);
    if (waitUntil([&p] { return p.state() == QProcess::NotRunning; }, limit)) return true;
    p.kill();
    p.waitForFinished(5000);
    return false;
}

QByteArray xdotool(const QStringList &args) {
    QProcess p;
    if (!runTool(p, q("xdotool"), args, 20s)) return {};
    return p.readAllStandardOutput().trimmed();
}

// ---- what the window shows ----

struct Control {
    QString role;
    QString name;
    QRect box;
    QStringList states;
    QString description;

    bool sameAs(const Control &o) const { return role == o.role && name == o.name && box == o.box; }
};

// One reading of the window's accessibility tree: the controls on screen in tree order.
struct Screen {
    QList<Control> controls;
    QString problem; // why it could not be read

    const Control *find(const QString &name, const QString &role = {}) const {
        for (const Control &c : controls)
            if (c.name == name && (role.isEmpty() || c.role == role)) return &c;
        return nullptr;
    }
    bool shows(const QString &name, const QString &role = {}) const { return find(name, role) != nullptr; }
    const Control *match(const QRegularExpression &re, const QString &role = {}) const {
        for (const Control &c : controls)
            if (re.match(c.name).hasMatch() && (role.isEmpty() || c.role == role)) return &c;
        return nullptr;
    }
    // The names of a role from top to bottom (a menu's entries).
    QStringList names(const QString &role) const {
        QList<Control> of;
        for (const Control &c : controls)
            if (c.role == role) of << c;
        std::stable_sort(of.begin(), of.end(), [](const Control &a, const Control &b) { return a.box.y() < b.box.y(); });
        QStringList list;
        for (const Control &c : of) list << c.name;
        return list;
    }
    // The text on the same line as a label (a properties row's value), nearest to it.
    QString beside(const QString &label) const {
        const Control *l = find(label, q("label"));
        if (!l) return {};
        const Control *best = nullptr;
        for (const Control &c : controls) {
            if (&c == l || c.role != q("label") || c.name.isEmpty()) continue;
            if (c.box.top() > l->box.center().y() || c.box.bottom() < l->box.center().y()) continue;
            if (!best || std::abs(c.box.center().x() - l->box.center().x()) < std::abs(best->box.center().x() - l->box.center().x()))
                best = &c;
        }
        return best ? best->name : QString();
    }
    // For failure messages: everything it read.
    std::string dump() const {
        QString text = problem.isEmpty() ? QString() : problem + u'\n';
        for (const Control &c : controls)
            text += QStringLiteral("%1 \"%2\" %3,%4 %5x%6\n").arg(c.role, c.name).arg(c.box.x()).arg(c.box.y()).arg(c.box.width()).arg(c.box.height());
        return text.toStdString();
    }
};

// A D-Bus session bus of the case's own that can start the accessibility bus and nothing else (no
// keyring, no file manager, no portal: the program meets a bare desktop).
class AccessibilityBus {
public:
    explicit AccessibilityBus(const QString &folder) {
        QDir().mkpath(folder + q("/services"));
        QFile::copy(q("/usr/share/dbus-1/services/org.a11y.Bus.service"), folder + q("/services/org.a11y.Bus.service"));
        _address = zorbel::test::unixBusAddress(folder + q("/bus"));
        QFile config(folder + q("/bus.conf"));
        if (!config.open(QIODevice::WriteOnly)) return;
        config.write(QStringLiteral(
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
            "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>%1</listen><servicedir>%2/services</servicedir>"
            "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
            "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n")
                         .arg(_address, folder)
                         .toUtf8());
        config.close();
        endsWithUs(_daemon);
        _daemon.setProcessChannelMode(QProcess::MergedChannels);
        _daemon.start(q("dbus-daemon"), {q("--config-file=") + config.fileName(), q("--nofork"), q("--print-address=1")});
        _up = _daemon.waitForStarted(10000) &&
              waitUntil([this] { return _daemon.canReadLine() || _daemon.state() != QProcess::Running; }, 30s) &&
              _daemon.state() == QProcess::Running;
    }
    ~AccessibilityBus() {
        // The accessibility bus and its registry end when this bus does.
        _daemon.terminate();
        if (!_daemon.waitForFinished(5000)) _daemon.kill();
        _daemon.waitForFinished(5000);
    }
    bool up() const { return _up; }
    QString address() const { return _address; }

private:
    QProcess _daemon;
    QString _address;
    bool _up = false;
};

// A running copy of the program with everything it printed so far.
struct Program {
    std::unique_ptr<QProcess> process = std::make_unique<QProcess>();
    QByteArray output;

    bool printed(const char *text) {
        output += process->readAll();
        return output.contains(text);
    }
};

// The texts of one language that the cases read, as the screens show them.
struct Texts {
    const char *gotIt, *help, *noDownloads, *urlBox, *directDownload, *downloading, *paused, *completed;
    const char *moreActions, *pause, *resume, *cancel, *copyUrl, *properties;
    const char *openFile, *openWith, *openFolder, *renameFile, *removeFromList, *deleteWithFile;
    const char *name, *type, *status, *size, *url, *path, *added;
    const char *settings, *torrents, *startDownload, *fetchHint, *torrentType, *infoHash, *close;
    const char *progress, *urlHint, *lightSwitch;
    const char *fetch, *filterAll, *filterVideo;
};

const Texts kEnglish{
    "Got it, let's start", "How to use", "No downloads yet", "Link to download",
    "Direct download", "Downloading", "Paused", "Completed",
    "More actions", "Pause", "Resume", "Cancel", "Copy URL", "Properties",
    "Open File", "Open with", "Open file location", "Rename file", "Remove from list", "Delete with file",
    "Name", "Type", "Status", "Size", "URL", "Path", "Added",
    "Settings", "Torrents", "Start Download", "File names and size are fetched from peers after you start.",
    "Torrent", "Info hash", "Close", "Progress", "Paste a URL or magnet:// link to start...", "Light",
    "Fetch", "All", "Video"};

const Texts kArabic{
    "فهمت، لنبدأ", "طريقة الاستخدام", "لا توجد تحميلات بعد", "رابط للتحميل",
    "تحميل مباشر", "جارٍ التحميل", "متوقف مؤقتًا", "مكتمل",
    "إجراءات أخرى", "إيقاف مؤقت", "استئناف", "إلغاء", "نسخ الرابط", "الخصائص",
    "فتح الملف", "فتح باستخدام", "فتح موقع الملف", "إعادة تسمية الملف", "إزالة من القائمة", "حذف مع الملف",
    "الاسم", "النوع", "الحالة", "الحجم", "الرابط", "المسار", "تاريخ الإضافة",
    "الإعدادات", "التورنت", "بدء التحميل", "تُجلب أسماء الملفات وحجمها من الأقران بعد البدء.", "Torrent", "Info hash",
    "إغلاق", "التقدّم", "الصق رابطًا أو رابط \u2066magnet://\u2069 للبدء...", "فاتح",
    "جلب", "الكل", "فيديو"};

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp.isValid());
        home = temp.filePath(q("home"));
        ASSERT_TRUE(QDir().mkpath(home));
        runtime = temp.filePath(q("run"));
        ASSERT_TRUE(QDir().mkpath(runtime));
        QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        bus = std::make_unique<AccessibilityBus>(temp.filePath(q("bus")));
        ASSERT_TRUE(bus->up()) << "the private session bus";
        env = QProcessEnvironment::systemEnvironment();
        env.insert(q("HOME"), home);
        env.insert(q("XDG_RUNTIME_DIR"), runtime);
        env.insert(q("QT_QPA_PLATFORM"), q("xcb"));
        env.insert(q("DBUS_SESSION_BUS_ADDRESS"), bus->address());
        env.insert(q("QT_ACCESSIBILITY"), q("1"));
        env.insert(q("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), q("1"));
        // No DHT bootstrap router: peers come from the local tracker only.
        env.insert(q("ZORBEL_DHT_ROUTERS"), QString());
        // The bridge on a free port of its own, never the user's Zorbel's (where an extension may talk).
        env.insert(q("ZORBEL_BRIDGE_PORTS"), q("0"));
        for (const char *name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_DOWNLOAD_DIR"}) env.remove(q(name));
        shots = QCoreApplication::applicationDirPath() + q("/../e2e");
        QDir().mkpath(shots);
        // The accessibility bus is up before the program asks for it.
        ASSERT_TRUE(read().problem.isEmpty()) << read().dump();
    }
    void TearDown() override {
        if (program && program->process->state() != QProcess::NotRunning) {
            program->process->kill();
            program->process->waitForFinished(10000);
        }
        if (HasFailure() && program) std::cout << "The program printed:\n" << program->output.toStdString() << std::flush;
    }

    // ---- the program ----

    void start() {
        program = std::make_unique<Program>();
        endsWithUs(*program->process);
        program->process->setProcessEnvironment(env);
        program->process->setProcessChannelMode(QProcess::MergedChannels);
        program->process->start(q(ZORBEL_BINARY), {});
        ASSERT_TRUE(waitUntil([this] { return program->printed("Settings loaded."); }, 120s)) << program->output.toStdString();
        // xdotool's search gives up with an X error when a window it looks at goes away meanwhile (the
        // splash hands over), so it is asked again until the window is there.
        const bool shown = waitUntil([this] {
            window = xdotool({q("search"), q("--onlyvisible"), q("--name"), q("^Zorbel$")}).split('\n').value(0);
            if (window.isEmpty()) spin(100ms);
            return !window.isEmpty() || program->process->state() == QProcess::NotRunning;
        }, 120s);
        ASSERT_TRUE(shown && !window.isEmpty()) << "the window shows\n" << program->output.toStdString();
        xdotool({q("windowsize"), q("--sync"), QString::fromLatin1(window), QString::number(kWindowWidth),
                 QString::number(kWindowHeight)});
        xdotool({q("windowactivate"), q("--sync"), QString::fromLatin1(window)});
    }

    void quit() {
        // The tray's quit, as the session's end asks for it: downloads paused, the history written.
        program->process->terminate();
        ASSERT_TRUE(waitUntil([this] { return program->process->state() == QProcess::NotRunning; }, 60s));
        program->printed("");
    }

    // ---- reading and acting ----

    Screen read() const {
        // (The reader is a program of its own: a blocked reading never holds this process's servers.)
        Screen screen;
        QProcess reader;
        QProcessEnvironment readerEnv = QProcessEnvironment::systemEnvironment();
        readerEnv.insert(q("DBUS_SESSION_BUS_ADDRESS"), bus->address());
        readerEnv.insert(q("XDG_RUNTIME_DIR"), runtime);
        reader.setProcessEnvironment(readerEnv);
        // The system's Python, where Debian installs pyatspi.
        const QString python = QFile::exists(q("/usr/bin/python3")) ? q("/usr/bin/python3") : q("python3");
        if (!runTool(reader, python, {qEnvironmentVariable("ZORBEL_SOURCE_DIR") + q("/tests/app/read_screen.py"), q("Zorbel")}, 60s)) {
            screen.problem = q("the accessibility tree did not answer within a minute");
            return screen;
        }
        if (reader.exitCode() != 0) screen.problem = QString::fromUtf8(reader.readAllStandardError());
        for (const QByteArray &line : reader.readAllStandardOutput().split('\n')) {
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            if (o.isEmpty()) continue;
            Control c{o[q("role")].toString(), o[q("name")].toString(),
                      QRect(o[q("x")].toInt(), o[q("y")].toInt(), o[q("w")].toInt(), o[q("h")].toInt()), {}};
            for (const auto &s : o[q("states")].toArray()) c.states << s.toString();
            c.description = o[q("description")].toString();
            screen.controls << c;
        }
        return screen;
    }

    // Reads the screen until it shows what the condition looks for; the last reading either way.
    Screen readUntil(const std::function<bool(const Screen &)> &seen, std::chrono::milliseconds limit = 60s) const {
        Screen screen;
        waitUntil([&] {
            screen = read();
            return seen(screen);
        }, limit);
        return screen;
    }
    // The same, once the screen also stands still: two readings in a row list the same controls at the
    // same places (a sheet that slides in lists its rows at each place it passes through).
    Screen readSettled(const std::function<bool(const Screen &)> &seen, std::chrono::milliseconds limit = 60s) const {
        Screen last;
        return readUntil([&](const Screen &s) {
            const bool still = std::equal(s.controls.begin(), s.controls.end(), last.controls.begin(), last.controls.end(),
                                          [](const Control &a, const Control &b) { return a.sameAs(b); });
            last = s;
            return still && seen(s);
        }, limit);
    }
    Screen readUntilShown(const char *name, const QString &role = {}, std::chrono::milliseconds limit = 60s) const {
        return readUntil([&](const Screen &s) { return s.shows(q(name), role); }, limit);
    }

    void click(const Control &c) const {
        xdotool({q("mousemove"), QString::number(c.box.center().x()), QString::number(c.box.center().y())});
        xdotool({q("click"), q("1")});
    }
    // Clicks the control of that name (of that role) once the screen shows it at rest; false when it
    // never does. A page or sheet that slides in is listed at each place it passes through, so the
    // control must stand at the same place in two readings in a row.
    bool click(const char *name, const QString &role = {}) const {
        std::optional<QRect> last;
        Control target;
        bool still = false;
        readUntil([&](const Screen &s) {
            const Control *c = s.find(q(name), role);
            still = c && last == c->box;
            last = c ? std::optional<QRect>(c->box) : std::nullopt;
            if (c) target = *c;
            return still;
        });
        if (still) click(target);
        return still;
    }
    // A click on a control at rest whose effect shows on screen. A settled control takes the first
    // click: one that needs a second is a click lost by the program, and fails the test. The click
    // is still made again (at most three times in all) so that the rest of the run can go on, and
    // the count is printed either way. The screen it ended on.
    Screen clickUntil(const char *name, const QString &role, const std::function<bool(const Screen &)> &seen) const {
        Screen screen;
        int clicks = 0;
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (!click(name, role)) break;
            ++clicks;
            screen = readUntil(seen, 15s);
            if (seen(screen)) break;
        }
        std::cout << "Clicks on \"" << name << "\": " << clicks << (seen(screen) ? "" : " (no effect)") << "\n" << std::flush;
        EXPECT_LE(clicks, 1) << "\"" << name << "\" stood still on screen and took " << clicks
                             << " clicks: the program lost a click\n" << screen.dump();
        return screen;
    }
    void key(const char *name) const { xdotool({q("key"), q(name)}); }

    QImage grab() const { return QGuiApplication::primaryScreen()->grabWindow(window.toULongLong()).toImage(); }
    void shot(const QString &name) const { grab().save(shots + u'/' + name + q(".png")); }

    // ---- the steps a person takes ----

    // The guide of the first start, closed by its button: once it stands still, the first click takes.
    void closeTheGuide(const QString &prefix) {
        const Screen guide = readUntilShown(kEnglish.gotIt, q("push button"));
        ASSERT_TRUE(guide.shows(q(kEnglish.gotIt), q("push button"))) << "the guide opens by itself\n" << guide.dump();
        EXPECT_TRUE(guide.shows(q(kEnglish.help), q("label"))) << guide.dump();
        shot(prefix + q("2-guide"));
        const Screen home = clickUntil(kEnglish.gotIt, q("push button"), [](const Screen &s) {
            return s.shows(q(kEnglish.noDownloads)) && !s.shows(q(kEnglish.gotIt));
        });
        ASSERT_TRUE(home.shows(q(kEnglish.noDownloads))) << "its button closes it\n" << home.dump();
        EXPECT_FALSE(home.shows(q(kEnglish.gotIt))) << home.dump();
    }

    // The first start: the splash, then the guide over the home screen, closed by its button.
    void startFirstTime() {
        start();
        closeTheGuide(QString());
    }

    // The language switched in the settings sheet, which then closes.
    void switchToArabic() {
        ASSERT_TRUE(click(kEnglish.settings, q("push button")));
        ASSERT_TRUE(click("العربية")) << read().dump();
        const Screen arabic = readUntilShown(kArabic.settings, q("label"));
        ASSERT_TRUE(arabic.shows(q(kArabic.settings), q("label"))) << "the sheet speaks Arabic at once\n" << arabic.dump();
        // A switch is named: the theme's by what it turns on (it is off in the dark theme).
        EXPECT_TRUE(arabic.shows(q(kArabic.lightSwitch), q("check box"))) << "the theme switch has a name\n" << arabic.dump();
        shot(q("a-settings"));
        key("Escape");
        const Screen home = readUntilShown(kArabic.noDownloads);
        ASSERT_TRUE(home.shows(q(kArabic.noDownloads))) << home.dump();
    }

    // The row's menu, opened with one click on its More-actions button: its entries, then closed.
    QStringList rowMenu(const Texts &t, const QString &shotName) {
        if (!click(t.moreActions, q("push button"))) return {q("no More-actions button")};
        const Screen menu = readSettled([](const Screen &s) { return !s.names(q("menu item")).isEmpty(); }, 30s);
        shot(shotName);
        key("Escape");
        readUntil([](const Screen &s) { return s.names(q("menu item")).isEmpty(); }, 30s);
        return menu.names(q("menu item"));
    }

    void directDownload(const Texts &t, const QString &prefix) {
        // A file whose body the server holds after a first part of each answer until the row has been
        // seen downloading, paused and downloading again: however slowly the screen is read, the
        // download cannot end before those steps.
        QByteArray bytes(6 * 1024 * 1024, '\0');
        for (int i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 131 + i / 4096) & 0xFF);
        const QByteArray digest = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
        auto release = std::make_shared<bool>(false);
        TestHttpServer server;
        server.route(q("/files/zorbel-e2e-sample.zip"), [&bytes, release](const Request &) {
            Response r;
            r.body = bytes;
            r.honorRanges = true;
            r.holdAfter = 64 * 1024;
            r.release = release;
            r.header("Content-Type", "application/zip");
            return r;
        });
        const QString url = server.url(q("/files/zorbel-e2e-sample.zip"));
        const QString name = q("zorbel-e2e-sample.zip");

        start();
        // The splash lasts 1.7 s: seen as soon as the window draws (its first frames may be black).
        EXPECT_TRUE(waitUntil([&] { return (grab().pixel(kBarX, kBarY) | 0xFF000000) == kSplash; }, 3s)) << "the splash";
        const QImage splash = grab();
        splash.save(shots + u'/' + prefix + q("1-splash.png"));
        EXPECT_EQ(splash.width(), kWindowWidth);
        EXPECT_EQ(splash.height(), kWindowHeight);
        // Then the guide on this first start, in English: the language is the user's to change.
        closeTheGuide(prefix);
        if (HasFatalFailure()) return;
        if (&t == &kArabic) switchToArabic();
        shot(prefix + q("3-home"));

        // The link into the URL box, then Enter: the preview names the file and its size.
        ASSERT_TRUE(click(t.urlBox, q("text"))) << read().dump();
        xdotool({q("type"), q("--delay"), q("5"), url});
        // Tab on from the box, past its Clear button: the bus names the control the keys reached
        // (Fetch) and marks it focused; back to the box, whose Enter fetches.
        const auto focusedOn = [&](const char *name) {
            return [name](const Screen &s) {
                const Control *c = s.find(q(name), q("push button"));
                return c && c->states.contains(q("focused"));
            };
        };
        key("Tab");
        key("Tab");
        const Screen onFetch = readUntil(focusedOn(t.fetch));
        EXPECT_TRUE(focusedOn(t.fetch)(onFetch)) << "the focused Fetch is named on the bus\n" << onFetch.dump();
        key("shift+Tab");
        key("shift+Tab");
        key("Return");
        Screen preview = readUntil([&](const Screen &s) { return s.shows(q(t.directDownload), q("push button")); });
        ASSERT_TRUE(preview.shows(q(t.directDownload), q("push button"))) << "the preview of the file\n" << preview.dump();
        EXPECT_TRUE(preview.shows(name, q("label"))) << preview.dump();
        EXPECT_TRUE(preview.shows(q("6.0 MB"), q("label"))) << preview.dump();
        EXPECT_TRUE(preview.shows(q(t.close), q("push button"))) << "the preview's close button has a name\n" << preview.dump();
        EXPECT_TRUE(preview.shows(q(t.renameFile), q("list item"))) << "so has its rename row\n" << preview.dump();
        shot(prefix + q("4-preview"));

        // Download: the row downloads with its percentage.
        // The row's figure, named for a screen reader: "Progress 42.5%".
        const QRegularExpression percent(q("^") + QString::fromUtf8(t.progress) + q(" \\d{1,3}\\.\\d%$"));
        Screen row = clickUntil(t.directDownload, q("push button"),
                                [&](const Screen &s) { return s.shows(q(t.downloading), q("label")) && s.match(percent, q("label")); });
        ASSERT_TRUE(row.shows(q(t.downloading), q("label"))) << "the row downloads\n" << row.dump();
        EXPECT_TRUE(row.match(percent, q("label"))) << "with its percentage\n" << row.dump();
        EXPECT_TRUE(row.shows(name, q("label"))) << row.dump();
        // The row's buttons say which file they act on, its state and its figure; the URL box
        // says what it is for.
        const QRegularExpression readout(q("^") + QRegularExpression::escape(name + q(", ") + QString::fromUtf8(t.downloading))
                                         + q(" \\d{1,3}\\.\\d%$"));
        for (const char *button : {t.pause, t.cancel, t.moreActions}) {
            const Control *c = row.find(q(button), q("push button"));
            ASSERT_TRUE(c) << button << "\n" << row.dump();
            EXPECT_TRUE(readout.match(c->description).hasMatch()) << button << ": " << c->description.toStdString();
        }
        EXPECT_EQ(row.match(percent, q("label"))->description, name) << "the figure names its file";
        const Control *box = row.find(q(t.urlBox), q("text"));
        ASSERT_TRUE(box) << row.dump();
        EXPECT_EQ(box->description, QString::fromUtf8(t.urlHint));
        // The filter chips say which filter is on.
        const Control *all = row.find(q(t.filterAll));
        const Control *video = row.find(q(t.filterVideo));
        ASSERT_TRUE(all && video) << row.dump();
        EXPECT_TRUE(all->role == q("check box") || all->role == q("radio button")) << all->role.toStdString();
        EXPECT_TRUE(all->states.contains(q("checked"))) << "\"All\" is on\n" << row.dump();
        EXPECT_FALSE(video->states.contains(q("checked"))) << row.dump();
        shot(prefix + q("5-downloading"));

        // Paused with its button; its menu offers Resume, which takes it on.
        row = clickUntil(t.pause, q("push button"), [&](const Screen &s) { return s.shows(q(t.paused), q("label")); });
        EXPECT_TRUE(row.shows(q(t.paused), q("label"))) << "the row is paused\n" << row.dump();
        EXPECT_TRUE(row.shows(q(t.resume), q("push button"))) << row.dump();
        EXPECT_EQ(rowMenu(t, prefix + q("6-menu-paused")), (QStringList{q(t.copyUrl), q(t.resume), q(t.cancel), q(t.properties)}));
        ASSERT_TRUE(click(t.moreActions, q("push button")));
        ASSERT_TRUE(click(t.resume, q("menu item"))) << read().dump();
        row = readUntil([&](const Screen &s) { return s.shows(q(t.pause), q("push button")); });
        EXPECT_TRUE(row.shows(q(t.downloading), q("label"))) << "the menu resumed it\n" << row.dump();
        EXPECT_EQ(rowMenu(t, prefix + q("7-menu-downloading")), (QStringList{q(t.copyUrl), q(t.pause), q(t.cancel), q(t.properties)}));
        *release = true;

        // Completed: the file in its folder with the right digest, the row says so.
        const QString downloads = home + q("/Downloads");
        QString file;
        ASSERT_TRUE(waitUntil([&] {
            file = findFile(downloads, name);
            return !file.isEmpty() && historyHolds(q("download_history.json"), "\"completed\"");
        }, 120s)) << "the finished file is in the download folder\n" << program->output.toStdString();
        row = readUntilShown(t.completed, q("label"));
        ASSERT_TRUE(row.shows(q(t.completed), q("label"))) << row.dump();
        EXPECT_FALSE(row.match(percent, q("label"))) << "a finished row shows no percentage\n" << row.dump();
        shot(prefix + q("8-completed"));
        EXPECT_EQ(rowMenu(t, prefix + q("9-menu-completed")),
                  (QStringList{q(t.openFile), q(t.openWith), q(t.openFolder), q(t.renameFile), q(t.copyUrl),
                               q(t.removeFromList), q(t.deleteWithFile), q(t.properties)}));

        // Its properties, as the sheet lists them.
        ASSERT_TRUE(click(t.moreActions, q("push button")));
        ASSERT_TRUE(click(t.properties, q("menu item"))) << read().dump();
        const Screen props = readSettled([&](const Screen &s) { return s.beside(q(t.path)).endsWith(name); });
        shot(prefix + q("10-properties"));
        file = findFile(downloads, name);
        EXPECT_EQ(props.beside(q(t.name)), name) << props.dump();
        // The kind word; a plain file's quality label is the same words, said once.
        EXPECT_EQ(props.beside(q(t.type)), q(t.directDownload)) << props.dump();
        EXPECT_EQ(props.beside(q(t.status)), q(t.completed)) << props.dump();
        EXPECT_EQ(props.beside(q(t.size)), q("6.0 MB")) << props.dump();
        EXPECT_EQ(props.beside(q(t.url)), url) << props.dump();
        EXPECT_EQ(props.beside(q(t.path)), file) << props.dump();
        static const QRegularExpression date(q("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d$"));
        EXPECT_TRUE(date.match(props.beside(q(t.added))).hasMatch()) << props.dump();
        key("Escape");

        QFile written(file);
        ASSERT_TRUE(written.open(QIODevice::ReadOnly)) << file.toStdString();
        EXPECT_EQ(QCryptographicHash::hash(written.readAll(), QCryptographicHash::Sha256).toHex(), digest)
            << "paused and resumed, the file is whole";

        // A new start: no guide, the row completed as before.
        quit();
        start();
        const Screen again = readUntilShown(t.completed, q("label"));
        shot(prefix + q("11-restarted"));
        EXPECT_TRUE(again.shows(q(t.completed), q("label"))) << "still listed as completed\n" << again.dump();
        EXPECT_TRUE(again.shows(name, q("label"))) << again.dump();
        EXPECT_FALSE(again.shows(q(kEnglish.gotIt))) << "the guide only on the first start\n" << again.dump();
        quit();
    }

    bool historyHolds(const QString &name, const QByteArray &text) const {
        const QString found = findFile(home, name);
        QFile f(found);
        return !found.isEmpty() && f.open(QIODevice::ReadOnly) && f.readAll().contains(text);
    }

    static QString findFile(const QString &root, const QString &name) {
        QDirIterator it(root, {name}, QDir::Files, QDirIterator::Subdirectories);
        return it.hasNext() ? it.next() : QString();
    }

    QTemporaryDir temp;
    QString home;
    QString runtime;
    QString shots;
    std::unique_ptr<AccessibilityBus> bus;
    QProcessEnvironment env;
    std::unique_ptr<Program> program;
    QByteArray window;
};

bool haveTheDesktopTools() {
    return XDisplay::have({q("Xvfb"), q("openbox"), q("xdotool"), q("xprop"), q("xdpyinfo"), q("dbus-daemon")}) &&
           QFile::exists(q("/usr/libexec/at-spi-bus-launcher")) &&
           QProcess::execute(QFile::exists(q("/usr/bin/python3")) ? q("/usr/bin/python3") : q("python3"),
                             {q("-c"), q("import pyatspi")}) == 0;
}
const char *kTools = "needs Xvfb, openbox, xdotool, xprop, xdpyinfo, dbus-daemon, at-spi2-core and python3-pyatspi (scripts/setup.sh)";

} // namespace

TEST(EndToEndOnADisplay, ADirectDownloadFromTheUrlBoxSurvivesARestart) {
    if (!haveTheDesktopTools()) GTEST_SKIP() << kTools;
    XDisplay display(XDisplay::With::windowManager);
    ASSERT_TRUE(display.up());
    display.runChild(q("EndToEnd"), q("ADirectDownloadFromTheUrlBoxSurvivesARestart"));
}

TEST_F(EndToEnd, DISABLED_ADirectDownloadFromTheUrlBoxSurvivesARestart) { directDownload(kEnglish, q("")); }

TEST(EndToEndOnADisplay, TheSameInArabic) {
    if (!haveTheDesktopTools()) GTEST_SKIP() << kTools;
    XDisplay display(XDisplay::With::windowManager);
    ASSERT_TRUE(display.up());
    display.runChild(q("EndToEnd"), q("TheSameInArabic"));
}

TEST_F(EndToEnd, DISABLED_TheSameInArabic) { directDownload(kArabic, q("ar-")); }

TEST(EndToEndOnADisplay, AMagnetLinkFromALocalSeederSurvivesARestart) {
    if (!haveTheDesktopTools()) GTEST_SKIP() << kTools;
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
    const QString magnet = q("magnet:?xt=urn:btih:") + swarm.meta.infoHash.hex() + q("&dn=from+peers&tr=") +
                           QString::fromLatin1(QUrl::toPercentEncoding(swarm.trackerUrl));
    const QByteArray digest = zorbel::test::sha256Of(swarm.payloadPath);
    const QString payload = QFileInfo(swarm.payloadPath).fileName();
    const Texts &t = kEnglish;

    startFirstTime();
    ASSERT_TRUE(click(t.urlBox, q("text")));
    xdotool({q("type"), q("--delay"), q("2"), magnet});
    key("Return");
    // The confirm sheet of a magnet link: its name, the hint that peers tell the rest, Start.
    const Screen confirm = readUntilShown(t.startDownload, q("push button"));
    shot(q("m1-confirm"));
    ASSERT_TRUE(confirm.shows(q(t.startDownload), q("push button"))) << "the magnet link opens its confirm sheet\n" << confirm.dump();
    EXPECT_TRUE(confirm.shows(q("from peers"), q("label"))) << confirm.dump();
    EXPECT_TRUE(confirm.shows(q(t.fetchHint), q("label"))) << confirm.dump();
    const Screen started = clickUntil(t.startDownload, q("push button"), [&](const Screen &s) { return !s.shows(q(t.startDownload), q("push button")); });
    ASSERT_FALSE(started.shows(q(t.startDownload), q("push button"))) << "Start closes the sheet\n" << started.dump();
    // The Torrents tab lists it, under the link's name until the metadata comes.
    const Screen listed = clickUntil(t.torrents, q("page tab"),
                                     [&](const Screen &s) { return s.shows(q("from peers"), q("label")) || s.shows(payload, q("label")); });
    EXPECT_TRUE(listed.shows(q("from peers"), q("label")) || listed.shows(payload, q("label"))) << listed.dump();

    // Completed: the payload whole on disk, the row says so under the seed's own name.
    ASSERT_TRUE(waitUntil([&] { return historyHolds(q("torrent_history.json"), "\"completed\""); }, 180s))
        << "the torrent completes\n" << program->output.toStdString() << read().dump() << "the seed printed:\n"
        << swarm.output().toStdString();
    const QString file = findFile(home + q("/Downloads"), payload);
    EXPECT_EQ(zorbel::test::sha256Of(file), digest) << file.toStdString();
    const Screen row = readUntil([&](const Screen &s) { return s.shows(q(t.completed), q("label")) && s.shows(payload, q("label")); });
    shot(q("m2-completed"));
    EXPECT_TRUE(row.shows(q(t.completed), q("label"))) << row.dump();
    EXPECT_TRUE(row.shows(payload, q("label"))) << "named by its metadata, not by the link\n" << row.dump();
    EXPECT_EQ(rowMenu(t, q("m3-menu")), (QStringList{q(t.openFile), q(t.openWith), q(t.openFolder), q(t.copyUrl),
                                                       q(t.removeFromList), q(t.deleteWithFile), q(t.properties)}));
    ASSERT_TRUE(click(t.moreActions, q("push button")));
    ASSERT_TRUE(click(t.properties, q("menu item")));
    const Screen props = readSettled([&](const Screen &s) { return !s.beside(q(t.infoHash)).isEmpty(); });
    shot(q("m4-properties"));
    EXPECT_EQ(props.beside(q(t.name)), payload) << props.dump();
    EXPECT_EQ(props.beside(q(t.type)), q(t.torrentType)) << props.dump();
    EXPECT_EQ(props.beside(q(t.status)), q(t.completed)) << props.dump();
    EXPECT_EQ(props.beside(q(t.infoHash)).toLower(), swarm.meta.infoHash.hex().toLower()) << props.dump();
    key("Escape");

    quit();
    start();
    // The Torrents tab, where the torrent is listed as completed.
    const Screen again = clickUntil(t.torrents, q("page tab"), [&](const Screen &s) { return s.shows(payload, q("label")); });
    shot(q("m5-restarted"));
    EXPECT_TRUE(again.shows(q(t.completed), q("label"))) << "still listed as completed\n" << again.dump();
    EXPECT_TRUE(historyHolds(q("torrent_history.json"), "\"completed\""));
    quit();
}

namespace {

// A link the server answers 404 fails at the Fetch with the server's answer and offers nothing to
// download; a link typed with blanks in its name keeps that name in the preview, the row and the
// file on disk.
class EndToEndNames : public EndToEnd {
protected:
    void refusedLinkAndSpacedName() {
        TestHttpServer server;
        server.route(q("/files/nothing-here.zip"), [](const Request &) { return Response::text(404, QByteArray(555, 'e'), "text/html"); });
        QByteArray body(3 * 1024 * 1024 + 11, Qt::Uninitialized);
        for (qsizetype i = 0; i < body.size(); ++i) body[i] = char((i * 131) >> 3);
        server.route(q("/files/my report 2024.pdf"), [body](const Request &) {
            Response r;
            r.body = body;
            r.honorRanges = true;
            r.header("Content-Type", "application/pdf");
            return r;
        });
        const Texts &t = kEnglish;
        const QString refused = q("Server returned 404");
        const QString name = q("my report 2024.pdf");

        // The first start's guide, closed by its button (clicked again should the first click fall
        // in the moment the page takes over from the splash).
        start();
        const Screen ready = clickUntil(t.gotIt, q("push button"), [&](const Screen &s) { return s.shows(q(t.noDownloads)); });
        ASSERT_TRUE(ready.shows(q(t.noDownloads))) << ready.dump();
        ASSERT_TRUE(click(t.urlBox, q("text"))) << read().dump();
        xdotool({q("type"), q("--delay"), q("5"), server.url(q("/files/nothing-here.zip"))});
        key("Return");
        const Screen failed = readUntilShown(refused.toUtf8().constData(), q("label"));
        shot(q("n1-refused"));
        ASSERT_TRUE(failed.shows(refused, q("label"))) << "the server's answer at the Fetch\n" << failed.dump();
        EXPECT_FALSE(failed.shows(q(t.directDownload), q("push button"))) << "nothing offered to download\n" << failed.dump();
        EXPECT_FALSE(failed.shows(q("nothing-here.zip"), q("label"))) << failed.dump();

        // The same box, now a name with blanks, typed as a person types it.
        ASSERT_TRUE(click(t.urlBox, q("text"))) << read().dump();
        key("ctrl+a");
        xdotool({q("type"), q("--delay"), q("5"), server.origin() + q("/files/") + name});
        key("Return");
        const Screen preview = readUntil([&](const Screen &s) { return s.shows(q(t.directDownload), q("push button")) && s.shows(name, q("label")); });
        shot(q("n2-spaced-preview"));
        ASSERT_TRUE(preview.shows(name, q("label"))) << "the preview keeps the name\n" << preview.dump();
        EXPECT_FALSE(preview.shows(refused, q("label"))) << "the old error is gone\n" << preview.dump();
        // Its download starts the row.
        const Screen started = clickUntil(t.directDownload, q("push button"),
                                          [&](const Screen &s) { return !s.shows(q(t.directDownload), q("push button")); });
        ASSERT_FALSE(started.shows(q(t.directDownload), q("push button"))) << started.dump();

        QString file;
        ASSERT_TRUE(waitUntil([&] {
            file = findFile(home + q("/Downloads"), name);
            return !file.isEmpty() && historyHolds(q("download_history.json"), "\"completed\"");
        }, 120s)) << "the file keeps its name on disk\n" << program->output.toStdString();
        QFile written(file);
        ASSERT_TRUE(written.open(QIODevice::ReadOnly));
        EXPECT_TRUE(written.readAll() == body);
        const Screen row = readUntil([&](const Screen &s) { return s.shows(q(t.completed), q("label")) && s.shows(name, q("label")); });
        shot(q("n3-spaced-completed"));
        EXPECT_TRUE(row.shows(name, q("label"))) << "and so does its row\n" << row.dump();
        quit();
    }
};

} // namespace

TEST(EndToEndOnADisplay, ARefusedLinkFailsAtTheFetchAndANameWithBlanksIsKept) {
    if (!haveTheDesktopTools()) GTEST_SKIP() << kTools;
    XDisplay display(XDisplay::With::windowManager);
    ASSERT_TRUE(display.up());
    display.runChild(q("EndToEndNames"), q("ARefusedLinkFailsAtTheFetchAndANameWithBlanksIsKept"));
}

TEST_F(EndToEndNames, DISABLED_ARefusedLinkFailsAtTheFetchAndANameWithBlanksIsKept) { refusedLinkAndSpacedName(); }

namespace {

// The processes that descend from a process (QtWebEngine's zygote and renderers hang below the
// browser process), from the children lists of all its threads.
QList<qint64> descendantsOf(qint64 root) {
    QList<qint64> found;
    QList<qint64> open{root};
    while (!open.isEmpty()) {
        const qint64 pid = open.takeFirst();
        QDirIterator threads(q("/proc/%1/task").arg(pid), QDir::Dirs | QDir::NoDotAndDotDot);
        while (threads.hasNext()) {
            QFile children(threads.next() + q("/children"));
            if (!children.open(QIODevice::ReadOnly)) continue;
            for (const QByteArray &word : children.readAll().split(' ')) {
                bool ok = false;
                const qint64 child = word.trimmed().toLongLong(&ok);
                if (ok && !found.contains(child)) {
                    found << child;
                    open << child;
                }
            }
        }
    }
    return found;
}

QByteArray commandOf(qint64 pid) {
    QFile comm(q("/proc/%1/comm").arg(pid));
    return comm.open(QIODevice::ReadOnly) ? comm.readAll().trimmed() : QByteArray();
}

// Ended: gone, or a zombie that nobody reaps (a container's first process may not).
bool ended(qint64 pid) {
    QFile stat(q("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return true;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    return close < 0 || text.mid(close + 2, 1) == "Z";
}

// The program with its web module loaded, ended the ways a person or the session ends it.
class EndToEndExit : public EndToEnd {
protected:
    enum class Way { terminate, interrupt, closeDialogQuit };

    void endWithTheBrowserOpen(Way way) {
        // The blank start page stays on this machine: no background traffic of the web engine.
        env.insert(q("QTWEBENGINE_CHROMIUM_FLAGS"), q("--disable-background-networking --disable-component-update"));
        // A finished download and a running one (its server holds the body after a first part),
        // restored from the stored list.
        auto release = std::make_shared<bool>(false);
        TestHttpServer server;
        server.route(q("/big.bin"), [release](const Request &) {
            Response r;
            r.body = QByteArray(8 * 1024 * 1024, 'z');
            r.honorRanges = true;
            r.holdAfter = 64 * 1024;
            r.release = release;
            return r;
        });
        const QString documents = home + q("/Documents");
        ASSERT_TRUE(QDir().mkpath(documents));
        {
            QFile history(documents + q("/download_history.json"));
            ASSERT_TRUE(history.open(QIODevice::WriteOnly));
            history.write(QStringLiteral(R"([{"id":"task_4","url":"https://example.com/a.zip","info":{"id":"a","title":"a.zip",)"
                                         R"("isDirect":true},"status":"completed"},{"id":"task_5","url":"%1","info":{"id":"b",)"
                                         R"("title":"big.bin","isDirect":true},"status":"downloading"}])")
                              .arg(server.url(q("/big.bin")))
                              .toUtf8());
        }

        start();
        if (HasFatalFailure()) return;
        // The first start's guide, over the list this time.
        const Screen list = clickUntil(kEnglish.gotIt, q("push button"), [](const Screen &s) {
            return !s.shows(q(kEnglish.gotIt)) && s.shows(q("big.bin"), q("label"));
        });
        ASSERT_FALSE(list.shows(q(kEnglish.gotIt))) << list.dump();
        const qint64 pid = program->process->processId();
        ASSERT_TRUE(click("In-App Browser", q("push button"))) << read().dump();
        QList<qint64> web;
        ASSERT_TRUE(waitUntil([&] {
            web.clear();
            for (qint64 child : descendantsOf(pid))
                if (commandOf(child).startsWith("QtWebEngine")) web << child;
            return !web.isEmpty();
        }, 120s)) << "the browser starts its web processes\n" << program->output.toStdString();
        ASSERT_TRUE(waitUntil([&] { return !findFile(home + q("/Downloads"), q("big.bin.download")).isEmpty(); }, 60s))
            << "the running download has its file\n" << program->output.toStdString();

        switch (way) {
        case Way::terminate:
            program->process->terminate();
            break;
        case Way::interrupt:
            ::kill(pid_t(pid), SIGINT);
            break;
        case Way::closeDialogQuit: {
            xdotool({q("key"), q("--window"), QString::fromLatin1(window), q("alt+F4")});
            const Screen asked = readUntilShown("Zorbel is still downloading");
            ASSERT_TRUE(asked.shows(q("Zorbel is still downloading"))) << asked.dump();
            ASSERT_TRUE(click("Quit", q("push button"))) << read().dump();
            break;
        }
        }
        ASSERT_TRUE(waitUntil([this] { return program->process->state() == QProcess::NotRunning; }, 120s));
        program->printed("");
        EXPECT_EQ(program->process->exitStatus(), QProcess::NormalExit) << program->output.toStdString();
        EXPECT_EQ(program->process->exitCode(), 0) << program->output.toStdString();
        for (qint64 child : web)
            EXPECT_TRUE(waitUntil([child] { return ended(child); }, 120s)) << "web process " << child << " left behind";
        // The list is kept, the running download paused.
        EXPECT_TRUE(historyHolds(q("download_history.json"), "\"task_4\"")) << program->output.toStdString();
        EXPECT_TRUE(historyHolds(q("download_history.json"), "\"isPaused\":true")) << program->output.toStdString();
    }
};

} // namespace

TEST(EndToEndOnADisplay, EveryWayOutWithTheWebModuleLoadedEndsCleanly) {
    if (!haveTheDesktopTools()) GTEST_SKIP() << kTools;
    XDisplay display(XDisplay::With::windowManager);
    ASSERT_TRUE(display.up());
    for (const char *way : {"Terminated", "Interrupted", "QuitFromTheCloseQuestion"})
        display.runChild(q("EndToEndExit"), q(way));
}

TEST_F(EndToEndExit, DISABLED_Terminated) { endWithTheBrowserOpen(Way::terminate); }
TEST_F(EndToEndExit, DISABLED_Interrupted) { endWithTheBrowserOpen(Way::interrupt); }
TEST_F(EndToEndExit, DISABLED_QuitFromTheCloseQuestion) { endWithTheBrowserOpen(Way::closeDialogQuit); }
