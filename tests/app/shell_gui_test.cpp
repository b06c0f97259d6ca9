/*
 * Starts the QML shell inside the test process and checks what a user would see of it: the
 * window's size and colours, the layout direction, the mini form, a second copy's arguments and
 * the close button. The fixture builds channel, engine and App in SetUp and waits for a ready
 * provider and a visible window; the tests then reach into the QML tree by object name.
 * MiniWindowService, SingleInstanceService and MainWindow hold process-wide state, so TearDown
 * puts them back for the next test. State that settles through animations or events is checked
 * with waitUntil.
 */
#include "app/app.h"
#include "core/preferences.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QScreen>
#include <QQmlProperty>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>

#include <QtQml/qqmlextensionplugin.h>

#include "desktop/mini_window_service.h"
#include "desktop/window_state_service.h"
#include "desktop/single_instance_service.h"
#include "platform/single_instance.h"
#include "platform/window.h"
#include "providers/startup_fixture.h"

Q_IMPORT_QML_PLUGIN(ZorbelPlugin)

using namespace zorbel;
using namespace zorbel::test;

namespace {

// The program's start-up in this process: the single-instance channel in the temporary folder,
// the real QML shell, the real provider start-up.
class ShellTest : public StartupFixture {
protected:
    void SetUp() override {
        StartupFixture::SetUp();
        // Once, before the first QML file is loaded.
        static const bool styled = [] {
            QQuickStyle::setStyle(QStringLiteral("Material"));
            return true;
        }();
        (void)styled;
        channelFolder = temp.filePath(q("run"));
        QDir().mkpath(channelFolder);
        // Set before the App runs, so that this process claims the channel in the test's folder.
        // The later-copy test must use the same name and folder to meet it.
        SingleInstanceService::setChannel(std::make_shared<LocalSocketChannel>(q("zorbel_shell_test"), channelFolder));
        // Not the first start: the first-run guide would stand over the home screen.
        Preferences::instance()->setBool(q("zorbel_guide_seen"), true);
        engine = std::make_unique<QQmlApplicationEngine>();
        app = std::make_unique<App>(provider.get(), &theme);
        runSync(app->run({}, engine.get()));
        // Assigned after run, so this counter is what stays in place. It records the request to
        // end while the window stays alive.
        provider->destroyWindow = [this] { ++destroyed; };
        // value(0) gives a null pointer when the QML file failed to load and there is no root
        // object, and the assertion below then stops the test before its body.
        window = qobject_cast<QQuickWindow *>(engine->rootObjects().value(0));
        ASSERT_TRUE(window);
        ASSERT_TRUE(waitUntil([this] { return provider->ready && window->isVisible(); }));
    }
    // The mini form is closed while the engine still lives. Left to the destructor, app would go
    // before engine, as members end in reverse order; the explicit resets make the QML objects go
    // first. MainWindow is cleared because its window ended with the engine.
    void TearDown() override {
        runSync(MiniWindowService::instance().close());
        engine.reset();
        app.reset();
        MainWindow::set(nullptr);
        SingleInstanceService::reset();
        StartupFixture::TearDown();
    }

    QQuickItem *home() const { return window->findChild<QQuickItem *>(q("home")); }
    QQuickItem *mini() const { return window->findChild<QQuickItem *>(q("miniForm")); }
    // The current page of the normal screens (the splash, then the home screen).
    QObject *homeItem() const {
        // A property that is missing or holds no object reads as nullptr, so callers must assert
        // or wait before they use the result.
        QObject *screens = home() ? home()->property("item").value<QObject *>() : nullptr;
        return screens ? screens->property("currentItem").value<QObject *>() : nullptr;
    }
    QObject *miniItem() const { return mini() ? mini()->property("item").value<QObject *>() : nullptr; }

