// The program's one main window: a header with the service's status, the
// transfer line and the "Sync now" and pause buttons, above four tabs
// (Folders, Activity, Settings, Account). Closing it keeps the program in the
// tray where there is one, and quits it where there is none.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <QIcon>
#include <QMainWindow>
#include <QString>
#include <QVariant>

#include "kstvsync/config.h"
#include "kstvsync/ui/foundation.h"
#include "kstvsync/ui/ui_service.h"

class QCheckBox;
class QCloseEvent;
class QLabel;
class QListWidget;
class QPushButton;
class QSpinBox;
class QTabWidget;
class QTableWidget;
class QTimeEdit;
class QTimer;

namespace kstvsync::ui {

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    // Builds and connects the window and starts its refresh timer; does not
    // show it. The bridge's signals are connected, the bridge is not kept.
    MainWindow(Config& cfg, UiService& svc, Bridge& bridge, const QIcon& icon);

    Config& cfg;
    UiService& svc;

    // ---- frame (main_window.cpp) ----
    QLabel* status_lbl = nullptr;   // object name "status"
    QLabel* sub_lbl = nullptr;      // object name "muted"; written by tick
    QPushButton* sync_btn = nullptr;
    QPushButton* pause_btn = nullptr;
    QTabWidget* tabs = nullptr;
    QTimer* timer = nullptr;        // every 3000 ms: tick
    std::int64_t _last_bytes = 0;   // bytes_done at the previous tick

    // Shows the window and brings it to the front.
    void show_normal();

public slots:
    void on_status(const QString& k, const QString& text);
    void toggle_pause();

    // ---- Folders tab (folders_tab.cpp) ----
public:
    QTableWidget* table = nullptr;
    QPushButton* b_ver = nullptr;   // "Old versions…"
    void _folders_tab();
    // Rebuilds the folder list from the settings, then reloads the settings
    // widgets and the account text; unsaved edits in the Settings tab go.
    void refresh_all();

    // ---- Activity tab and live refresh (activity_tab.cpp) ----
public:
    QTableWidget* act = nullptr;
    QListWidget* warn = nullptr;
    void _activity_tab();
    void tick();

    // ---- Settings tab (settings_tab.cpp) ----
public:
    QSpinBox* up = nullptr;
    QSpinBox* down = nullptr;
    QCheckBox* sch_on = nullptr;
    QTimeEdit* t_start = nullptr;
    QTimeEdit* t_end = nullptr;
    std::array<QCheckBox*, 7> days{};  // Monday 0 to Sunday 6
    QCheckBox* auto_ = nullptr;        // start at login
    QSpinBox* interval = nullptr;
    QLabel* set_msg = nullptr;         // also the update check's message line
    void _settings_tab();
    // Puts the stored speed limits, schedule, start at login and interval
    // into the widgets; part of refresh_all.
    void _load_settings();
public slots:
    // Stores the widgets' values, applies start at login and the settings.
    void save_settings();

    // ---- Account tab (account_tab.cpp) ----
public:
    QLabel* acct = nullptr;
    void _account_tab();
    // Writes the account text from the settings; part of refresh_all.
    void _load_account();
public slots:
    // After a confirmation: tells the server in the background and signs
    // this computer out at once, whatever the server answers.
    void sign_out();
    // Runs the setup wizard, then applies the settings and refreshes.
    void run_setup();

    // ---- folder actions and updates (folder_actions.cpp, updates.cpp) ----
public:
    // The link record of the table's current row, or none.
    std::optional<nlohmann::ordered_json> _sel_link() const;
    // Assigns `links` and resets the ends in `moved` (see
    // UiService::replace_links); the text of a failed save, "" when saved.
    QString _store_links(const nlohmann::ordered_json& links,
                         const std::vector<std::string>& moved = {});
    // A warning box with `text`; none for an empty text.
    void _warn(const QString& text);
    // Hands a verified installer to the system and says what comes next.
    void _install(const std::filesystem::path& path);
    // Downloads and verifies the entry's installer in the background, then
    // installs it; while one download runs, another only repeats its notice.
    void _download(const nlohmann::json& entry);
    bool _downloading = false;  // an update download runs
    // A text field of a feed entry; "" when missing or not a text.
    static QString _entry_text(const nlohmann::json& entry, const char* key);
public slots:
    void add_folder();
    void edit_folder();
    void open_folder();
    void versions();
    void remove_folder();
    void check_updates();

    // ---- service events (events.cpp) ----
public:
    std::optional<QString> _offered;  // the last update version offered
public slots:
    void on_event(const QString& kind, const QVariant& payload);

protected:
    // With a tray: hides. Without one: closes and quits the program, which
    // would otherwise keep running with no window and no way back.
    void closeEvent(QCloseEvent* e) override;
};

}  // namespace kstvsync::ui
