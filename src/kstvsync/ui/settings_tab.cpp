#include "kstvsync/ui/main_window.h"

#include <QTabWidget>
#include <QWidget>

namespace kstvsync::ui {

void MainWindow::_settings_tab() {
    auto* page = new QWidget;
    tabs->addTab(page, "Settings");
}

}  // namespace kstvsync::ui
