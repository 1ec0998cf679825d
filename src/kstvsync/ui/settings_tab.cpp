/*
 * Builds the Settings tab, fills it from the config and writes it back. refresh_all calls
 * _load_settings, which puts the stored speed limits, schedule, start-at-login flag and interval
 * into the widgets. The Save button runs save_settings, which assigns each key to the config,
 * switches start at login through its hook, reports the outcome in set_msg and then has the
 * service apply the settings. The Check for updates button goes to check_updates, which shares
 * set_msg as its message line. The day checkboxes use indices 0 for Monday to 6 for Sunday, both
 * when loading and when saving.
 */
#include "kstvsync/ui/main_window.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include <QCheckBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTime>
#include <QTimeEdit>
#include <QVBoxLayout>
#include <QWidget>

#include "kstvsync/ui/seams.h"

namespace kstvsync::ui {

namespace {

// A box at 0 shows "No limit", because the special value text replaces the minimum.
QSpinBox* speed_box() {
    auto* box = new QSpinBox;
    box->setRange(0, 1000000);
    box->setSuffix(" KB/s");
    box->setSpecialValueText("No limit");
    return box;
}

// A hand-edited value outside the box's range shows as the nearest bound.
int in_range(const QSpinBox* box, std::int64_t v) {
    // Both bounds are ints, so the cast after the clamp cannot overflow. For the interval box (15
    // to 3600), a stored 5 shows as 15 and 10000 as 3600.
    return static_cast<int>(std::clamp<std::int64_t>(v, box->minimum(), box->maximum()));
}

}  // namespace

void MainWindow::_settings_tab() {
    auto* page = new QWidget;
    auto* v = new QVBoxLayout(page);

    auto* speed = new QGroupBox("Speed limits");
    auto* speed_form = new QFormLayout(speed);
    up = speed_box();
    down = speed_box();
    speed_form->addRow("Upload", up);
    speed_form->addRow("Download", down);
    v->addWidget(speed);

    auto* schedule = new QGroupBox("Schedule - pause syncing during these hours");
    auto* grid = new QGridLayout(schedule);
    sch_on = new QCheckBox("Pause on these days between");
    const char* names[7] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    // The index i becomes the stored day number, with names[0] for Monday.
    for (int i = 0; i < 7; ++i) days[i] = new QCheckBox(names[i]);
    t_start = new QTimeEdit;
    t_end = new QTimeEdit;
    // The edits show 12-hour time, while the config stores 24-hour "HH:mm".
    t_start->setDisplayFormat("h:mm AP");
    t_end->setDisplayFormat("h:mm AP");
    // Row 0 holds the checkbox in columns 0–2, the start time in 3–4, "and" in 5 and the end time
    // in 6; row 1 holds the seven days in columns 0–6.
    grid->addWidget(sch_on, 0, 0, 1, 3);
    grid->addWidget(t_start, 0, 3, 1, 2);
    grid->addWidget(new QLabel("and"), 0, 5);
    grid->addWidget(t_end, 0, 6, 1, 1);
    for (int i = 0; i < 7; ++i) grid->addWidget(days[i], 1, i);
    v->addWidget(schedule);

    auto* computer = new QGroupBox("This computer");
    auto* computer_form = new QFormLayout(computer);
    auto_ = new QCheckBox("Start Kestrova Files Sync when I sign in to this computer");
    interval = new QSpinBox;
    interval->setRange(15, 3600);
    interval->setSuffix(" seconds");
    computer_form->addRow(auto_);
    computer_form->addRow("Check for changes in Kestrova Files every", interval);
    v->addWidget(computer);

    auto* row = new QHBoxLayout;
    auto* save = new QPushButton("Save settings");
    auto* check = flat(new QPushButton("Check for updates"));
    row->addWidget(save);
    row->addWidget(check);
    row->addStretch(1);
    v->addLayout(row);

    set_msg = new QLabel("");
    set_msg->setTextFormat(Qt::PlainText);  // it shows error texts
    v->addWidget(set_msg);
    v->addStretch(1);

    connect(save, &QPushButton::clicked, this, &MainWindow::save_settings);
    connect(check, &QPushButton::clicked, this, &MainWindow::check_updates);

    // It becomes the third tab because _settings_tab runs after the folders and activity builders.
    tabs->addTab(page, "Settings");
}

void MainWindow::_load_settings() {
    const Speed sp = cfg.speed();
    up->setValue(in_range(up, sp.up_kbps));
    down->setValue(in_range(down, sp.down_kbps));

    const Schedule sc = cfg.schedule();
    sch_on->setChecked(sc.enabled);
    // A day is ticked when its index is in the stored list, so days [0, 4] tick Mon and Fri.
    for (int i = 0; i < 7; ++i)
        days[i]->setChecked(std::find(sc.days.begin(), sc.days.end(), i) != sc.days.end());
    // A time that doesn't parse is invalid, and the edit keeps what it showed.
    t_start->setTime(QTime::fromString(QString::fromStdString(sc.start), "HH:mm"));
    // A stored "22:30" shows as "10:30 PM".
    t_end->setTime(QTime::fromString(QString::fromStdString(sc.end), "HH:mm"));

    auto_->setChecked(cfg.autostart());
    interval->setValue(in_range(interval, cfg.interval()));
}

void MainWindow::save_settings() {
    // With Mon and Sat ticked, days saves as [0, 5].
    nlohmann::ordered_json ticked = nlohmann::ordered_json::array();
    for (int i = 0; i < 7; ++i)
        if (days[i]->isChecked()) ticked.push_back(i);
    const bool autostart = auto_->isChecked();
    const std::pair<const char*, nlohmann::ordered_json> values[] = {
        {"speed", {{"up_kbps", up->value()}, {"down_kbps", down->value()}}},
        {"schedule",
         {{"enabled", sch_on->isChecked()},
          {"days", ticked},
          {"start", t_start->time().toString("HH:mm").toStdString()},
          {"end", t_end->time().toString("HH:mm").toStdString()}}},
        {"interval", interval->value()},
        {"autostart", autostart},
    };

    // A failed write still leaves the value in memory, so every key is
    // assigned and the service applies what the window shows; only the file
    // is behind, which the next successful save catches up.
    QString save_error;
    // A failing key does not stop the loop, and only the first error's text is kept.
    for (const auto& [key, value] : values) {
        try {
            cfg.set(key, value);
        } catch (...) {
            if (save_error.isEmpty()) save_error = detail::error_text(std::current_exception());
        }
    }

    QString text = "Saved.";
    try {
        // Start at login is switched even when a config write failed.
        seams::autostart_set_enabled(autostart);
    } catch (...) {
        text = "Saved, but start-with-computer couldn't be changed: " +
               detail::error_text(std::current_exception());
    }
    // A save error replaces any start-at-login message, so only one problem is shown.
    if (!save_error.isEmpty()) text = "Couldn't save the settings: " + save_error;
    set_msg->setText(text);

    // It runs after the writes and the autostart change, whether or not they failed.
    svc.apply_settings();
}

}  // namespace kstvsync::ui
