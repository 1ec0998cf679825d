// The tray (menu-bar) icon and its menu: the way back to the window and to
// Quit while the window is hidden.
#pragma once

#include <memory>

#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

class QAction;
class QApplication;

namespace kstvsync::ui {

class MainWindow;
class UiService;

// The icon does not own its menu, so both are handed over together.
struct Tray {
    std::unique_ptr<QMenu> menu;
    std::unique_ptr<QSystemTrayIcon> icon;
    QAction* pause = nullptr;  // "Pause" / "Resume"
};

// Builds, wires and shows the icon. Without a system tray nothing of it is
// visible, and its actions still work.
Tray make_tray(QApplication& app, MainWindow& win, UiService& svc, const QIcon& icon);

}  // namespace kstvsync::ui
