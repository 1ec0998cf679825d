#include "kstvsync/ui/main_window.h"

#include <QTabWidget>
#include <QWidget>

namespace kstvsync::ui {

void MainWindow::_account_tab() {
    auto* page = new QWidget;
    tabs->addTab(page, "Account");
}

}  // namespace kstvsync::ui
