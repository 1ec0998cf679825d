/*
 * Builds the tray icon and its menu and returns both in a Tray, whose unique_ptrs own them because
 * the icon does not take ownership of the menu. The actions are children of the menu. Each
 * connection is given the window, the menu or the application as its context, so it ends when that
 * object goes. Clicking or double-clicking the icon, or choosing Open, restores the window. Pause
 * toggles through the window and then relabels itself.
 */
#include "kstvsync/ui/tray.h"

#include <QAction>
#include <QApplication>

#include "kstvsync/kstvsync.h"
#include "kstvsync/ui/foundation.h"
#include "kstvsync/ui/main_window.h"
#include "kstvsync/ui/ui_service.h"

namespace kstvsync::ui {

Tray make_tray(QApplication& app, MainWindow& win, UiService& svc, const QIcon& icon) {
    Tray t;
    t.icon = std::make_unique<QSystemTrayIcon>(icon);
    t.icon->setToolTip(qstr(APP_NAME));
    t.menu = std::make_unique<QMenu>();
    QMenu* menu = t.menu.get();
    auto* open = new QAction("Open Kestrova Files Sync", menu);
    auto* sync = new QAction("Sync now", menu);
    auto* pause = new QAction("Pause", menu);
    auto* quit = new QAction("Quit", menu);

    QObject::connect(open, &QAction::triggered, &win, [&win] { win.show_normal(); });
    QObject::connect(sync, &QAction::triggered, menu, [&svc] { svc.sync_now(); });
    // Only this entry relabels itself; the window's button keeps its own text.
    QObject::connect(pause, &QAction::triggered, &win, [&win, &svc, pause] {
        win.toggle_pause();
        // The label is read back from svc.paused() after the toggle, so it follows the service's
        // actual state rather than flipping blindly.
        pause->setText(svc.paused() ? "Resume" : "Pause");
    });
    QObject::connect(quit, &QAction::triggered, &app, &QApplication::quit);

    menu->addAction(open);
    menu->addAction(sync);
    menu->addAction(pause);
    menu->addSeparator();
    menu->addAction(quit);
    t.icon->setContextMenu(menu);
    t.pause = pause;

    QObject::connect(t.icon.get(), &QSystemTrayIcon::activated, &win,
                     [&win](QSystemTrayIcon::ActivationReason r) {
                         if (r == QSystemTrayIcon::Trigger || r == QSystemTrayIcon::DoubleClick)
                             win.show_normal();
                     });
    t.icon->show();
    return t;
}

}  // namespace kstvsync::ui
