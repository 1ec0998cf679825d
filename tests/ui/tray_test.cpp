// The tray icon's menu and clicks. There is no system tray offscreen, so the
// icon shows nothing, and its actions must work all the same.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QTimer>

#include "kstvsync/ui/tray.h"
#include "ui_support.h"

namespace kstvsync::testing {
namespace {

class TrayTest : public UiTest {
protected:
    // Declared before tray, so the window already exists when make_tray runs.
    std::unique_ptr<ui::MainWindow> win = make_window();
    ui::Tray tray = ui::make_tray(*qApp, *win, svc, QIcon());
    // The tray menu's action at position i; the numbers match the order checked in MenuAndTooltip.
    QAction* action(int i) { return tray.icon->contextMenu()->actions().at(i); }
};

TEST_F(TrayTest, MenuAndTooltip) {
    EXPECT_EQ(tray.icon->toolTip(), "Kestrova Files Sync");
    const auto actions = tray.icon->contextMenu()->actions();
    ASSERT_EQ(actions.size(), 5);
    EXPECT_EQ(actions[0]->text(), "Open Kestrova Files Sync");
    EXPECT_EQ(actions[1]->text(), "Sync now");
    EXPECT_EQ(actions[2]->text(), "Pause");
    EXPECT_TRUE(actions[3]->isSeparator());
    EXPECT_EQ(actions[4]->text(), "Quit");
    // The Pause entry the tray keeps is the menu's third action.
    EXPECT_EQ(tray.pause, actions[2]);
}

TEST_F(TrayTest, ActionsReachTheWindowServiceAndApplication) {
    EXPECT_FALSE(win->isVisible());
    action(0)->trigger();
    EXPECT_TRUE(win->isVisible());

    action(1)->trigger();
    action(2)->trigger();
    EXPECT_EQ(action(2)->text(), "Resume");
    action(2)->trigger();
    EXPECT_EQ(action(2)->text(), "Pause");
    EXPECT_EQ(svc.calls, (std::vector<std::string>{"sync_now", "set_paused(true)",
                                                     "set_paused(false)"}));

    // Queued so Quit fires inside exec(); exec returning 0 shows the application loop ended.
    QTimer::singleShot(0, action(4), &QAction::trigger);
    EXPECT_EQ(qApp->exec(), 0);  // Quit ended the loop
}

TEST_F(TrayTest, OnlyAClickOrDoubleClickShowsTheWindow) {
    const struct {
        QSystemTrayIcon::ActivationReason reason;
        bool shows;
    } cases[] = {{QSystemTrayIcon::Trigger, true},
                 {QSystemTrayIcon::DoubleClick, true},
                 {QSystemTrayIcon::Context, false},
                 {QSystemTrayIcon::MiddleClick, false},
                 {QSystemTrayIcon::Unknown, false}};
    for (const auto& c : cases) {
        win->hide();
        // Emitted directly, since there is no system tray offscreen to click.
        emit tray.icon->activated(c.reason);
        EXPECT_EQ(win->isVisible(), c.shows) << c.reason;
    }
}

// Pausing from the window leaves the tray text at "Pause". The tray entry still acts on the
// service's paused state, so pressing it here resumes.
TEST_F(TrayTest, AWindowPauseLeavesTheTrayEntryAsItWas) {
    win->pause_btn->click();
    EXPECT_TRUE(svc.paused());
    EXPECT_EQ(action(2)->text(), "Pause");
    action(2)->trigger();  // resumes
    EXPECT_FALSE(svc.paused());
    EXPECT_EQ(action(2)->text(), "Pause");
}

}  // namespace
}  // namespace kstvsync::testing
