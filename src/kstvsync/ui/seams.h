// The window's ways out to the platform, as replaceable hooks. Each starts as
// the real thing; tests swap one for the time of a test (a modal file dialog
// would block them, an injected failure needs a way in).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <QString>
#include <QUrl>

#include <nlohmann/json.hpp>

#include "kstvsync/clock.h"
#include "kstvsync/errors.h"

class QWidget;

namespace kstvsync {
class Config;
class FilesAPI;
}

namespace kstvsync::ui::seams {

// Opens a web page or a local folder with the desktop's handler.
extern std::function<bool(const QUrl& url)> open_url;
// Whether the desktop shows a system tray.
extern std::function<bool()> tray_available;

// The file dialogs: the chosen path, or an empty text when cancelled.
using PickFn = std::function<QString(QWidget* parent, const QString& caption, const QString& start)>;
extern PickFn pick_dir;
extern PickFn pick_file;
extern PickFn save_file;

// Start at login on or off; may throw.
extern std::function<void(bool on)> autostart_set_enabled;

// The self-update: the feed's newer entry, the verified download, the hand-over.
extern std::function<std::optional<nlohmann::json>()> update_check;
extern std::function<std::filesystem::path(const nlohmann::json& entry, const Progress& progress)>
    download_and_verify;
extern std::function<void(const std::filesystem::path& package)> run_installer;

// Runs the setup wizard modally; its exec() result.
extern std::function<int(Config& cfg)> run_setup_wizard;

// Runs the folder dialog modally to add one link, on `api`; the new link
// record when it ends accepted with one, else none.
using AddFolderFn = std::function<std::optional<nlohmann::ordered_json>(
    QWidget* parent, Config& cfg, std::shared_ptr<FilesAPI> api)>;
extern AddFolderFn add_folder_dialog;

// The clock of every cloud client the window makes (its retries sleep on it).
extern std::function<Clock&()> clock;

}  // namespace kstvsync::ui::seams
