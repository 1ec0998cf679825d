// The program's start: the single-instance channel, the setup gate, the
// objects and the order they start and stop in. Some cases start the real
// program as a second process.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QTimer>

#include "fake_clock.h"
#include "kstvsync/ui/app.h"
#include "kstvsync/ui/seams.h"
#include "ui_support.h"

namespace kstvsync::testing {
namespace {

// Returns the first top-level widget that is a MainWindow, or null. It lets the service see the
// program's window from inside its own calls.
ui::MainWindow* main_window() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* m = qobject_cast<ui::MainWindow*>(w)) return m;
    return nullptr;
}

// Records what the program did with its service, and runs `on_start` from
// the event loop once the service was started.
class RunService : public FakeService {
public:
    // Notes whether the window already exists and is visible when the service starts. It then
    // queues on_start, or a quit, on a zero timer, so the hook runs only once the program's event
    // loop is running.
    void start() override {
        FakeService::start();
        window_at_start = main_window() != nullptr;
        visible_at_start = window_at_start && main_window()->isVisible();
        QTimer::singleShot(0, qApp, [this] {
            if (on_start)
                on_start();
            else
                QApplication::quit();
        });
    }
    // The hook runs before the recorded call, at the moment the program waits for its service to
    // stop after the event loop has returned.
    bool wait_stopped(double seconds) override {
        if (on_wait_stopped) on_wait_stopped();
        return FakeService::wait_stopped(seconds);
    }
    bool window_at_start = false;
    bool visible_at_start = false;
    std::function<void()> on_start;
    // Runs in the program's quit waits, after its event loop returned.
    std::function<void()> on_wait_stopped;
};

// The two seams replace the setup wizard and the start-at-login switch for as long as the fixture
// lives.
class AppTest : public UiTest {
protected:
    FakeClock clock;
    RunService run_svc;
    int made = 0;
    std::vector<bool> autostart_calls;
    int wizard_runs = 0;
    // By default the wizard is closed without finishing.
    std::function<int(Config&)> wizard = [](Config&) { return int(QDialog::Rejected); };
    // The seam counts each run and forwards to whatever `wizard` holds at call time, so a case can
    // swap `wizard` without reinstalling the seam.
    ScopedSeam<int(Config&)> wizard_seam{ui::seams::run_setup_wizard, [this](Config& c) {
                                             ++wizard_runs;
                                             return wizard(c);
                                         }};
    std::function<void(bool)> autostart = [](bool) {};
    // Each value is recorded before `autostart` runs, so a throwing autostart still shows up in
    // autostart_calls.
    ScopedSeam<void(bool)> autostart_seam{ui::seams::autostart_set_enabled, [this](bool on) {
                                              autostart_calls.push_back(on);
                                              autostart(on);
                                          }};

    ui::Deps deps() {
        ui::Deps d;
        d.store = &store;
        d.clock = &clock;
        // Counts the services made. The shared_ptr's deleter does nothing because run_svc is a
        // fixture member that the program must not delete.
        d.make_service = [this](Config&, ui::Bridge&) {
            ++made;
            return std::shared_ptr<ui::UiService>(&run_svc, [](ui::UiService*) {});
        };
        return d;
    }

    // Prepends a program name and ends argv with a null pointer, as a C main expects. argc counts
    // only the real arguments.
    int run(std::vector<std::string> args = {}) {
        args.insert(args.begin(), "sylvo");
        std::vector<char*> argv;
        // Each pointer is into a string in `args`, which stays alive until ui::run returns.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int argc = static_cast<int>(args.size());
        return ui::run(argc, argv.data(), deps());
    }

    // The program skips the wizard only when both the setup_done flag and a token are present, as
    // the first case of TheSetupGate shows.
    void set_up_done() {
        cfg->set("setup_done", true);
        cfg->set_token("tok");
    }

    // The channel is derived from the text of the data folder's path under tmp.
    QString channel() { return ui::channel_name(QString::fromStdString((tmp / "data").string())); }
};

TEST(Channel, DependsOnlyOnThePathText) {
    // A fixed number: a hash seeded per process would change it.
    EXPECT_EQ(ui::channel_name("/home/someone/.config/kestrova-sylvo"),
              "kstv-sylvo-3335858697777812061");
    EXPECT_NE(ui::channel_name("/home/someone/.config/kestrova-sylvo"),
              ui::channel_name("/home/someone/.config/kestrova-sylvo/"));
    EXPECT_NE(ui::channel_name("/a"), ui::channel_name("/b"));

    // A separate process computes the name for a non-ASCII path; the results must match, so
    // nothing in the name may depend on the process.
    QProcess p;
    p.start(CHANNEL_NAME_PATH, {"/tmp/Données"});
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(QString::fromUtf8(p.readAllStandardOutput()).trimmed(),
              ui::channel_name("/tmp/Données"));
}

