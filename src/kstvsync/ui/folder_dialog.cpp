/*
 * Builds the dialog that adds or edits a link, fills the cloud folder picker from a background
 * fetch, and on OK turns the form into a link record. In add mode the record goes to result_link:
 * it is made at once for a NAS-only link or an existing cloud folder, and only after a background
 * mkdir for a new cloud folder. In edit mode only mode, target and nas_path are written back into
 * `link`. update_rows re-enables the rows each time the target changes. Check failures and job
 * errors show in msg and leave the dialog open.
 */
#include "kstvsync/ui/folder_dialog.h"

#include <algorithm>
#include <exception>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "kstvsync/api/files_api.h"
#include "kstvsync/kstvsync.h"
#include "kstvsync/sides/cloud.h"
#include "kstvsync/ui/folder_checks.h"
#include "kstvsync/ui/foundation.h"
#include "kstvsync/ui/seams.h"

namespace kstvsync::ui {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// accept_it stores the picked item's text as remote_name, so choosing the root in add mode stores
// this label.
const QString ROOT_TEXT = QStringLiteral("My Files (everything in your account)");

QString text_of(const ordered_json& record, const char* name) {
    return QString::fromStdString(text_field(record, name));
}

// Gives "" when no entry is current, because an invalid QVariant converts to an empty string.
std::string data_of(const QComboBox* combo) { return combo->currentData().toString().toStdString(); }

// Selects the entry carrying `value`; the first entry when none does.
void select_data(QComboBox* combo, const QString& value) {
    // A stored target "ftp" gives findData -1, so index 0 ("cloud") is shown, and OK saves
    // "cloud".
    combo->setCurrentIndex(std::max(0, combo->findData(value)));
}

QPushButton* choose_button() { return flat(new QPushButton(QString::fromUtf8("Choose\u2026"))); }

}  // namespace

