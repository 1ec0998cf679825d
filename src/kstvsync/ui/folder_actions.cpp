#include "kstvsync/ui/main_window.h"

namespace kstvsync::ui {

void MainWindow::add_folder() {}

void MainWindow::edit_folder() {}

void MainWindow::open_folder() {}

void MainWindow::versions() {}

void MainWindow::remove_folder() {}

}  // namespace kstvsync::ui
