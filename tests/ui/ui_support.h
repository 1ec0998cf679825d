// Helpers for the window's tests: waiting on the event loop, answering the
// next modal box, swapping a platform hook for one test, a recording service
// and a fixture with settings, a service and a bridge.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <QMessageBox>
#include <QString>
#include <QStringList>

#include "fake_credential_store.h"
#include "service_fixture.h"
#include "kstvsync/config.h"
#include "kstvsync/state.h"
#include "kstvsync/ui/foundation.h"
#include "kstvsync/ui/main_window.h"
#include "kstvsync/ui/ui_service.h"
#include "temp_env.h"

class QWidget;

namespace kstvsync::testing {

// Runs the event loop until `pred` holds or `ms` milliseconds pass; true when
// it holds.
bool wait_until(const std::function<bool()>& pred, int ms = 5000);

// What answer_next_box saw of the box it answered.
struct BoxSeen {
    bool seen = false;
    QString title;
    QString text;
    QString informative;
    QStringList buttons;  // the texts of the box's buttons, in order
};

// Waits until every job of ui::bg has ended and its handler has run (the
// handlers run here, and may start more jobs). A job that is still running
// after `ms` milliseconds ends the process with a message: going on would
// free what the job uses under its feet.
void finish_jobs(int ms = 60000);

// From the event loop, waits (up to `ms`) for the next modal window, records
// its title and texts, calls `on_seen` while it is still open, then presses
// `button` (a QMessageBox) or accepts/rejects it (any other dialog: Ok and Yes
// accept, anything else rejects). Read the result once the box is gone; it
// stops looking once the result is dropped.
std::shared_ptr<BoxSeen> answer_next_box(
    QMessageBox::StandardButton button = QMessageBox::Ok,
    std::function<void(QWidget* box)> on_seen = {}, int ms = 5000);

// As answer_next_box for a message box with buttons of its own: presses the
// button that reads `how`, or the Escape key ("Escape"), or the window's close
// ("close"). A box `skip` (one already open below it) is passed over.
std::shared_ptr<BoxSeen> press_next_box(const QString& how,
                                        std::function<void(QWidget* box)> on_seen = {},
                                        QWidget* skip = nullptr, int ms = 5000);

// Replaces a hook of ui/seams.h until the end of the scope.
template <class Sig>
class ScopedSeam {
public:
    ScopedSeam(std::function<Sig>& hook, std::function<Sig> value)
        : hook_(hook), saved_(std::move(hook)) {
        hook_ = std::move(value);
    }
    ~ScopedSeam() { hook_ = std::move(saved_); }
    ScopedSeam(const ScopedSeam&) = delete;
    ScopedSeam& operator=(const ScopedSeam&) = delete;

private:
    std::function<Sig>& hook_;
    std::function<Sig> saved_;
};

// A service that records each operation in order ("sync_now",
// "set_paused(true)", "approve(<pair>,false)", ...) and whose reads return
// what the test put in. Its state store is real, on a file of its own; its
// replace_links assigns the settings it is given.
class FakeService : public ui::UiService {
public:
    FakeService();

    void start() override { calls.push_back("start"); }
    void stop() override { calls.push_back("stop"); }
    bool wait_stopped(double) override {
        calls.push_back("wait_stopped");
        return true;
    }
    void sync_now() override { calls.push_back("sync_now"); }
    void set_paused(bool p) override {
        calls.push_back(p ? "set_paused(true)" : "set_paused(false)");
        paused_flag = p;
    }
    void apply_settings() override { calls.push_back("apply_settings"); }
    void approve(const std::string& pair, bool ok) override {
        calls.push_back("approve(" + pair + (ok ? ",true)" : ",false)"));
    }
    void forget_pair(const std::string& pair) override {
        calls.push_back("forget_pair(" + pair + ")");
    }
    // Records "replace_links(<moved, comma-separated>)" and assigns `links`.
    void replace_links(const nlohmann::ordered_json& links,
                       const std::vector<std::string>& moved) override;

    bool paused() const override { return paused_flag; }
    std::shared_ptr<FilesAPI> api() const override { return api_ptr; }
    std::vector<std::string> pending_keys() const override { return pending; }
    std::vector<std::string> last_warnings() const override { return warnings; }
    std::int64_t bytes_done() const override { return bytes; }
    State& state() override { return *state_; }

    std::vector<std::string> calls;
    bool paused_flag = false;
    std::shared_ptr<FilesAPI> api_ptr;
    std::vector<std::string> pending;
    std::vector<std::string> warnings;
    std::int64_t bytes = 0;
    Config* cfg = nullptr;  // the settings replace_links assigns

private:
    TempDir dir_;
    std::unique_ptr<State> state_;
};

// Settings in a data folder of the test's own (KSTVSYNC_HOME points there),
// with an in-memory credential store, a FakeService and a bridge. The jobs a
// test started end in TearDown, before any of the test's objects go; a
// fixture that holds jobs back releases them before it calls this TearDown.
class UiTest : public ::testing::Test {
protected:
    UiTest();
    ~UiTest() override;
    void TearDown() override;

    // A window over cfg, svc and bridge; not shown.
    std::unique_ptr<ui::MainWindow> make_window();

    TempDir tmp;
    ScopedEnv env;
    FakeCredentialStore store;
    std::unique_ptr<Config> cfg;
    FakeService svc;
    ui::Bridge bridge;
};

// The real, unstarted service of ServiceTest (drive it with its test seams,
// such as _round()), whose statuses and events also go through the bridge as
// in the program, and windows over it. The test's jobs end before the
// service does.
class WindowServiceTest : public ServiceTest {
protected:
    void SetUp() override;
    void TearDown() override;
    std::unique_ptr<ui::MainWindow> make_window();

    ui::Bridge bridge;  // outlives the service, which TearDown ends
    std::unique_ptr<ui::SyncServiceRef> ref;
};

}  // namespace kstvsync::testing
