/*
 * Implements the window's update flow. check_updates asks for the feed entry in a bg job and then
 * either reports that the version is current or asks the user about the entry's version and notes.
 * A Yes hands the entry to _download, which fetches and verifies the installer in another bg job.
 * Once that finishes, _install launches the installer and tells the user how to finish. Progress
 * and errors all show in set_msg, and _downloading keeps a second download from starting while one
 * runs.
 */
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include <QLabel>
#include <QMessageBox>

#include "kstvsync/kstvsync.h"
#include "kstvsync/paths.h"
#include "kstvsync/ui/main_window.h"
#include "kstvsync/ui/seams.h"

namespace kstvsync::ui {

void MainWindow::check_updates() {
    set_msg->setText(QString::fromUtf8("Checking\u2026"));
    auto got = [this](std::optional<nlohmann::json> entry) {
        // An empty answer is reported as being up to date, with the running APP_VERSION.
        if (!entry) {
            set_msg->setText("You have the newest version (" + qstr(APP_VERSION) + ").");
            return;
        }
        const QString text = "Version " + _entry_text(*entry, "version") + " is available.\n\n" +
                             _entry_text(*entry, "notes") + "\n\nDownload and install it now?";
        // The static question's form, with the feed's notes shown as plain text.
        QMessageBox box(QMessageBox::Question, qstr(APP_NAME), text,
                        QMessageBox::Yes | QMessageBox::No, this);
        box.setTextFormat(Qt::PlainText);
        if (box.exec() != QMessageBox::Yes) return;
        _download(*entry);
    };
    bg<std::optional<nlohmann::json>>(
        [] { return seams::update_check(); }, got,
        [this](const QString& e) { set_msg->setText("Update check failed: " + e); }, this);
}

QString MainWindow::_entry_text(const nlohmann::json& entry, const char* key) {
    // A non-object entry, a missing key or a non-string value all give empty text, so a malformed
    // entry still produces a readable question.
    if (!entry.is_object()) return {};
    auto it = entry.find(key);
    return it != entry.end() && it->is_string() ? QString::fromStdString(it->get<std::string>())
                                                : QString();
}

void MainWindow::_download(const nlohmann::json& entry) {
    // This message is set even when a download is already running and the call returns just below.
    set_msg->setText(QString::fromUtf8("Downloading the update\u2026"));
    // Two installers opening at once would only confuse; each download has
    // its own private folder, so nothing else needs guarding.
    if (_downloading) return;
    _downloading = true;
    bg<std::filesystem::path>(
        [entry] { return seams::download_and_verify(entry, {}); },
        [this](const std::filesystem::path& path) {
            _downloading = false;
            _install(path);
        },
        [this](const QString& e) {
            _downloading = false;
            set_msg->setText(e);
        },
        this);
}

void MainWindow::_install(const std::filesystem::path& path) {
    try {
        seams::run_installer(path);
    } catch (const std::exception& e) {
        set_msg->setText(qstr(e.what()));
        return;
    }
    // Only a platform_name of "mac" gets the drag-to-Applications text; every other platform gets
    // the installer text.
    set_msg->setText(platform_name() == "mac"
                         ? "The update opened in Finder: drag the app into Applications, then "
                           "start it again."
                         : "The installer opened: follow its steps, then start " +
                               qstr(APP_NAME) + " again.");
}

}  // namespace kstvsync::ui
