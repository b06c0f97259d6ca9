/*
 * Checks how the main window's bounds are saved, restored and fitted to the displays, and how the
 * window turns into the mini form and back. The fixture puts a window and a preferences file of
 * its own behind MainWindow and Preferences; both must be set before a service is used, as the
 * services are shared instances that are handed neither. Bounds go from the window through the
 * service into the win* keys and back. The fitting rules are plain geometry and are tested without
 * the fixture.
 */
#include "desktop/mini_window_service.h"
#include "desktop/window_state_service.h"

#include "core/clock.h"
#include "core/json.h"
#include "core/preferences.h"
#include "platform/window.h"
#include "support/event_loop.h"
#include "support/log_capture.h"
#include "support/virtual_time.h"

#include <QGuiApplication>
#include <QScreen>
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
    // The window and the preferences end with the fixture while the service instances live on, so
    // the global pointers are cleared before those members are destroyed.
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
    // The offscreen display is 800 x 600: the saved rectangle is fitted to it.
    const QRectF area = QGuiApplication::primaryScreen()->availableGeometry();
    prefs->setString(QStringLiteral("winX"), QStringLiteral("40"));
    prefs->setString(QStringLiteral("winY"), QStringLiteral("50"));
    prefs->setString(QStringLiteral("winW"), QStringLiteral("700.5"));
    prefs->setString(QStringLiteral("winH"), QStringLiteral("500"));
    prefs->setBool(QStringLiteral("winMaximized"), true);
    WindowStateService &service = WindowStateService::instance();
    runSync(service.restore());
    const auto expected = WindowStateService::_fitToDisplays(QRectF(40, 50, 700.5, 500), {area});
    ASSERT_TRUE(expected);
    EXPECT_EQ(window.geometry(), expected->toRect());
    window.show();
    // Maximising is a separate step, taken after the window is shown with its restored bounds.
    runSync(service.applyPendingMaximize());
    EXPECT_TRUE(window.windowStates() & Qt::WindowMaximized);
    window.showNormal();

    // Ten moves within the delay end in one save of the last bounds.
    test::VirtualTime time;
    for (int i = 0; i < 10; ++i) window.setGeometry(QRect(60 + i, 70, 720, 510));
    // The last move has x = 60 + 9 = 69, so this value can only come from the final bounds.
    ASSERT_TRUE(test::waitUntil([this]() { return prefs->getString(QStringLiteral("winX")) == QStringLiteral("69"); }));
    EXPECT_EQ(prefs->getString(QStringLiteral("winW")), QStringLiteral("720"));

    window.setGeometry(QRect(61, 71, 730, 520));
    // flush() saves at once instead of waiting for the delay, so the new width can be read right
    // after it.
    runSync(service.flush());
    EXPECT_EQ(prefs->getString(QStringLiteral("winW")), QStringLiteral("730"));
    EXPECT_EQ(prefs->getBool(QStringLiteral("winMaximized")), false) << "un-maximising was written";

    // While maximised nothing new is saved for the bounds.
    window.showMaximized();
    runSync(service.flush());
    EXPECT_EQ(prefs->getString(QStringLiteral("winW")), QStringLiteral("730"));
    EXPECT_EQ(prefs->getBool(QStringLiteral("winMaximized")), true);
    window.showNormal();

    // Saved numbers that are text, zero or out of any display's reach count as nothing saved.
    for (const char *w : {"wide", "0", "1e300", "nan"}) {
        // Only the width changes; the other three keys keep usable numbers, so one bad value is
        // enough to void the whole rectangle.
        prefs->setString(QStringLiteral("winW"), QString::fromLatin1(w));
        EXPECT_FALSE(WindowStateService::_savedRect()) << w;
    }
}

TEST(WindowFitting, SavedRectanglesAreFittedToTheDisplaysThatExist) {
    const QRectF hd(0, 0, 1920, 1040);
    struct Case {
        const char *what;
        QRectF saved;
        QList<QRectF> areas;
        std::optional<QRectF> fit;
    };
    // From x = -710 a width of 860 reaches 150 into the display, too little to keep, while from
    // -700 it reaches 160 and is accepted, then moved to x = 0. A window at y = 900 and 600 high
    // is pulled up to 1040 - 600 = 440. Sizes above the display shrink to it.
    const std::vector<Case> cases = {
        {"inside one display", {100, 100, 860, 600}, {hd}, QRectF(100, 100, 860, 600)},
        {"on a display that is gone", {3000, 100, 860, 600}, {hd}, std::nullopt},
        {"larger than the display", {0, 0, 2000, 1200}, {hd}, QRectF(0, 0, 1920, 1040)},
        {"overlapping by 150 only", {-710, 100, 860, 600}, {hd}, std::nullopt},
        {"overlapping by 160", {-700, 100, 860, 600}, {hd}, QRectF(0, 100, 860, 600)},
        {"hanging off the bottom", {100, 900, 860, 600}, {hd}, QRectF(100, 440, 860, 600)},
        {"on the left display of two side by side", {-1500, 200, 900, 600}, {hd, QRectF(-1920, 0, 1920, 1040)},
         QRectF(-1500, 200, 900, 600)},
        {"on the display above", {300, -900, 900, 600}, {hd, QRectF(0, -1080, 1920, 1040)}, QRectF(300, -900, 900, 600)},
        {"small display keeps the window within it", {0, 0, 860, 600}, {QRectF(0, 0, 640, 480)}, QRectF(0, 0, 640, 480)},
        {"a display without size is skipped", {10, 10, 860, 600}, {QRectF(0, 0, 0, 0), hd}, QRectF(10, 10, 860, 600)},
        {"huge saved size", {0, 0, 1e9, 1e9}, {hd}, QRectF(0, 0, 1920, 1040)},
    };
    for (const Case &c : cases) EXPECT_EQ(WindowStateService::_fitToDisplays(c.saved, c.areas), c.fit) << c.what;

    EXPECT_EQ(WindowStateService::_defaultSize({1920, 1040}), QSizeF(860, 600));
    // Seventy percent of the area, 1024 x 0.7 = 716.8 and 728 x 0.7 = 509.6, compared with a
    // tolerance because 0.7 has no exact binary form. On 1920 x 1040 the same share would be 1344
    // x 728, so 860 x 600 acts as the upper limit.
    const QSizeF small = WindowStateService::_defaultSize({1024, 728});
    EXPECT_NEAR(small.width(), 716.8, 1e-9);
    EXPECT_NEAR(small.height(), 509.6, 1e-9);
    EXPECT_EQ(WindowStateService::_defaultSize({640, 480}), QSizeF(640, 480));
    EXPECT_EQ(WindowStateService::_defaultSize({0, 0}), QSizeF(860, 600));
}

TEST_F(WindowServicesTest, MiniFormComesAndGoesAndOnlyPublishesWhileShown) {
    MiniWindowService &mini = MiniWindowService::instance();
    // Within the 800 x 600 offscreen display: the return pulls the window into the work area.
    window.setGeometry(QRect(10, 20, 760, 560));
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
    EXPECT_EQ(window.geometry(), QRect(10, 20, 760, 560));
    // One change for show() and one for the first close(); the second close() finds the mini form
    // already gone and reports nothing.
    EXPECT_EQ(visibleChanges, 2);
}
