/*
 * Checks the main window against the recording fake service from UiTest: how the header, tabs and
 * refresh timer are built, how on_status sets the header's text, colour and pause label, how
 * status calls from another thread are delivered, and what closing does with and without a tray.
 * The fixture's svc.calls records each service call as a string, so clicks are checked by the
 * exact sequence they produce. The last test switches to WindowServiceTest to run the same window
 * over the real service, where a sync round reports through the bridge.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>

#include "kstvsync/kstvsync.h"
#include "kstvsync/ui/main_window.h"
#include "kstvsync/ui/seams.h"
#include "ui_support.h"

namespace kstvsync::testing {
namespace {

using MainWindowFrame = UiTest;
using Calls = std::vector<std::string>;

TEST_F(MainWindowFrame, BuildsHeaderTabsAndTimer) {
    auto w = make_window();
    EXPECT_EQ(w->windowTitle(), ui::qstr(APP_NAME));
    EXPECT_EQ(w->size(), QSize(980, 700));
    EXPECT_EQ(w->centralWidget()->objectName(), "page");
    EXPECT_FALSE(w->isVisible());

    // Before any status arrives, the header holds this placeholder.
    EXPECT_EQ(w->status_lbl->text(), QString::fromUtf8("Starting\u2026"));
    EXPECT_EQ(w->status_lbl->objectName(), "status");
    EXPECT_EQ(w->sub_lbl->text(), "");
    EXPECT_EQ(w->sub_lbl->objectName(), "muted");
    EXPECT_EQ(w->sync_btn->text(), "Sync now");
    EXPECT_EQ(w->pause_btn->text(), "Pause");
    // property("flat") yields a bool variant, and toString turns true into "true", so this checks
    // that the button is flat.
    EXPECT_EQ(w->pause_btn->property("flat").toString(), "true");

    QStringList names;
    for (int i = 0; i < w->tabs->count(); ++i) names << w->tabs->tabText(i);
    EXPECT_EQ(names, QStringList({"Folders", "Activity", "Settings", "Account"}));
    // A fresh window opens on the Folders tab.
    EXPECT_EQ(w->tabs->currentIndex(), 0);

    EXPECT_TRUE(w->timer->isActive());
    EXPECT_EQ(w->timer->interval(), 3000);
    // The window owns the refresh timer as its Qt parent, so the timer is destroyed with the
    // window.
    EXPECT_EQ(w->timer->parent(), w.get());
    EXPECT_EQ(w->_last_bytes, 0);

    // Building the window calls nothing on the service; only the click adds the single sync_now
    // entry.
    EXPECT_TRUE(svc.calls.empty());
    w->sync_btn->click();
    EXPECT_EQ(svc.calls, Calls{"sync_now"});
}

TEST_F(MainWindowFrame, StatusTextAndColourPerKey) {
    auto w = make_window();
    const std::vector<std::pair<QString, QString>> cases{
        {"ok", "color:#34d399"},  {"syncing", "color:#5ab4ff"}, {"idle", "color:#9db2cc"},
        {"error", "color:#f87171"}, {"", "color:#e8eef7"},     {"unknown", "color:#e8eef7"},
    };
    for (const auto& [key, sheet] : cases) {
        // Wrapping the key in <b> tags checks that markup is not interpreted: with Qt::PlainText
        // the label shows the string exactly as passed.
        const QString text = "<b>" + key + "</b> text";  // shown as it is
        w->on_status(key, text);
        EXPECT_EQ(w->status_lbl->text(), text);
        EXPECT_EQ(w->status_lbl->textFormat(), Qt::PlainText);
        // Streaming the key names the failing case. The empty key and an unrecognised one both
        // fall back to the same default colour.
        EXPECT_EQ(w->status_lbl->styleSheet(), sheet) << key.toStdString();
    }
}

// Long texts in the header wrap or are cut within the window; they never
// widen it, not even for a while.
TEST_F(MainWindowFrame, LongHeaderTextsKeepTheWindowsWidth) {
    auto w = make_window();
    w->show();
    ASSERT_TRUE(wait_until([&] { return w->isVisible(); }));
    // The width is read after the window is shown, so later checks compare against the laid-out
    // width.
    const int width = w->width();
    // A host part of about 140 characters, far wider than the header unless the text wraps or is
    // cut.
    const QString host = "https://files." + QString(120, 'k') + ".example";
    w->on_status("offline", "Offline - Can't reach " + host + " (ConnectionError).");
    w->sub_lbl->setText(QString::fromUtf8("1023.9 MB/s  ·  ") + QString(80, 'x') +
                        " moved since start");
    // Pending layout events run first, so any widening, even a temporary one, already shows in
    // width().
    QApplication::processEvents();
    EXPECT_EQ(w->width(), width);
    EXPECT_LE(w->status_lbl->width(), width);
    // A short status afterwards must not leave the window at a different width either.
    w->on_status("ok", "Up to date");
    QApplication::processEvents();
    EXPECT_EQ(w->width(), width);
}

TEST_F(MainWindowFrame, PauseButtonFollowsTheServiceFlag) {
    auto w = make_window();
    w->pause_btn->click();
    // The click both calls the service and relabels the button at once, without waiting for a
    // status.
    EXPECT_EQ(svc.calls, Calls{"set_paused(true)"});
    EXPECT_EQ(w->pause_btn->text(), "Resume");
    w->on_status("paused", "Paused");
    EXPECT_EQ(w->pause_btn->text(), "Resume");

    // Someone else resumed: the next status brings the button back.
    svc.paused_flag = false;
    // on_status rereads the service's paused flag, so clearing the flag directly is enough for the
    // next status to restore Pause.
    w->on_status("ok", "Up to date");
    EXPECT_EQ(w->pause_btn->text(), "Pause");

    w->pause_btn->click();
    w->toggle_pause();  // as the tray's entry does
    // After the flag was cleared, the second click pauses again, and toggle_pause then resumes.
    // That gives the third entry, and the label ends on Pause.
    EXPECT_EQ(svc.calls, (Calls{"set_paused(true)", "set_paused(true)", "set_paused(false)"}));
    EXPECT_EQ(w->pause_btn->text(), "Pause");
}

TEST_F(MainWindowFrame, StatusFromTheLoopThreadArrivesQueued) {
    auto w = make_window();
    // emit_status makes a status callback out of the bridge; here it is called from a separate
    // std::thread, standing in for the sync loop.
    auto status = ui::emit_status(bridge);
    std::thread loop([&] { status("syncing", "Syncing Photos\u2026"); });
    loop.join();
    // After join the call has returned but the label is unchanged: the update is queued to the GUI
    // thread and runs only while wait_until lets events be processed.
    EXPECT_EQ(w->status_lbl->text(), QString::fromUtf8("Starting\u2026"));
    ASSERT_TRUE(wait_until([&] { return w->status_lbl->text() != QString::fromUtf8("Starting\u2026"); }));
    EXPECT_EQ(w->status_lbl->text(), QString::fromUtf8("Syncing Photos\u2026"));
    EXPECT_EQ(w->status_lbl->styleSheet(), "color:#5ab4ff");
}

TEST_F(MainWindowFrame, CloseHidesWithATray) {
    // ScopedSeam replaces the tray_available hook for this test's scope, so the result does not
    // depend on the desktop the tests run on.
    ScopedSeam<bool()> tray(ui::seams::tray_available, [] { return true; });
    auto w = make_window();
    w->show_normal();
    ASSERT_TRUE(w->isVisible());
    // close() returns false because the close event was ignored. The window is only hidden, and
    // show_normal brings it back.
    EXPECT_FALSE(w->close());  // the event was ignored
    EXPECT_TRUE(w->isHidden());
    w->show_normal();
    EXPECT_TRUE(w->isVisible());
}

TEST_F(MainWindowFrame, CloseQuitsWithoutATray) {
    ScopedSeam<bool()> tray(ui::seams::tray_available, [] { return false; });
    auto w = make_window();
    w->show_normal();
    bool closed = false;
    bool gave_up = false;
    // The close runs from inside the event loop started below, so a quit triggered by the close
    // can end QApplication::exec().
    QTimer::singleShot(0, w.get(), [&] { closed = w->close(); });
    // Only if the close failed to quit: the loop must end either way.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&] {
        gave_up = true;
        QApplication::quit();
    });
    // A 30-second limit: if the close does not quit, the guard ends exec() and sets gave_up, so
    // the test fails instead of hanging.
    guard.start(30000);
    QApplication::exec();
    guard.stop();
    EXPECT_FALSE(gave_up);
    // True here means the close event was accepted, unlike the tray case where close() returned
    // false.
    EXPECT_TRUE(closed);
    EXPECT_TRUE(w->isHidden());
}

using MainWindowOnService = WindowServiceTest;

TEST_F(MainWindowOnService, ButtonsReachTheServiceAndItsStatusTheHeader) {
    auto w = make_window();
    w->sync_btn->click();
    // On the real service, Sync now sets the _wake event, so the loop starts a round without
    // waiting out its interval.
    EXPECT_TRUE(svc->_wake.is_set());

    w->pause_btn->click();
    EXPECT_TRUE(svc->paused());
    EXPECT_EQ(w->pause_btn->text(), "Resume");

    // A round without a sign-in reports through the bridge.
    svc->set_paused(false);
    // Unpausing first lets the round run. With no account signed in, it reports Not signed in,
    // which reaches the header only through the queued bridge; hence the wait.
    round();
    ASSERT_TRUE(wait_until([&] { return w->status_lbl->text() == "Not signed in"; }));
    // The error colour; the label shows Pause again because set_paused(false) cleared the
    // service's flag.
    EXPECT_EQ(w->status_lbl->styleSheet(), "color:#f87171");
    EXPECT_EQ(w->pause_btn->text(), "Pause");
}

}  // namespace
}  // namespace kstvsync::testing
