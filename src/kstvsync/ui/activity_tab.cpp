#include "kstvsync/ui/main_window.h"

#include <QTabWidget>
#include <QWidget>

namespace kstvsync::ui {

void MainWindow::_activity_tab() {
    auto* page = new QWidget;
    tabs->addTab(page, "Activity");
}

void MainWindow::tick() {}

}  // namespace kstvsync::ui
