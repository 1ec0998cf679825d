// The old versions the cloud service keeps of one file of a link: restore one
// in the cloud (the next sync brings it here) or save a copy of it anywhere on
// this computer.
#pragma once

#include <optional>
#include <string>

#include <QDialog>
#include <QMetaType>
#include <QString>

#include <nlohmann/json.hpp>

#include "kstvsync/api/files_api.h"
#include "kstvsync/state.h"
#include "kstvsync/ui/ui_service.h"

class QLabel;
class QListWidget;
class QPushButton;

Q_DECLARE_METATYPE(kstvsync::CloudVersion)

namespace kstvsync::ui {

class VersionsDialog : public QDialog {
    Q_OBJECT
public:
    // `link` has a cloud end; `path` is a file inside its folder on this
    // computer. Asks for the versions at once when the file has been synced.
    // Jobs still running when the dialog goes away finish without touching
    // it; a restore still wakes the sync loop.
    VersionsDialog(QWidget* parent, UiService& svc, const nlohmann::ordered_json& link,
                   QString path);

    UiService& svc;
    QString path;                  // as the caller gave it
    QString rel;                   // relative to the link's folder, "/"-separated
    std::optional<CloudFile> cur;  // the file as the versions answer had it

    QLabel* header = nullptr;
    QListWidget* list = nullptr;   // each item holds its CloudVersion under Qt::UserRole
    QPushButton* restore_btn = nullptr;
    QPushButton* save_btn = nullptr;
    QLabel* msg = nullptr;

    void fill(const VersionsAnswer& answer);
    // The version of the current item, or none.
    std::optional<CloudVersion> _sel() const;

public slots:
    void restore();
    void save();
};

}  // namespace kstvsync::ui
