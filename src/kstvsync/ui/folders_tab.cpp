#include "kstvsync/ui/main_window.h"

#include <QTabWidget>
#include <QWidget>

namespace kstvsync::ui {

void MainWindow::_folders_tab() {
    auto* page = new QWidget;
    tabs->addTab(page, "Folders");
}

void MainWindow::refresh_all() {}

}  // namespace kstvsync::ui
