// The window tests' entry: a fixed time zone, the offscreen platform unless
// one was chosen, and the one QApplication, set up as the program sets up
// its own. The test listing runs outside the test environment and needs no
// application (one would make Qt's runtime folder in /tmp).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include <QApplication>
#include <QThreadPool>

#include "kstvsync/ui/foundation.h"

namespace {

// A job that outlives its test would touch the test's objects (its server,
// its clock, its settings) after they are gone, in whatever test runs next.
class JobsEndWithTheirTest : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo&) override {
        const int running = QThreadPool::globalInstance()->activeThreadCount();
        const std::size_t pending = kstvsync::ui::pending_job_count();
        if (running > 0 || pending > 0)
            ADD_FAILURE() << "the test ended with background jobs left: " << running
                          << " running, " << pending << " not yet handled";
    }
};

}  // namespace

int main(int argc, char** argv) {
    setenv("TZ", "UTC", 1);
    tzset();
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    app.setStyleSheet(kstvsync::ui::STYLE);
    ::testing::UnitTest::GetInstance()->listeners().Append(new JobsEndWithTheirTest);
    return RUN_ALL_TESTS();
}
