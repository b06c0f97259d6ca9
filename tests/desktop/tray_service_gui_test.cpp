#include "desktop/tray_service.h"

#include "core/clock.h"
#include "platform/tray.h"
#include "support/event_loop.h"

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QPointer>

#include <gtest/gtest.h>

#include "l10n/strings.h"

using namespace zorbel;
using namespace std::chrono_literals;
using zorbel::test::runSync;

namespace {

// The real Qt tray icon; the offscreen test desktop has no tray, so its check is skipped.
class TrayServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto icon = std::make_unique<QtTrayIcon>(/*assumeAvailable=*/true);
        tray = std::make_unique<TrayService>(std::move(icon));
        runSync(tray->init());
        ASSERT_TRUE(tray->isSetUp());
    }
    void TearDown() override {
        runSync(tray->dispose());
        Clock::reset();
    }
    std::unique_ptr<TrayService> tray;
};

} // namespace

TEST_F(TrayServiceTest, TooltipChangesAtMostEvery1500Ms) {
    EXPECT_EQ(tray->toolTip(), QStringLiteral("Zorbel"));
    tray->update(QStringLiteral("1 downloading — 2.0 MB/s"));
    EXPECT_EQ(tray->toolTip(), QStringLiteral("1 downloading — 2.0 MB/s"));

    // Too soon after the last change: dropped, not kept for later.
    tray->update(QStringLiteral("1 downloading — 2.5 MB/s"));
    EXPECT_EQ(tray->toolTip(), QStringLiteral("1 downloading — 2.0 MB/s"));
    Clock::advance(1400ms);
    tray->update(QStringLiteral("1 downloading — 2.6 MB/s"));
    EXPECT_EQ(tray->toolTip(), QStringLiteral("1 downloading — 2.0 MB/s"));
    Clock::advance(200ms);
    EXPECT_EQ(tray->toolTip(), QStringLiteral("1 downloading — 2.0 MB/s")) << "a dropped text never shows later";

    tray->update(QStringLiteral("1 downloading — 3.0 MB/s"));
    EXPECT_EQ(tray->toolTip(), QStringLiteral("1 downloading — 3.0 MB/s"));

    // The same text again is dropped even when the interval has passed; it does not restart it.
    Clock::advance(1600ms);
    tray->update(QStringLiteral("1 downloading — 3.0 MB/s"));
    tray->update(QString());
    EXPECT_EQ(tray->toolTip(), QStringLiteral("Zorbel")) << "an empty text shows the product name";
}

TEST_F(TrayServiceTest, IdleForgetsTheLastTextAndShowsTheName) {
    tray->update(QStringLiteral("busy"));
    tray->idle();
    EXPECT_EQ(tray->toolTip(), QStringLiteral("Zorbel"));
    Clock::advance(1600ms);
    tray->update(QStringLiteral("busy"));
    EXPECT_EQ(tray->toolTip(), QStringLiteral("busy")) << "after idle the old text counts as new";
}

TEST_F(TrayServiceTest, MenuKeysCallTheirCallbacks) {
    QStringList calls;
    tray->onPauseAll = [&calls]() { calls << QStringLiteral("pause"); };
    tray->onResumeAll = [&calls]() { calls << QStringLiteral("resume"); };
    tray->onOpenFolder = [&calls]() { calls << QStringLiteral("folder"); };
    tray->onQuit = [&calls]() { calls << QStringLiteral("quit"); };
    for (const char *key : {"pause_all", "resume_all", "open_folder", "quit", "show", "unknown"}) tray->trigger(QString::fromLatin1(key));
    EXPECT_EQ(calls, (QStringList{QStringLiteral("pause"), QStringLiteral("resume"), QStringLiteral("folder"), QStringLiteral("quit")}));
}

// Quit from the icon's menu removes the icon and its menu (the program's quit does). It runs once
// the menu has finished with the key or click that chose it, never inside the menu's own handling,
// where removing the menu corrupted the heap and the program crashed on its way out.
TEST_F(TrayServiceTest, QuitFromTheMenuRemovesTheMenuOnlyAfterTheMenuHasDoneItsPart) {
    QMenu *menu = nullptr;
    QAction *quit = nullptr;
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        auto *candidate = qobject_cast<QMenu *>(widget);
        if (!candidate) continue;
        for (QAction *action : candidate->actions())
            if (action->text() == S::trayQuit()) {
                menu = candidate;
                quit = action;
            }
    }
    ASSERT_TRUE(menu && quit) << "the icon's menu with its Quit";
    const QPointer<QMenu> alive(menu);
    int quits = 0;
    tray->onQuit = [this, &quits] {
        ++quits;
        runSync(tray->dispose()); // as the program's quit does
    };
    menu->popup(QPoint(10, 10));
    menu->setActiveAction(quit);
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(menu, &press);
    EXPECT_TRUE(alive) << "the menu outlives its own handling of the key";
    ASSERT_TRUE(zorbel::test::waitUntil([&quits] { return quits == 1; }));
    EXPECT_FALSE(tray->isSetUp()) << "the icon is gone";
    EXPECT_FALSE(alive) << "and its menu";
}

TEST(TrayServiceNoTray, NothingHappensWithoutATray) {
    // The offscreen desktop has no tray: the service stays unset and ignores updates.
    TrayService tray(std::make_unique<QtTrayIcon>());
    runSync(tray.init());
    EXPECT_FALSE(tray.isSetUp());
    tray.update(QStringLiteral("x"));
    tray.idle();
    EXPECT_EQ(tray.toolTip(), QString());
    runSync(tray.dispose());
}