    QString channelFolder;
    std::unique_ptr<QQmlApplicationEngine> engine;
    std::unique_ptr<App> app;
    // Owned by the engine as its root object, so it dangles once TearDown has reset the engine.
    QQuickWindow *window = nullptr;
};

TEST_F(ShellTest, OpensTheWindowWithItsOptionsAndTheStartScreen) {
    EXPECT_EQ(window->title(), q("Zorbel"));
    EXPECT_EQ(window->minimumSize(), QSize(700, 500));
    // No saved bounds yet: the default size for this display, centred on it.
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // toSize rounds the computed default to whole pixels, as a window's size must be; both sides
    // are compared as QSizeF.
    EXPECT_EQ(QSizeF(window->size()), WindowStateService::_defaultSize(QSizeF(area.size())).toSize().toSizeF());
    EXPECT_EQ(window->geometry().center(), area.center());
    EXPECT_EQ(MainWindow::get(), window);
    EXPECT_TRUE(app->started());
    ASSERT_TRUE(homeItem());
    EXPECT_EQ(homeItem()->objectName(), q("splashScreen")) << "the normal screens begin with the splash";
    EXPECT_TRUE(waitUntil([this] { return homeItem() && homeItem()->objectName() == q("homeScreen"); }))
        << "the home screen takes over";
}

TEST_F(ShellTest, FollowsTheThemeNotifier) {
    // Material.theme is an attached property: without the window's QML context the name Material
    // could not be resolved and the read would give 0.
    const auto material = [this] { return QQmlProperty::read(window, q("Material.theme"), qmlContext(window)).toInt(); };
    theme.setDark(true);
    EXPECT_TRUE(waitUntil([&] { return window->color() == QColor::fromRgba(AppTheme::dark().bg); }));
    const int dark = material();
    theme.setDark(false);
    EXPECT_TRUE(waitUntil([&] { return window->color() == QColor::fromRgba(AppTheme::light().bg); })) << "animated, then settled";
    EXPECT_NE(material(), dark);
    theme.setDark(true);
    EXPECT_TRUE(waitUntil([&] { return material() == dark; }));
}

TEST_F(ShellTest, LaysOutRightToLeftInArabicOnly) {
    const auto mirrored = [this] { return QQmlProperty::read(home(), q("LayoutMirroring.enabled"), qmlContext(home())).toBool(); };
    struct Case {
        AppLang lang;
        bool rtl;
    };
    // Arabic comes twice, so the switch is tried in both directions. There is no wait: the
    // mirroring has to follow setLanguage at once.
    for (const Case c : {Case{AppLang::ar, true}, Case{AppLang::fr, false}, Case{AppLang::ar, true}, Case{AppLang::en, false}}) {
        S::setLanguage(c.lang);
        EXPECT_EQ(mirrored(), c.rtl) << toString(c.lang).toStdString();
    }
}

TEST_F(ShellTest, ShowsTheMiniFormWhileItIsOnAndKeepsTheHomeScreen) {
    ASSERT_TRUE(waitUntil([this] { return homeItem() && homeItem()->objectName() == q("homeScreen"); }));
    QObject *homeScreen = homeItem();
    // Marks this instance's state, so that the end of the test can tell a kept screen from a
    // rebuilt one.
    homeScreen->setProperty("tab", 1);
    runSync(MiniWindowService::instance().show());
    EXPECT_TRUE(waitUntil([this] { return miniItem() && miniItem()->metaObject()->indexOfProperty("progress") >= 0; }));
    EXPECT_FALSE(home()->isVisible()) << "the normal screens are hidden";
    runSync(MiniWindowService::instance().close());
    EXPECT_TRUE(waitUntil([this] { return home()->isVisible() && !miniItem(); }));
    EXPECT_EQ(homeItem(), homeScreen) << "the same home screen, not a new splash";
    EXPECT_EQ(homeScreen->property("tab").toInt(), 1);
}

TEST_F(ShellTest, ArgumentsOfALaterCopySurfaceTheWindow) {
    window->hide();
    ASSERT_FALSE(window->isVisible());
    // A second channel object with the same name and folder plays the later copy within this
    // process.
    LocalSocketChannel later(q("zorbel_shell_test"), channelFolder);
    EXPECT_FALSE(later.claim()) << "the first copy holds the channel";
    EXPECT_TRUE(runSync(later.hand({q("https://example.com/c.zip")})));
    EXPECT_TRUE(waitUntil([this] { return window->isVisible(); }));
}

TEST_F(ShellTest, CloseButtonIsIntercepted) {
    provider->settings->minimizeToTray = false;
    window->close();
    EXPECT_TRUE(waitUntil([this] { return destroyed == 1; }));
    // By default QWindow::close destroys the platform window, which would make handle() null; a
    // handle that is still there shows that the close event was refused.
    EXPECT_TRUE(window->handle()) << "the program, not the toolkit, decides the end";
}

} // namespace
