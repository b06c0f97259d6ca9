#include "desktop/mini_window_service.h"
#include "desktop/window_state_service.h"

#include "core/clock.h"
#include "core/json.h"
#include "core/preferences.h"
#include "platform/window.h"
#include "support/event_loop.h"
#include "support/log_capture.h"

#include <QTemporaryDir>
#include <QWindow>

#include <gtest/gtest.h>

using namespace zorbel;
using namespace std::chrono_literals;
using zorbel::test::runSync;

namespace {

class WindowServicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        prefs = std::make_shared<FilePreferences>(tmp.filePath(QStringLiteral("p.ini")));
        Preferences::setInstance(prefs);
        window.resize(860, 600);
        MainWindow::set(&window);
    }
    void TearDown() override {
        MainWindow::set(nullptr);
        Preferences::setInstance(nullptr);
        Clock::reset();
    }
    QTemporaryDir tmp;
    std::shared_ptr<FilePreferences> prefs;
    QWindow window;
};

} // namespace

TEST_F(WindowServicesTest, BoundsAreRestoredSavedAfterMovesAndFlushed) {
    prefs->setString(QLatin1String(WindowStateService::kPrefsKey), QStringLiteral(R"({"x":40,"y":50,"width":900,"height":640,"maximized":true})"));
    WindowStateService &service = WindowStateService::instance();
    runSync(service.restore());
    EXPECT_EQ(window.geometry(), QRect(40, 50, 900, 640));
    window.show();
    runSync(service.applyPendingMaximize());
    EXPECT_TRUE(window.windowStates() & Qt::WindowMaximized);
    window.showNormal();

    Clock::setSpeedup(20);
    window.setGeometry(QRect(60, 70, 800, 560));
    ASSERT_TRUE(test::waitUntil([this]() {
        const auto v = prefs->getString(QLatin1String(WindowStateService::kPrefsKey));
        return v && json::integer(json::parse(v->toUtf8()), "width") == 800;
    }, 5s));

    window.setGeometry(QRect(61, 71, 810, 570));
    runSync(service.flush());
    const Json saved = json::parse(prefs->getString(QLatin1String(WindowStateService::kPrefsKey))->toUtf8());
    EXPECT_EQ(json::integer(saved, "width"), 810);
    EXPECT_FALSE(json::boolean(saved, "maximized", true));
}

TEST_F(WindowServicesTest, MiniFormComesAndGoesAndOnlyPublishesWhileShown) {
    MiniWindowService &mini = MiniWindowService::instance();
    window.setGeometry(QRect(10, 20, 860, 600));
    window.show();
    mini.update(QStringLiteral("task_1"), false, QStringLiteral("1 MB/s"), QStringLiteral("a"), 10);
    EXPECT_EQ(mini.progress().id, QString()) << "nothing published while the mini form is off";

    int visibleChanges = 0;
    QObject::connect(&mini, &MiniWindowService::visibleChanged, [&visibleChanges]() { ++visibleChanges; });
    runSync(mini.show());
    EXPECT_TRUE(mini.visible());
    EXPECT_EQ(window.width(), MiniWindowService::kWidth);
    mini.update(QStringLiteral("task_1"), true, QStringLiteral("1 MB/s"), QStringLiteral("a"), 10);
    EXPECT_EQ(mini.progress().id, QStringLiteral("task_1"));
    EXPECT_TRUE(mini.progress().paused);

    runSync(mini.close());
    runSync(mini.close());
    EXPECT_FALSE(mini.visible());
    EXPECT_EQ(window.geometry(), QRect(10, 20, 860, 600));
    EXPECT_EQ(visibleChanges, 2);
}
