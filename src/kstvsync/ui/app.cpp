#include "kstvsync/ui/app.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <QApplication>
#include <QDialog>
#include <QIcon>
#include <QLocalSocket>
#include <QThreadPool>

#include "kstvsync/clock.h"
#include "kstvsync/config.h"
#include "kstvsync/keyring.h"
#include "kstvsync/kstvsync.h"
#include "kstvsync/paths.h"
#include "kstvsync/ui/foundation.h"
#include "kstvsync/ui/main_window.h"
#include "kstvsync/ui/seams.h"
#include "kstvsync/ui/tray.h"
#include "kstvsync/ui/ui_service.h"

namespace kstvsync::ui {

namespace {

constexpr int kProbeMs = 500;
// How long a launch waits for the lock: longer than an instance that is
// quitting may take (the two waits below), and how often it looks again.
constexpr double kLockWaitSeconds = 15;
constexpr double kLockStepSeconds = 0.1;
// At quit: how long the loop and the running jobs may take to end before the
// process ends without them (a job can wait up to a request's time-out).
constexpr double kLoopStopSeconds = 5;
constexpr int kJobsStopMs = 5000;

// FNV-1a over the UTF-8 bytes: fixed, unlike qHash or std::hash, which may
// be seeded per process.
std::uint64_t stable_hash(const QByteArray& bytes) {
    std::uint64_t h = 14695981039346656037ull;
    for (char c : bytes) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ull;
    }
    return h;
}

bool has_token(Config& cfg) {
    // A store that cannot be read counts as no token: the wizard asks again
    // rather than the program refusing to start.
    try {
        auto t = cfg.get_token();
        return t && !t->empty();
    } catch (const std::exception&) {
        return false;
    }
}

std::shared_ptr<UiService> real_service(Config& cfg, Bridge& bridge) {
    struct Owned {
        Owned(Config& cfg, Bridge& bridge)
            : svc(cfg, emit_status(bridge), emit_event(bridge)), ref(svc) {}
        SyncService svc;
        SyncServiceRef ref;
    };
    auto owned = std::make_shared<Owned>(cfg, bridge);
    return std::shared_ptr<UiService>(owned, &owned->ref);
}

enum class Turn { ours, handed_over, no_answer };

// Waits a bounded time for the lock: an instance that is quitting no longer
// answers, but holds the lock until it has ended. A launch that took the
// lock meanwhile and listens gets the window instead.
Turn wait_for_lock(InstanceLock& lock, const QString& name, Clock& clock) {
    const double until = clock.monotonic() + kLockWaitSeconds;
    for (;;) {
        if (lock.try_take()) return Turn::ours;
        if (probe_running(name)) return Turn::handed_over;
        if (clock.monotonic() >= until) return Turn::no_answer;
        clock.sleep(kLockStepSeconds);
    }
}

bool wants_tray_only(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (argv[i] && std::strcmp(argv[i], "--tray") == 0) return true;
    return false;
}

int run_app(QApplication& app, int argc, char** argv, const Deps& deps) {
    app.setApplicationName(qstr(APP_NAME));
    app.setOrganizationName("Kestrova");
    app.setQuitOnLastWindowClosed(false);
    app.setStyleSheet(STYLE);
    const QIcon icon(asset("files-icon.png"));
    app.setWindowIcon(icon);

    const auto dir = data_dir();
    const QString dir_text = qstr(dir.string());
    const QString name = channel_name(dir_text);
    if (probe_running(name)) return 0;

    // Only the launch holding the lock listens; it holds it until every
    // object below is gone, the state database included.
    InstanceLock lock(dir / "sylvo.lock");
    switch (wait_for_lock(lock, name, deps.clock ? *deps.clock : system_clock())) {
        case Turn::ours:
            break;
        case Turn::handed_over:
            return 0;
        case Turn::no_answer:
            std::cerr << "Another instance holds " << (dir / "sylvo.lock").string()
                      << " but did not answer.\n";
            return 0;
    }
    std::unique_ptr<QLocalServer> server = become_server(name);

    Config cfg(dir, deps.store ? *deps.store : system_credential_store());
    if (!cfg.setup_done() || !has_token(cfg)) {
        const int result = seams::run_setup_wizard ? seams::run_setup_wizard(cfg)
                                                   : int(QDialog::Rejected);
        if (result != QDialog::Accepted && !has_token(cfg)) return 0;
        try {
            seams::autostart_set_enabled(cfg.autostart());
        } catch (const std::exception&) {
        }
    }

    Bridge bridge;
    std::shared_ptr<UiService> svc =
        deps.make_service ? deps.make_service(cfg, bridge) : real_service(cfg, bridge);
    MainWindow win(cfg, *svc, bridge, icon);
    Tray tray = make_tray(app, win, *svc, icon);

    // Connections to objects of this call end with it (tests run the
    // program more than once in one application).
    QObject scope;
    QObject::connect(server.get(), &QLocalServer::newConnection, &scope, [&] {
        // The message is never read: a connection as such asks for the window.
        while (QLocalSocket* c = server->nextPendingConnection()) {
            c->close();
            c->deleteLater();
        }
        win.show_normal();
    });
    if (!wants_tray_only(argc, argv)) win.show();
    svc->start();
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &scope, [&] {
        // From here on a launch must not hand over to this instance: it
        // waits for the lock and runs once this one has ended.
        server->close();
        svc->stop();
    });

