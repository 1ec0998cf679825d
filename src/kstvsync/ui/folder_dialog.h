// The one dialog that makes a link (add mode) or changes one (edit mode): the
// folder on this computer, where it syncs to (a cloud folder picked from the
// account's tree or made anew, a NAS folder, or both) and how. OK checks the
// choice and, when it passes, leaves the result for the caller to store.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <QDialog>

#include <nlohmann/json.hpp>

#include "kstvsync/config.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTreeWidget;
class QWidget;

namespace kstvsync {
class CloudTree;
class FilesAPI;
}  // namespace kstvsync

namespace kstvsync::ui {

class FolderDialog : public QDialog {
    Q_OBJECT
public:
    // Without `link` the dialog adds a link and starts loading the account's
    // folders through `api`; with one it edits that record (api may be null:
    // nothing is asked of the cloud then). Run it with exec().
    FolderDialog(QWidget* parent, Config& cfg, std::shared_ptr<FilesAPI> api,
                 std::optional<nlohmann::ordered_json> link = std::nullopt);

    Config& cfg;
    std::shared_ptr<FilesAPI> api;
    // Edit mode: the record being edited. Once exec() returned Accepted its
    // mode, target and nas_path are the new ones; nothing else of it changed.
    std::optional<nlohmann::ordered_json> link;
    // Add mode, once exec() returned Accepted: the new link record. Empty
    // otherwise, and always in edit mode.
    std::optional<nlohmann::ordered_json> result_link;

    QLineEdit* local = nullptr;
    QComboBox* target = nullptr;      // item data "cloud", "nas", "both"
    QRadioButton* new_remote = nullptr;
    QRadioButton* old_remote = nullptr;
    QTreeWidget* tree = nullptr;      // item data: the folder id; none for the root
    QLineEdit* nas = nullptr;
    QWidget* nas_row = nullptr;
    QComboBox* mode = nullptr;        // item data "sync", "backup"
    QLabel* msg = nullptr;
    QPushButton* ok_btn = nullptr;    // off while a new cloud folder is being made

    // The cloud folder picker: the account's tree, fetched on a pool thread.
    static std::shared_ptr<CloudTree> fetch(std::shared_ptr<FilesAPI> api);
    // Fills the picker from a snapshot: the root, then every folder whose
    // parent is placed, sorted by lower-cased name, at most 60 levels deep.
    void build(const CloudTree& snapshot);

public slots:
    void update_rows();
    void load_tree();
    void pick_local();
    void pick_nas();
    // OK: the checks in order; the first that fails is shown in msg and the
    // dialog stays open.
    void accept_it();

private:
    void check_old_remote();
    // Edit mode: the new values go into `link`; asks first when a link
    // without a cloud end would now sync the whole account.
    void accept_edit(const std::string& target_v, const std::string& mode_v,
                     const std::string& nas_v);
    // Makes the top-level cloud folder `name`, then the link to it.
    void make_cloud_folder(const std::string& local_text, const std::string& name,
                           const std::string& mode_v, const std::string& target_v,
                           const std::string& nas_v);
    bool whole_account_confirmed();
};

}  // namespace kstvsync::ui
