#include "kstvsync/ui/main_window.h"

namespace kstvsync::ui {

void MainWindow::on_event(const QString& kind, const QVariant& payload) {
    (void)kind;
    (void)payload;
}

}  // namespace kstvsync::ui
