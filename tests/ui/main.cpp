// The window tests' entry: a fixed time zone, the offscreen platform unless
// one was chosen (the test listing runs outside the test environment), and
// the one QApplication, set up as the program sets up its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include <QApplication>

#include "kstvsync/ui/foundation.h"

int main(int argc, char** argv) {
    setenv("TZ", "UTC", 1);
    tzset();
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    app.setStyleSheet(kstvsync::ui::STYLE);
    return RUN_ALL_TESTS();
}