    const int result = app.exec();
    tray.icon->hide();

    // The loop or a job that does not end in time would be freed under its
    // feet by the destructors: end the process without running them.
    if (!svc->wait_stopped(kLoopStopSeconds) ||
        !QThreadPool::globalInstance()->waitForDone(kJobsStopMs)) {
        std::cerr << "Sync work did not stop in time; leaving it behind.\n";
        std::cerr.flush();
        std::fflush(nullptr);
        std::_Exit(result);
    }
    return result;
}

}  // namespace

InstanceLock::InstanceLock(std::filesystem::path path) : path_(std::move(path)) {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        const int err = errno;
        throw std::runtime_error("cannot make the lock file " + path_.filename().string() +
                                 " in the data folder " + path_.parent_path().string() + ": " +
                                 std::strerror(err));
    }
}

InstanceLock::~InstanceLock() { ::close(fd_); }

bool InstanceLock::try_take() {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
    const int err = errno;
    if (err == EWOULDBLOCK || err == EINTR) return false;
    throw std::runtime_error("cannot lock " + path_.filename().string() + " in the data folder " +
                             path_.parent_path().string() + ": " + std::strerror(err));
}

QString channel_name(const QString& data_dir_path) {
    return "kstv-sylvo-" + QString::number(stable_hash(data_dir_path.toUtf8()));
}

bool probe_running(const QString& name) {
    QLocalSocket probe;
    probe.connectToServer(name);
    if (!probe.waitForConnected(kProbeMs)) return false;
    probe.write("show");
    probe.waitForBytesWritten(kProbeMs);
    return true;
}

std::unique_ptr<QLocalServer> become_server(const QString& name) {
    auto server = std::make_unique<QLocalServer>();
    server->setSocketOptions(QLocalServer::UserAccessOption);
    for (int attempt = 0; attempt < 2; ++attempt) {
        QLocalServer::removeServer(name);
        if (server->listen(name)) return server;
    }
    std::cerr << "Could not listen on " << name.toStdString() << ": "
              << server->errorString().toStdString()
              << "; a second launch will not find this one.\n";
    return server;
}

int run(int& argc, char** argv, const Deps& deps) {
    try {
        std::optional<QApplication> own;
        auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
        if (!app) app = &own.emplace(argc, argv);
        return run_app(*app, argc, argv, deps);
    } catch (const std::exception& e) {
        std::cerr << qstr(APP_NAME).toStdString() << ": " << e.what() << "\n";
        return 1;
    }
}

}  // namespace kstvsync::ui