FolderDialog::FolderDialog(QWidget* parent, Config& cfg, std::shared_ptr<FilesAPI> api,
                           std::optional<ordered_json> link)
    : QDialog(parent), cfg(cfg), api(std::move(api)), link(std::move(link)) {
    // The `link` parameter was moved into the member, so only this->link holds the record from
    // here on.
    setWindowTitle(this->link ? "Edit folder" : "Add a folder to sync");
    setMinimumWidth(620);
    auto* v = new QVBoxLayout(this);

    auto* here = new QGroupBox("On this computer");
    auto* here_row = new QHBoxLayout(here);
    local = new QLineEdit(this->link ? text_of(*this->link, "local") : QString());
    local->setPlaceholderText(QString::fromUtf8("Choose the folder on this computer\u2026"));
    auto* local_btn = choose_button();
    connect(local_btn, &QPushButton::clicked, this, &FolderDialog::pick_local);
    here_row->addWidget(local);
    here_row->addWidget(local_btn);
    v->addWidget(here);

    auto* with = new QGroupBox("Keep it in sync with");
    auto* form = new QFormLayout(with);
    target = new QComboBox;
    target->addItem("Kestrova Files (cloud)", "cloud");
    target->addItem("A NAS share", "nas");
    target->addItem("Both: cloud and NAS", "both");
    form->addRow("Where", target);
    // Both radio buttons end up children of the group box, which makes them
    // exclude each other.
    new_remote = new QRadioButton("A new folder in My Files with the same name");
    new_remote->setChecked(true);
    form->addRow(new_remote);
    old_remote = new QRadioButton("This folder in Kestrova Files:");
    form->addRow(old_remote);
    tree = new QTreeWidget;
    tree->setColumnCount(1);
    tree->setHeaderHidden(true);
    tree->setMinimumHeight(170);
    form->addRow(tree);
    nas_row = new QWidget;
    auto* nas_layout = new QHBoxLayout(nas_row);
    nas_layout->setContentsMargins(0, 0, 0, 0);
    nas = new QLineEdit(this->link ? text_of(*this->link, "nas_path") : QString());
    nas->setPlaceholderText("\\\\mynas\\share\\folder   or   /Volumes/share/folder");
    auto* nas_btn = choose_button();
    connect(nas_btn, &QPushButton::clicked, this, &FolderDialog::pick_nas);
    nas_layout->addWidget(nas);
    nas_layout->addWidget(nas_btn);
    form->addRow("NAS folder", nas_row);
    v->addWidget(with);

    auto* how = new QGroupBox("How");
    auto* how_layout = new QVBoxLayout(how);
    mode = new QComboBox;
    mode->addItem("Two-way sync - changes on either side are copied to the other", "sync");
    mode->addItem("Backup only - copies from this computer; never deletes or downloads", "backup");
    how_layout->addWidget(mode);
    v->addWidget(how);

    msg = new QLabel;
    msg->setStyleSheet("color:#ffb6c0");
    msg->setWordWrap(true);
    // Plain text keeps a path or a server message containing markup from being rendered as rich
    // text.
    msg->setTextFormat(Qt::PlainText);
    v->addWidget(msg);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    ok_btn = buttons->button(QDialogButtonBox::Ok);
    // OK goes to accept_it, not accept, so the dialog closes only when accept_it or a job handler
    // calls accept().
    connect(buttons, &QDialogButtonBox::accepted, this, &FolderDialog::accept_it);
    connect(buttons, &QDialogButtonBox::rejected, this, &FolderDialog::reject);
    v->addWidget(buttons);

    if (this->link) {
        local->setEnabled(false);
        // A folder picked here would show in the field and never be saved.
        local_btn->setEnabled(false);
        new_remote->setEnabled(false);
        old_remote->setChecked(true);
        old_remote->setText("Kestrova Files folder: " + text_of(*this->link, "remote_name") +
                            " (remove and add again to change)");
        // In edit mode load_tree is never called, which is why a null api is fine there.
        tree->hide();
        select_data(target, text_of(*this->link, "target"));
        select_data(mode, text_of(*this->link, "mode"));
    } else {
        load_tree();
    }

    // The connection is made after the stored values are selected, and the direct call then sets
    // the rows once for the starting target.
    connect(target, &QComboBox::currentIndexChanged, this, &FolderDialog::update_rows);
    update_rows();
}

void FolderDialog::update_rows() {
    const QString t = target->currentData().toString();
    nas_row->setEnabled(t == "nas" || t == "both");
    // The cloud choices stay off when editing, because the remote folder can't be changed there.
    const bool cloud = (t == "cloud" || t == "both") && !link;
    new_remote->setEnabled(cloud);
    old_remote->setEnabled(cloud);
    tree->setEnabled(cloud);
}

// ---- the cloud folder picker ----

std::shared_ptr<CloudTree> FolderDialog::fetch(std::shared_ptr<FilesAPI> api) {
    // Runs on a pool thread; what it throws reaches the error handler in load_tree and is shown in
    // msg.
    if (!api) throw std::runtime_error("Not signed in.");
    auto snapshot = std::make_shared<CloudTree>(cloud_api(std::move(api)));
    snapshot->refresh();
    return snapshot;
}

void FolderDialog::load_tree() {
    // With `this` as the context, the handlers do nothing if the dialog is destroyed before the
    // fetch ends. The lambda copies the shared pointer, so the job never reads through `this`.
    bg<std::shared_ptr<CloudTree>>(
        [client = api] { return fetch(client); },
        [this](std::shared_ptr<CloudTree> snapshot) { build(*snapshot); },
        [this](QString error) {
            msg->setText("Couldn't load your Kestrova Files folders: " + error);
        },
        this);
}

