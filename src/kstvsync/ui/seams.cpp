/*
 * Gives each hook its default, a lambda that forwards to the real Qt dialog, desktop call,
 * autostart, updater or setup code. Because the window calls the hook objects rather than these
 * functions directly, assigning a different function to one of them redirects every later call
 * until it is assigned back.
 */
#include "kstvsync/ui/seams.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QSystemTrayIcon>

#include "kstvsync/autostart.h"
#include "kstvsync/config.h"
#include "kstvsync/ui/folder_dialog.h"
#include "kstvsync/ui/setup_wizard.h"
#include "kstvsync/updater.h"

namespace kstvsync::ui::seams {

std::function<bool(const QUrl&)> open_url = [](const QUrl& url) {
    return QDesktopServices::openUrl(url);
};

// The tray is asked on each call, not once at start.
std::function<bool()> tray_available = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };

PickFn pick_dir = [](QWidget* parent, const QString& caption, const QString& start) {
    return QFileDialog::getExistingDirectory(parent, caption, start);
};
PickFn pick_file = [](QWidget* parent, const QString& caption, const QString& start) {
    return QFileDialog::getOpenFileName(parent, caption, start);
};
PickFn save_file = [](QWidget* parent, const QString& caption, const QString& start) {
    return QFileDialog::getSaveFileName(parent, caption, start);
};

std::function<void(bool)> autostart_set_enabled = [](bool on) { autostart::set_enabled(on); };

std::function<std::optional<nlohmann::json>()> update_check = [] { return updater::check(); };
std::function<std::filesystem::path(const nlohmann::json&, const Progress&)> download_and_verify =
    [](const nlohmann::json& entry, const Progress& progress) {
        return updater::download_and_verify(entry, progress);
    };
std::function<void(const std::filesystem::path&)> run_installer =
    [](const std::filesystem::path& package) { updater::run_installer(package); };

// The wizard's clock goes through the clock hook, so a test's replacement clock reaches the wizard
// too.
std::function<int(Config&)> run_setup_wizard = [](Config& cfg) {
    SetupWizard wizard(cfg, clock());
    return wizard.exec();
};

// A rejected dialog gives none. An accepted one passes on result_link, which can itself be none.
AddFolderFn add_folder_dialog = [](QWidget* parent, Config& cfg, std::shared_ptr<FilesAPI> api) {
    FolderDialog dialog(parent, cfg, std::move(api));
    if (dialog.exec() != QDialog::Accepted) return std::optional<nlohmann::ordered_json>();
    return dialog.result_link;
};

// It returns a reference to the shared system clock, not a new clock.
std::function<Clock&()> clock = []() -> Clock& { return system_clock(); };

}  // namespace kstvsync::ui::seams
