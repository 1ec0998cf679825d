#include "kstvsync/ui/main_window.h"

namespace kstvsync::ui {

void MainWindow::check_updates() {}

}  // namespace kstvsync::ui