void FolderDialog::build(const CloudTree& snapshot) {
    tree->clear();
    auto* root = new QTreeWidgetItem(QStringList{ROOT_TEXT});
    // An invalid QVariant marks the root; accept_it reads it as syncing the whole account.
    root->setData(0, Qt::UserRole, QVariant());
    tree->addTopLevelItem(root);
    // Keyed by parent id; std::nullopt stands for the root, so folders with no parent_id are
    // placed directly under it.
    std::map<std::optional<std::int64_t>, QTreeWidgetItem*> items{{std::nullopt, root}};

    struct Pending {
        const TreeFolder* folder;
        QList<uint> order;  // the lower-cased name by code point
    };
    std::vector<Pending> pending;
    for (const TreeFolder& f : snapshot.folders()) {
        // A record the server sent incomplete is of no use as a link's folder.
        if (!f.defect.empty()) continue;
        // The sort key is built once: the name lower-cased, then split into code points. "beta"
        // comes before "Zed" because "beta" < "zed".
        pending.push_back({&f, QString::fromStdString(f.name).toLower().toUcs4()});
    }
    // A stable sort keeps the server's order for equal names; children are appended in this order,
    // so siblings appear sorted under each parent.
    std::stable_sort(pending.begin(), pending.end(), [](const Pending& a, const Pending& b) {
        return std::lexicographical_compare(a.order.begin(), a.order.end(), b.order.begin(),
                                            b.order.end());
    });

    // One level more per pass at worst; what is left after 60 passes (loops,
    // lost parents, deeper levels) is not shown.
    for (int pass = 0; pass < 60 && !pending.empty(); ++pass) {
        std::vector<Pending> left;
        for (const Pending& p : pending) {
            // A folder is placed only once its parent has an item. A child that comes after its
            // parent in the same pass is placed in that same pass.
            auto parent = items.find(p.folder->parent_id);
            if (parent == items.end()) {
                left.push_back(p);
                continue;
            }
            auto* item =
                new QTreeWidgetItem(parent->second, QStringList{QString::fromStdString(p.folder->name)});
            item->setData(0, Qt::UserRole, QVariant(static_cast<qlonglong>(p.folder->id)));
            // If two records share an id, both get items, and children go under whichever was
            // placed last.
            items[p.folder->id] = item;
        }
        // A pass that places nothing means the rest can never be placed, so the loop stops early.
        if (left.size() == pending.size()) break;
        pending = std::move(left);
    }

    root->setExpanded(true);
    // UniqueConnection keeps a repeated build from connecting this slot a second time.
    connect(tree, &QTreeWidget::itemClicked, this, &FolderDialog::check_old_remote,
            Qt::UniqueConnection);
}

// Mouse clicks only: moving through the tree with the keyboard checks nothing.
void FolderDialog::check_old_remote() { old_remote->setChecked(true); }

void FolderDialog::pick_local() {
    // An empty result, as from a cancelled picker, leaves the field unchanged.
    const QString chosen = seams::pick_dir(this, "Folder on this computer", QDir::homePath());
    if (!chosen.isEmpty()) local->setText(chosen);
}

void FolderDialog::pick_nas() {
    // The picker opens at the typed NAS path, or at the home folder when none is typed.
    const QString start = nas->text().isEmpty() ? QDir::homePath() : nas->text();
    const QString chosen = seams::pick_dir(this, "Folder on the NAS share", start);
    if (!chosen.isEmpty()) nas->setText(chosen);
}

// ---- OK ----

