/*
 * Shows the cloud's old versions of one synced file and lets the user either restore one on the
 * server or save one as a local copy. The constructor works out the file's path relative to its
 * link's local folder and looks up the file's base entry in the state store under the link's cloud
 * side. Only when that entry has a cloud id does it load the version list in a bg job, which fill
 * puts into the list with each CloudVersion stored on its item. restore and save act on the
 * selected item and on cur, the file record from that answer. Both fetch the service's client when
 * their job runs, so a sign-out in the meantime gives a message instead of a request.
 */
#include "kstvsync/ui/versions_dialog.h"

#include <filesystem>
#include <memory>
#include <string>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QUuid>
#include <QVBoxLayout>

#include "kstvsync/sides/disk.h"
#include "kstvsync/sides/names.h"
#include "kstvsync/ui/folder_checks.h"
#include "kstvsync/ui/foundation.h"
#include "kstvsync/ui/seams.h"

namespace kstvsync::ui {

namespace fs = std::filesystem;

namespace {

// A value of the versions answer as the user reads it.
QString shown(const nlohmann::json& value) {
    // Strings show without quotes, and any other value shows as its JSON text, so the number 3
    // shows as 3.
    return QString::fromStdString(value.is_string() ? value.get<std::string>() : value.dump());
}

// A new temporary path beside `dest`, under the prefix that the sync's scans
// and the file watcher pass over. Made from the folder alone: the chosen
// name may be a link, which the rename then replaces and never follows.
fs::path temp_beside(const fs::path& dest) {
    // The Id128 form of a UUID has no braces or dashes, and a fresh one per call keeps two saves
    // into the same folder from sharing a temporary name.
    return dest.parent_path() / (std::string(TMP_PREFIX) + "version-" +
                                 QUuid::createUuid().toString(QUuid::Id128).toStdString());
}

// The service's client as a job starts; the user may have signed out since.
std::shared_ptr<FilesAPI> client_of(UiService* svc) {
    auto api = svc->api();
    // When the job runs, this throw becomes its error text, which the error handler puts in msg.
    if (!api) throw std::runtime_error("Not signed in to Kestrova Files.");
    return api;
}

}  // namespace

VersionsDialog::VersionsDialog(QWidget* parent, UiService& svc, const nlohmann::ordered_json& link,
                               QString path)
    : QDialog(parent), svc(svc), path(std::move(path)) {
    setWindowTitle("Old versions");
    setMinimumWidth(560);

    // Both paths are made absolute and normalized before lexically_relative, so a file under the
    // folder yields a forward-slash relative path such as sub/a.txt.
    const fs::path folder = absolute_normal(fs::path(text_field(link, "local")));
    rel = to_qstring(absolute_normal(to_path(this->path)).lexically_relative(folder).generic_string());

    auto* v = new QVBoxLayout(this);
    header = new QLabel("<b>" + rel.toHtmlEscaped() + "</b>");
    header->setTextFormat(Qt::RichText);
    v->addWidget(header);
    list = new QListWidget;
    v->addWidget(list);
    auto* buttons = new QHBoxLayout;
    restore_btn = new QPushButton("Restore this version");
    save_btn = flat(new QPushButton(QString::fromUtf8("Save a copy\u2026")));
    buttons->addWidget(restore_btn);
    buttons->addWidget(save_btn);
    v->addLayout(buttons);
    msg = new QLabel;
    msg->setWordWrap(true);
    msg->setTextFormat(Qt::PlainText);
    v->addWidget(msg);

    connect(restore_btn, &QPushButton::clicked, this, &VersionsDialog::restore);
    connect(save_btn, &QPushButton::clicked, this, &VersionsDialog::save);

    std::optional<BaseEntry> row;
    try {
        // The lookup is keyed by the link id with a ":cloud" suffix and by the relative path
        // passed through key.
        row = svc.state().base_entry(text_field(link, "id") + ":cloud",
                                     key(rel.toStdString()));
    } catch (const std::exception& e) {
        msg->setText(QString::fromUtf8(e.what()));
        // Both buttons are disabled on each early return, so nothing can be restored or saved for
        // a file without a known cloud id.
        restore_btn->setEnabled(false);
        save_btn->setEnabled(false);
        return;
    }
    if (!row || !row->rid) {
        msg->setText("This file hasn't been synced with Kestrova Files yet.");
        restore_btn->setEnabled(false);
        save_btn->setEnabled(false);
        return;
    }

    bg<VersionsAnswer>(
        [s = &svc, rid = *row->rid] { return VersionsAnswer::from_json(client_of(s)->versions(rid)); },
        [this](VersionsAnswer answer) { fill(answer); },
        [this](QString error) { msg->setText(error); }, this);
}

void VersionsDialog::fill(const VersionsAnswer& answer) {
    // cur stays unset until this answer arrives, so restore and save do nothing before then.
    cur = answer.file;
    for (const CloudVersion& version : answer.versions) {
        const QString text = "Version " + shown(version.version) +
                             QString::fromUtf8("  \u00b7  saved ") +
                             QString::fromStdString(version.saved_at) +
                             QString::fromUtf8("  \u00b7  ") +
                             human(static_cast<double>(version.size));
        auto* item = new QListWidgetItem(text, list);
        // The whole CloudVersion rides on the item, so _sel can recover its id, number and sha256
        // without another request.
        item->setData(Qt::UserRole, QVariant::fromValue(version));
    }
    if (answer.versions.empty())
        msg->setText(
            "No old versions yet. The server keeps the last 5 versions each time the file changes.");
}

std::optional<CloudVersion> VersionsDialog::_sel() const {
    QListWidgetItem* item = list->currentItem();
    if (!item) return std::nullopt;
    return item->data(Qt::UserRole).value<CloudVersion>();
}

void VersionsDialog::restore() {
    const auto version = _sel();
    if (!version || !cur) return;
    // This job runs without the dialog as context, so the QPointer lets the handlers skip the
    // message once the dialog is gone.
    QPointer<VersionsDialog> self(this);
    UiService* s = &svc;
    const QString number = shown(version->version);
    bg(
        [s, fid = cur->id, vid = version->id, base = cur->sha256] {
            client_of(s)->restore_version(fid, vid, base);
        },
        [self, s, number] {
            if (self)
                self->msg->setText("Restored version " + number +
                                   ". It will be copied here on the next sync.");
            // sync_now runs after every successful restore, even when the dialog has already
            // closed, so the restored version reaches this computer on that sync.
            s->sync_now();
        },
        [self](QString error) {
            if (self) self->msg->setText(error);
        });
}

void VersionsDialog::save() {
    const auto version = _sel();
    if (!version || !cur) return;
    const QString chosen = seams::save_file(
        this, "Save old version as", path + " (version " + shown(version->version) + ")");
    // An empty result means the user cancelled the file dialog.
    if (chosen.isEmpty()) return;

    bg(
        [s = &svc, fid = cur->id, dest = to_path(chosen), sha = version->sha256,
         vid = version->id] {
            // The file at the chosen path stays until the copy is complete and
            // proven.
            const auto api = client_of(s);
            const fs::path tmp = temp_beside(dest);
            try {
                api->download(fid, tmp, sha, {}, {}, vid);
                // Only a download that returned without throwing reaches the rename. On any
                // failure, the temporary file is removed with the non-throwing overload, and the
                // original error is rethrown to the error handler, leaving dest as it was.
                fs::rename(tmp, dest);
            } catch (...) {
                std::error_code ec;
                fs::remove(tmp, ec);
                throw;
            }
        },
        [this, chosen] { msg->setText("Saved " + chosen); },
        [this](QString error) { msg->setText(error); }, this);
}

}  // namespace kstvsync::ui
