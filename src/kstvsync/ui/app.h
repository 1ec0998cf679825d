// The program's start and end: one running instance per data folder, the
// setup gate, the long-lived objects and the order they are made and ended in.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include <QLocalServer>
#include <QString>

namespace kstvsync {
class Clock;
class Config;
class CredentialStore;
}  // namespace kstvsync

namespace kstvsync::ui {

class Bridge;
class UiService;

// "kstv-sylvo-" and a number that depends only on the data folder's path
// text: every launch with that folder finds the same channel.
QString channel_name(const QString& data_dir_path);

// Looks for a running instance on the channel for up to 500 ms; when one
// answers, asks it to show its window ("show") and gives true.
bool probe_running(const QString& name);

// Listens on the channel, taking over what an instance that died left there.
// Only this user may connect. A failure to listen is said on stderr and the
// program carries on without the channel.
std::unique_ptr<QLocalServer> become_server(const QString& name);

// Which launch may be the running instance: an exclusive lock on a file in
// the data folder, which the system drops when its holder ends, however it
// ends. The file itself stays.
class InstanceLock {
public:
    // Opens or makes the file; one that cannot be made throws
    // std::runtime_error naming the data folder and the system's error.
    explicit InstanceLock(std::filesystem::path path);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // True once held; false while another holder has it. Any other failure
    // throws as the constructor does.
    bool try_take();

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

// What the start can be given instead of the real thing (for tests).
struct Deps {
    // The credential store of the settings; null: the system's.
    CredentialStore* store = nullptr;
    // Makes the sync service over the settings, reporting through the
    // bridge; empty: the real SyncService.
    std::function<std::shared_ptr<UiService>(Config&, Bridge&)> make_service;
    // The clock of the wait for the lock; null: the system's.
    Clock* clock = nullptr;
};

// The whole program: its exit status. Makes the QApplication unless one
// exists. The setup wizard and start at login go through ui/seams.h.
int run(int& argc, char** argv, const Deps& deps = {});

}  // namespace kstvsync::ui
