// The program's start and end: one running instance per data folder, the
// setup gate, the long-lived objects and the order they are made and ended in.
#pragma once

#include <functional>
#include <memory>

#include <QLocalServer>
#include <QString>

namespace kstvsync {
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

// What the start can be given instead of the real thing (for tests).
struct Deps {
    // The credential store of the settings; null: the system's.
    CredentialStore* store = nullptr;
    // Makes the sync service over the settings, reporting through the
    // bridge; empty: the real SyncService.
    std::function<std::shared_ptr<UiService>(Config&, Bridge&)> make_service;
};

// The whole program: its exit status. Makes the QApplication unless one
// exists. The setup wizard and start at login go through ui/seams.h.
int run(int& argc, char** argv, const Deps& deps = {});

}  // namespace kstvsync::ui
