/*
 * Helpers shared by the UI tests. Wait loops pump Qt events and deferred deletions, and
 * finish_jobs blocks until every background job and pool thread is done, aborting the process
 * otherwise. Box watchers answer the next modal window from timer callbacks, which run inside the
 * nested loop of exec(). UiTest builds config, fake service and windows in a temporary data
 * folder. WindowServiceTest chains the real service's status and event callbacks into the UI
 * bridge.
 */
#include "ui_support.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QIcon>
#include <QKeyEvent>
#include <QPointer>
#include <QThreadPool>
#include <QTimer>

#include <cstdlib>
#include <iostream>

namespace kstvsync::testing {

// pred is checked before the deadline, so a condition already true returns true even with ms 0.
// Between checks, events are processed in slices of up to 10 ms.
bool wait_until(const std::function<bool()>& pred, int ms) {
    QDeadlineTimer deadline(ms);
    while (!pred()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // Deferred deletions run only from an event loop's own turn.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

void finish_jobs(int ms) {
    QDeadlineTimer deadline(ms);
    for (;;) {
        // Processing events after the pool drains delivers the jobs' queued results, and their
        // handlers may start more jobs. That is why this loops until both counters read zero.
        const bool ended = QThreadPool::globalInstance()->waitForDone(int(deadline.remainingTime()));
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (ui::pending_job_count() == 0 && QThreadPool::globalInstance()->activeThreadCount() == 0)
            return;
        if (!ended || deadline.hasExpired()) {
            // Aborts instead of failing the test, because a job still running would outlive the
            // fixture it uses.
            std::cerr << "A background job was not done " << ms / 1000 << " s after its test ended.\n";
            std::abort();
        }
    }
}

namespace {

// Waits for the next modal window other than `skip`, records it, calls
// `on_seen`, then `act` on it; the texts are read before the box is gone.
void answer(const std::weak_ptr<BoxSeen>& watcher, const std::function<void(QWidget*)>& on_seen,
            const std::function<void(QWidget*)>& act, QPointer<QWidget> skip,
            QDeadlineTimer deadline) {
    auto seen = watcher.lock();
    // Dropping the BoxSeen ends the watch at its next check.
    if (!seen) return;  // the test no longer waits for a box
    QWidget* w = QApplication::activeModalWidget();
    // Re-schedules itself every 5 ms until a modal window other than skip appears. At the deadline
    // it stops and leaves seen false.
    if (!w || w == skip) {
        if (deadline.hasExpired()) return;
        QTimer::singleShot(5, [=] { answer(watcher, on_seen, act, skip, deadline); });
        return;
    }
    seen->seen = true;
    seen->title = w->windowTitle();
    if (on_seen) on_seen(w);
    // Texts and buttons are read before act, which may close and delete the box.
    if (auto* box = qobject_cast<QMessageBox*>(w)) {
        seen->text = box->text();
        seen->informative = box->informativeText();
        for (QAbstractButton* b : box->buttons()) seen->buttons << b->text();
    }
    act(w);
}

std::shared_ptr<BoxSeen> watch(std::function<void(QWidget*)> on_seen,
                               std::function<void(QWidget*)> act, QWidget* skip, int ms) {
    auto seen = std::make_shared<BoxSeen>();
    QDeadlineTimer deadline(ms);
    std::weak_ptr<BoxSeen> watcher = seen;
    // A QPointer turns null if skip is deleted, so the comparison never uses a destroyed widget.
    QPointer<QWidget> below = skip;
    // The first check runs on a later event-loop turn, so the caller can go on to open the box
    // with exec().
    QTimer::singleShot(0, [=] { answer(watcher, on_seen, act, below, deadline); });
    return seen;
}

}  // namespace

std::shared_ptr<BoxSeen> answer_next_box(QMessageBox::StandardButton button,
                                         std::function<void(QWidget*)> on_seen, int ms) {
    // Clicks the message box's matching standard button, or rejects the box when it has none.
    // Other dialogs are accepted for Ok or Yes and rejected otherwise. Any other widget is closed.
    auto act = [button](QWidget* w) {
        if (auto* box = qobject_cast<QMessageBox*>(w)) {
            if (QAbstractButton* b = box->button(button)) {
                b->click();
            } else {
                box->reject();
            }
        } else if (auto* dlg = qobject_cast<QDialog*>(w)) {
            const bool yes = button == QMessageBox::Ok || button == QMessageBox::Yes;
            yes ? dlg->accept() : dlg->reject();
        } else {
            w->close();
        }
    };
    return watch(std::move(on_seen), act, nullptr, ms);
}

std::shared_ptr<BoxSeen> press_next_box(const QString& how, std::function<void(QWidget*)> on_seen,
                                        QWidget* skip, int ms) {
    // "close" and "Escape" are handled on their own. Anything else clicks the first button whose
    // text matches exactly. With no match the test fails and the window is closed, so the nested
    // loop can end.
    auto act = [how](QWidget* w) {
        if (how == "close") {
            w->close();
            return;
        }
        if (how == "Escape") {
            QKeyEvent key(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            QCoreApplication::sendEvent(w, &key);
            return;
        }
        for (auto* b : w->findChildren<QAbstractButton*>())
            if (b->text() == how) {
                b->click();
                return;
            }
        ADD_FAILURE() << "no button reads " << how.toStdString();
        w->close();
    };
    return watch(std::move(on_seen), act, skip, ms);
}

FakeService::FakeService() : state_(std::make_unique<State>(dir_ / "state.db")) {}

void FakeService::replace_links(const nlohmann::ordered_json& links,
                                const std::vector<std::string>& moved) {
    std::string list;
    // Joins the moved entries with commas, e.g. {"a","b"} records "replace_links(a,b)".
    for (const auto& pair : moved) list += (list.empty() ? "" : ",") + pair;
    calls.push_back("replace_links(" + list + ")");
    cfg->set("links", links);
}

UiTest::UiTest() {
    // KSTVSYNC_HOME points at the temporary data folder before Config is built.
    env.set("KSTVSYNC_HOME", (tmp / "data").string());
    std::filesystem::create_directories(tmp / "data");
    cfg = std::make_unique<Config>(tmp / "data", store);
    // The fake service shares the fixture's config.
    svc.cfg = cfg.get();
}

void UiTest::TearDown() { finish_jobs(); }

UiTest::~UiTest() {
    // Let queued signals and deferred deletions of this test end here.
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

std::unique_ptr<ui::MainWindow> UiTest::make_window() {
    return std::make_unique<ui::MainWindow>(*cfg, svc, bridge, QIcon());
}

void WindowServiceTest::SetUp() {
    ServiceTest::SetUp();
    ref = std::make_unique<ui::SyncServiceRef>(*svc);
    // Keeps the earlier recording callback and also sends through the bridge, so tests see both
    // records and window updates.
    svc->on_status = [record = svc->on_status, send = ui::emit_status(bridge)](
                         const std::string& key, const std::string& text) {
        record(key, text);
        send(key, text);
    };
    svc->on_event = [record = svc->on_event, send = ui::emit_event(bridge)](
                        const std::string& kind, const EventPayload& p) {
        record(kind, p);
        send(kind, p);
    };
}

void WindowServiceTest::TearDown() {
    // Jobs end before the service fixture is torn down.
    finish_jobs();
    ServiceTest::TearDown();
}

std::unique_ptr<ui::MainWindow> WindowServiceTest::make_window() {
    // This window drives the real service through SyncServiceRef.
    return std::make_unique<ui::MainWindow>(*cfg, *ref, bridge, QIcon());
}

}  // namespace kstvsync::testing