void FolderDialog::accept_it() {
    try {
        const QString typed = local->text().trimmed();
        // Empty text stays an empty path, which folder_problem refuses with "Choose a folder on
        // this computer."
        const fs::path local_path = typed.isEmpty() ? fs::path() : absolute_normal(to_path(typed));
        const std::string target_v = data_of(target);
        const std::string mode_v = data_of(mode);
        const std::string nas_v = nas->text().trimmed().toStdString();

        std::optional<ordered_json> own_id;
        if (link && link->contains("id")) own_id = link->at("id");
        // In add mode own_id is empty, so every stored link is compared.
        if (auto problem = folder_problem(local_path, target_v, nas_v, cfg.links(), own_id)) {
            msg->setText(*problem);
            return;
        }

        // Editing skips the cloud folder choice because the remote folder is fixed.
        if (link) {
            accept_edit(target_v, mode_v, nas_v);
            return;
        }
        // The absolute lexical form is stored, so a symbolic link is saved as typed, not as its
        // target.
        const std::string local_text = local_path.string();
        if (target_v == "nas") {
            // A NAS-only link gets no cloud folder id and an empty remote name.
            result_link = new_link(local_text, std::nullopt, "", mode_v, "nas", nas_v);
            accept();
            return;
        }
        if (new_remote->isChecked()) {
            // The folder the user means: a symbolic link gives its target's name.
            make_cloud_folder(local_text, resolved(local_path).filename().string(), mode_v,
                              target_v, nas_v);
            // The dialog stays open until make_cloud_folder's job ends, either accepting it or
            // showing the error.
            return;
        }
        // The two radio buttons exclude each other, so old_remote is the choice here. No item is
        // current until the user picks one in the tree.
        QTreeWidgetItem* item = tree->currentItem();
        if (!item) {
            msg->setText("Pick a folder in Kestrova Files, or choose a new folder.");
            return;
        }
        const QVariant fid = item->data(0, Qt::UserRole);
        // Answering No to the whole-account question returns and leaves msg as it was.
        if (!fid.isValid() && !whole_account_confirmed()) return;
        std::optional<std::int64_t> folder_id;
        if (fid.isValid()) folder_id = fid.toLongLong();
        result_link =
            new_link(local_text, folder_id, item->text(0).toStdString(), mode_v, target_v, nas_v);
        accept();
    } catch (const std::exception& e) {
        // Anything thrown, for example by folder_problem when the data folder can't be made, is
        // shown here and the dialog stays open.
        msg->setText(QString::fromUtf8(e.what()));
    }
}

void FolderDialog::accept_edit(const std::string& target_v, const std::string& mode_v,
                               const std::string& nas_v) {
    // A link made for the NAS alone has no cloud folder, which for a cloud end
    // means the whole account: the same question as choosing the root.
    auto folder = link->find("remote_folder_id");
    // A missing remote_folder_id and a null one both count as having no cloud folder.
    const bool no_cloud_folder = folder == link->end() || folder->is_null();
    // For example, a stored "nas" changed to "both" with no folder id asks first; "cloud" changed
    // to "both" does not ask.
    if (text_field(*link, "target") == "nas" && target_v != "nas" && no_cloud_folder &&
        !whole_account_confirmed())
        return;
    (*link)["mode"] = mode_v;
    (*link)["target"] = target_v;
    (*link)["nas_path"] = nas_v;
    accept();
}

void FolderDialog::make_cloud_folder(const std::string& local_text, const std::string& name,
                                     const std::string& mode_v, const std::string& target_v,
                                     const std::string& nas_v) {
    // A second press would make a second folder, left without a link.
    ok_btn->setEnabled(false);
    bg<std::int64_t>(
        [client = api, name] {
            if (!client) throw std::runtime_error("Not signed in.");
            // No parent means the new folder is made at the top of My Files; only the new record's
            // id is passed on.
            return client->mkdir(std::nullopt, name).id;
        },
        [this, local_text, name, mode_v, target_v, nas_v](std::int64_t id) {
            // The button is turned back on before accept(), so it is usable if the dialog is shown
            // again.
            ok_btn->setEnabled(true);
            result_link = new_link(local_text, id, name, mode_v, target_v, nas_v);
            accept();
        },
        [this](QString error) {
            ok_btn->setEnabled(true);
            // The dialog stays open with the button back on, so the user can press OK again.
            msg->setText(error);
        },
        this);
}

bool FolderDialog::whole_account_confirmed() {
    // Only Yes returns true; closing the box counts as No.
    return QMessageBox::question(
               this, qstr(APP_NAME),
               "Sync your WHOLE Kestrova Files account into this folder? That can be a lot of data.",
               QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

}  // namespace kstvsync::ui