// The probe connects and sends "show". The server side waits for 4 bytes or a disconnect before
// reading, so the check does not race the write.
TEST_F(AppTest, TheProbeFindsALiveInstanceAndSaysShow) {
    QLocalServer server;
    // This clears any socket file left over from an earlier run, which would otherwise make listen
    // fail.
    QLocalServer::removeServer(channel());
    ASSERT_TRUE(server.listen(channel()));
    EXPECT_TRUE(ui::probe_running(channel()));
    ASSERT_TRUE(wait_until([&] { return server.hasPendingConnections(); }));
    QLocalSocket* c = server.nextPendingConnection();
    ASSERT_TRUE(wait_until([&] { return c->bytesAvailable() >= 4 || c->state() != QLocalSocket::ConnectedState; }));
    EXPECT_EQ(c->readAll(), "show");
}

TEST_F(AppTest, AServerLeftByACrashIsTakenOver) {
    // A bound socket nobody listens on: what a killed instance leaves.
    const QString path = QDir::tempPath() + "/" + channel();
    QLocalServer::removeServer(channel());
    // The socket is bound and then closed without listening, so its file stays with no one to
    // answer.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // At most size-1 bytes are copied, and addr{} zeroed the rest, so the path always ends with a
    // zero byte.
    std::strncpy(addr.sun_path, path.toUtf8().constData(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);

    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(ui::probe_running(channel()));
    // The probe must give up on the dead socket within 1.5 s instead of hanging.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
    // become_server must take over the stale path and then answer probes itself.
    auto server = ui::become_server(channel());
    EXPECT_TRUE(server->isListening());
    EXPECT_TRUE(ui::probe_running(channel()));
}

TEST_F(AppTest, TheSetupGate) {
    struct Case {
        const char* what;
        bool done;
        bool token;
        std::function<int(Config&)> wizard;
        bool autostart_throws;
        bool wizard_runs;
        bool autostart_applied;
        bool runs;
    };
    // rejected: closed without finishing. finished: token set and setup marked done.
    // signed_in_then_closed: token set, then closed.
    auto rejected = [](Config&) { return int(QDialog::Rejected); };
    auto finished = [](Config& c) {
        c.set_token("new");
        c.set("setup_done", true);
        return int(QDialog::Accepted);
    };
    auto signed_in_then_closed = [](Config& c) {
        c.set_token("new");
        return int(QDialog::Rejected);
    };
    // The table reads like this. The wizard runs unless setup is done and a token exists. Start at
    // login is applied exactly when setup was not done before the run, even if it throws. The
    // service runs whenever a token exists after the gate.
    const Case cases[] = {
        {"set up, with a token", true, true, rejected, false, false, false, true},
        {"never finished, token stored", false, true, rejected, false, true, true, true},
        {"no token, wizard closed", true, false, rejected, false, true, false, false},
        {"first start, finished", false, false, finished, false, true, true, true},
        {"start at login fails", false, false, finished, true, true, true, true},
        {"signed in, then closed", false, false, signed_in_then_closed, false, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cfg->set("setup_done", c.done);
        cfg->set_token(c.token ? std::optional<std::string>("tok") : std::nullopt);
        // The fixture is shared by all cases, so the counters and records are reset for each case.
        made = wizard_runs = 0;
        autostart_calls.clear();
        run_svc.calls.clear();
        wizard = c.wizard;
        // This captures the current case by reference; it is only called inside run() in the same
        // iteration.
        autostart = [&](bool) {
            if (c.autostart_throws) throw std::runtime_error("no autostart folder");
        };
        // The exit status is 0 even when the gate ends the program without a service.
        EXPECT_EQ(run(), 0);
        EXPECT_EQ(wizard_runs, c.wizard_runs ? 1 : 0);
        EXPECT_EQ(autostart_calls, c.autostart_applied ? std::vector<bool>{true} : std::vector<bool>{});
        EXPECT_EQ(made, c.runs ? 1 : 0);
        if (c.runs) {
            // RunService quits the loop right after start, so the program then stops the service
            // and waits for it, in that order.
            EXPECT_EQ(run_svc.calls, (std::vector<std::string>{"start", "stop", "wait_stopped"}));
        }
    }
}

// Without --tray the window is visible when the service starts. With --tray it exists but is
// hidden.
TEST_F(AppTest, StartsHiddenWithTrayAndShownWithout) {
    set_up_done();
    EXPECT_EQ(run(), 0);
    EXPECT_TRUE(run_svc.window_at_start);
    EXPECT_TRUE(run_svc.visible_at_start);
    // No window is left after run() returns.
    EXPECT_EQ(main_window(), nullptr);  // ended with the run

    EXPECT_EQ(run({"--tray"}), 0);
    EXPECT_TRUE(run_svc.window_at_start);
    EXPECT_FALSE(run_svc.visible_at_start);
}

TEST_F(AppTest, ASecondLaunchBringsTheWindowBackAndExits) {
    set_up_done();
    int second_exit = -1;
    bool shown = false;
    QProcess second;
    // Once the first instance runs, the real program is started as a second process. When it ends,
    // its exit code is recorded and the test checks that the first instance's window came up
    // before quitting.
    run_svc.on_start = [&] {
        QObject::connect(&second, &QProcess::finished, qApp, [&](int code) {
            second_exit = code;
            shown = wait_until([] { return main_window() && main_window()->isVisible(); });
            QApplication::quit();
        });
        second.start(SYLVO_PATH, {"--tray"});
    };
    EXPECT_EQ(run({"--tray"}), 0);
    EXPECT_EQ(second_exit, 0);
    EXPECT_TRUE(shown);
}

TEST_F(AppTest, ALaunchThatLosesTheRaceForTheLockNeverListens) {
    set_up_done();
    // The test holds the instance lock, so the launch waits for it on the fake clock, then ends
    // without making a service or listening on the channel.
    ui::InstanceLock held(tmp / "data" / "sylvo.lock");
    ASSERT_TRUE(held.try_take());
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(made, 0);
    EXPECT_FALSE(ui::probe_running(channel()));
    EXPECT_NEAR(clock.slept(), 15.0, 0.2);  // it waited for the lock first
}

// The user quits and starts the program again at once: the launch must not
// hand over to the instance that is ending, but wait and take its place.
TEST_F(AppTest, ALaunchDuringQuitBecomesTheRunningInstance) {
    set_up_done();
    bool answered_while_quitting = true;
    bool second_ended = true;
    QProcess second;
    // This runs while the first instance waits for its service to stop. The channel must no longer
    // answer, and a launch started then must not end within 3 s.
    run_svc.on_wait_stopped = [&] {
        answered_while_quitting = ui::probe_running(channel());
        second.start(SYLVO_PATH, {"--tray"});
        second.waitForStarted();
        second_ended = second.waitForFinished(3000);
    };
    EXPECT_EQ(run(), 0);
    EXPECT_FALSE(answered_while_quitting);
    EXPECT_FALSE(second_ended) << second.readAllStandardError().toStdString();
    // It holds no token of its own, so it waits in its setup wizard.
    EXPECT_TRUE(wait_until([&] { return ui::probe_running(channel()); }, 30000));
    EXPECT_EQ(second.state(), QProcess::Running);
    second.kill();
    second.waitForFinished();
    // A killed program leaves its socket behind.
    QLocalServer::removeServer(channel());
}

TEST_F(AppTest, AnUnusableDataFolderEndsWithStatus1AndADiagnostic) {
    // A plain file stands where a folder must be made, and a directory stands where the lock file
    // goes.
    write_file(tmp / "plain", "x");
    std::filesystem::create_directories(tmp / "locked" / "sylvo.lock");
    struct Case {
        std::filesystem::path home;
        std::string says;  // in the diagnostic, after the data folder
    };
    const Case cases[] = {
        {tmp / "plain" / "data", ""},
        {"/sys", std::strerror(EACCES)},  // no file can be made there, not even by root
        {tmp / "locked", std::strerror(EISDIR)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.home.string());
        QProcess p;
        // KSTVSYNC_HOME points the real program at the data folder for this case.
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("KSTVSYNC_HOME", QString::fromStdString(c.home.string()));
        p.setProcessEnvironment(env);
        p.start(SYLVO_PATH, {});
        ASSERT_TRUE(p.waitForFinished(30000));
        // The program must end normally with status 1 rather than crash, and its stderr must name
        // the folder.
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), 1);
        const std::string err = p.readAllStandardError().toStdString();
        EXPECT_NE(err.find(c.home.string()), std::string::npos) << err;
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
    }
}

TEST_F(AppTest, AnUnreadableSettingsFileIsSetAsideOnceTheWizardFinishes) {
    // "[]" is valid JSON but not an object, so the settings cannot be read.
    write_file(tmp / "data" / "settings.json", "[]");
    wizard = [](Config& c) {
        c.set_token("new");
        c.set("setup_done", true);
        return int(QDialog::Accepted);
    };
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(wizard_runs, 1);
    bool aside = false;
    for (const auto& e : std::filesystem::directory_iterator(tmp / "data"))
        aside |= e.path().filename().string().rfind("settings.json.bad-", 0) == 0;
    EXPECT_TRUE(aside);
    // The rewritten settings file is a JSON object.
    EXPECT_EQ(read_file(tmp / "data" / "settings.json").front(), '{');
}

}  // namespace
}  // namespace kstvsync::testing
