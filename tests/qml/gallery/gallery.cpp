// Renders every screen and shared control in the dark and the light theme, in English, Arabic and
// French, and writes one PNG per combination to the folder given as the first argument
// (build/gallery by default). For a person to look at; scripts/gallery.sh runs it under Xvfb.

#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QQmlApplicationEngine>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>

#include <QtQml/qqmlextensionplugin.h>

#include <algorithm>
#include <cstdio>

#include "app/app_theme.h"
#include "app/provider_qml.h"
#include "app/qml_types.h"
#include "l10n/strings.h"
#include "providers/download_provider.h"
#include "test_support.h"
#include "web/browser_session_wiring.h"
#include "web/in_app_browser.h"
#include "web/web_engine.h"

Q_IMPORT_QML_PLUGIN(ZorbelPlugin)

namespace {

void settle(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // Pages the loader let go of (and their popups) go now, not at the end of the run.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

struct Page {
    const char *name;
    QSize size;
};

} // namespace

int main(int argc, char **argv) {
    // The in-app browser's page needs QtWebEngine, started before the application object.
    zorbel::web::initialize();
    QGuiApplication app(argc, argv);
    QStandardPaths::setTestModeEnabled(true);
    QQuickStyle::setStyle(QStringLiteral("Material"));
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("gallery");
    // --quick (the suite's run): every page is still built and written, without waiting for its
    // animations to end.
    const bool quick = argc > 2 && QByteArray(argv[2]) == "--quick";
    const int settleMs = quick ? 150 : 700;
    QDir().mkpath(folder);

    zorbel::test::TestSupport support;
    QTemporaryDir profile;
    zorbel::InAppBrowser::instance().setStorageRoot(profile.filePath(QStringLiteral("browser")));
    zorbel::web::connectBrowserSession();
    zorbel::registerQmlTypes(support.qml());
    // The pages seed their tasks, torrents and previews through the tests' support object.
    qmlRegisterSingletonInstance("ZorbelTest", 1, 0, "TestSupport", &support);
    QQmlApplicationEngine engine;
    zorbel::prepareQmlEngine(engine);
    engine.load(QUrl::fromLocalFile(QStringLiteral(GALLERY_DIR "/Gallery.qml")));
    auto *window = engine.rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow *>(engine.rootObjects().first());
    if (!window) {
        std::fprintf(stderr, "gallery: the window could not be created\n");
        return 1;
    }

    const Page pages[] = {{"controls", {860, 640}},          {"sheet", {860, 600}},
                          {"splash", {860, 600}},            {"mini", {340, 120}},
                          {"home-empty", {1000, 640}},       {"home-empty-wide", {1600, 640}},
                          {"home-full", {1000, 900}},        {"home-full-wide", {1600, 900}},
                          {"home-torrents", {1000, 640}},    {"home-preview", {1000, 640}},    {"home-install", {1000, 640}},
                          {"home-extension", {1000, 640}},  {"home-close-no-tray", {1000, 640}},
                          {"downloads", {860, 600}},         {"downloads-empty", {860, 600}},
                          {"downloads-nomatch", {860, 600}}, {"torrents-empty", {860, 600}},
                          {"torrent-add", {860, 600}},       {"torrent-confirm", {860, 600}},
                          {"torrent-magnet", {860, 600}},    {"preview-youtube", {860, 460}},
                          {"preview-site", {860, 460}},      {"preview-direct", {860, 460}},
                          {"formats", {860, 640}},           {"formats-audio", {860, 640}},
                          {"rename", {860, 460}},
                          {"focus-preview-direct", {860, 460}}, {"focus-preview-site", {860, 460}},
                          {"focus-settings", {860, 900}},
                          {"date-picker", {860, 640}},       {"time-picker", {860, 640}},
                          {"rows", {860, 1000}},             {"row-menu", {860, 1000}},
                          {"row-rename", {860, 600}},        {"row-delete", {860, 600}},
                          {"row-remove", {860, 600}},
                          {"row-properties", {860, 1000}},   {"torrent-rows", {860, 860}},
                          {"torrent-row-menu", {860, 860}},  {"torrent-row-actions", {860, 860}},
                          {"torrent-row-properties", {860, 860}},
                          {"settings-1", {860, 900}},        {"settings-2", {860, 900}},
                          {"settings-3", {860, 900}},        {"settings-4", {860, 900}},
                          {"settings-5", {860, 900}},        {"settings-6", {860, 900}},
                          {"settings-about", {860, 900}},    {"guide", {860, 700}},
                          {"guide-end", {860, 700}},         {"browser", {860, 600}},
                          {"browser-failed", {860, 600}},
                          {"long-rows", {860, 1000}},        {"long-torrent-rows", {860, 860}},
                          {"long-torrent-properties", {860, 860}}, {"long-torrent-confirm", {860, 600}},
                          {"long-preview-direct", {860, 460}}, {"long-preview-site", {860, 460}},
                          {"long-row-properties", {860, 1000}}, {"long-row-delete", {860, 600}},
                          {"long-home", {1000, 900}}};
    // ZORBEL_GALLERY_ONLY: the pages whose names start with one of these comma-separated prefixes.
    const QStringList only = qEnvironmentVariable("ZORBEL_GALLERY_ONLY").split(u',', Qt::SkipEmptyParts);
    // ZORBEL_GALLERY_LANGS: the languages, comma-separated (all three by default).
    QList<zorbel::AppLang> langs;
    for (const QString &name : qEnvironmentVariable("ZORBEL_GALLERY_LANGS", QStringLiteral("en,ar,fr")).split(u',', Qt::SkipEmptyParts)) {
        if (const auto lang = zorbel::appLangFromString(name.trimmed())) langs.append(*lang);
    }
    // ZORBEL_GALLERY_SIZE=WxH: every page at that window size (the smallest window, a small screen).
    QSize forcedSize;
    if (const QStringList wh = qEnvironmentVariable("ZORBEL_GALLERY_SIZE").split(u'x'); wh.size() == 2)
        forcedSize = QSize(wh[0].toInt(), wh[1].toInt());
    int written = 0;
    settle(1500); // the first frames compile their shaders
    for (const Page &page : pages) {
        if (!only.isEmpty() && std::none_of(only.cbegin(), only.cend(), [&page](const QString &prefix) {
                return QString::fromLatin1(page.name).startsWith(prefix);
            }))
            continue;
        for (const bool dark : {true, false}) {
            for (const zorbel::AppLang lang : std::as_const(langs)) {
                support.reset();
                if (!dark) support.qml()->toggleTheme();
                support.qml()->provider()->setLanguage(lang);
                window->setProperty("page", QString());
                settle(50);
                window->resize(forcedSize.isValid() ? forcedSize : page.size);
                window->setProperty("page", QString::fromLatin1(page.name));
                settle(settleMs); // popups, sheets and the theme's colour animation end
                if (QByteArray(page.name).startsWith("browser")) settle(quick ? 300 : 1500); // the page loads and paints
                const QString path = QStringLiteral("%1/%2-%3-%4.png")
                                         .arg(folder, QString::fromLatin1(page.name),
                                              dark ? QStringLiteral("dark") : QStringLiteral("light"),
                                              zorbel::toString(lang));
                if (!window->grabWindow().save(path)) {
                    std::fprintf(stderr, "gallery: could not write %s\n", qPrintable(path));
                    return 1;
                }
                std::printf("%s\n", qPrintable(path));
                ++written;
            }
        }
    }
    window->setProperty("page", QString());
    settle(50);
    zorbel::InAppBrowser::instance().dropProfile();
    support.reset();
    std::printf("gallery: %d pictures in %s\n", written, qPrintable(folder));
    return 0;
}
