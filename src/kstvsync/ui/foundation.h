// What every window and dialog stands on: the images, the one style sheet,
// the status colours, the bridge from the sync service, background jobs and
// a few small widget helpers.
#pragma once

#include <any>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <QLabel>
#include <QObject>
#include <QPushButton>
#include <QRunnable>
#include <QString>
#include <QVariant>

#include "kstvsync/service/service.h"

Q_DECLARE_METATYPE(kstvsync::EventPayload)

namespace kstvsync::ui {

// UTF-8 text of the core (APP_NAME, messages) as a QString.
inline QString qstr(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// The folder of the two images, "files-logo.png" and "files-icon.png"; they
// are compiled into the program.
inline constexpr char ASSETS[] = ":/kstvsync/assets";
// ASSETS + "/" + name.
QString asset(const QString& name);

// The application-wide style sheet; widgets take its special looks through
// the object names "page", "status", "muted", "code" and the button property
// flat = "true" (see flat()). Where none of its fonts exist, Qt falls back
// to the system's default family. The rules after "QLabel#code" give every
// control that Qt would otherwise draw light on light (lists, pop-ups, menus,
// tooltips, indicators, spin and drop-down buttons, scroll bars) and every
// disabled field, list and button a dark look of its own. The highlighted
// entry of every list, table, tree and menu takes one accent, #2f62e6: 3.4:1
// against the lists' fills and 5.2:1 under white text. A combo box's list
// draws its entries as menu entries in the combo box's own selection colours,
// hence the rule on QComboBox. Dialog buttons carry no icons, whatever the
// desktop's look would add.
inline constexpr char STYLE[] = R"(
* { font-family: 'Segoe UI', 'Helvetica Neue', Arial; font-size: 13px; color: #e8eef7; }
QMainWindow, QDialog, QWidget#page { background: #070d18; }
QTabWidget::pane { border: 1px solid #1b2c44; border-radius: 10px; background: #0a1424; top: -1px; }
QTabBar::tab { background: #0c182b; padding: 9px 18px; border: 1px solid #1b2c44; border-bottom: none;
  border-top-left-radius: 8px; border-top-right-radius: 8px; margin-right: 3px; color: #9db2cc; }
QTabBar::tab:selected { background: #13274a; color: #ffffff; }
QPushButton { background: qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 #773bff, stop:.55 #386cff, stop:1 #087fd6);
  border: 0; border-radius: 8px; padding: 8px 16px; font-weight: 700; color: white; }
QPushButton:disabled { background: #22324a; color: #6f86a3; }
QPushButton[flat="true"] { background: #0c1b2d; border: 1px solid #2d4a6a; color: #dfe9f5; }
QLineEdit, QSpinBox, QComboBox, QTimeEdit { background: #091522; border: 1px solid #23394e; border-radius: 7px; padding: 6px 8px; }
QLineEdit:focus { border-color: #6d48ff; }
QTableWidget, QTreeWidget, QListWidget { background: #091522; border: 1px solid #1b2c44; border-radius: 8px;
  gridline-color: #13243a; selection-background-color: #23407a; }
QHeaderView::section { background: #0c182b; color: #8aa8c7; border: 0; padding: 6px; font-size: 11px; }
QGroupBox { border: 1px solid #1b2c44; border-radius: 10px; margin-top: 14px; padding: 12px; }
QGroupBox::title { subcontrol-origin: margin; left: 12px; padding: 0 6px; color: #8aa8c7; }
QLabel#status { font-size: 16px; font-weight: 700; }
QLabel#muted { color: #8197b3; }
QLabel#code { font: 700 30px 'Consolas','Menlo',monospace; color: #9fc2ff; letter-spacing: 4px; padding: 10px;
  background: #091522; border: 1px solid #23394e; border-radius: 10px; }
QAbstractItemView { background: #091522; color: #e8eef7; selection-background-color: #2f62e6; selection-color: #ffffff; }
QAbstractItemView:disabled { color: #5b708c; selection-background-color: #1b2c44; selection-color: #8197b3; }
QComboBox QAbstractItemView { background: #0c182b; border: 1px solid #2d4a6a; outline: 0; }
QComboBox { selection-background-color: #2f62e6; selection-color: #ffffff; }
QMenu { background: #0c182b; border: 1px solid #2d4a6a; padding: 4px; }
QMenu::item { background: transparent; padding: 5px 20px; }
QMenu::item:selected { background: #2f62e6; color: #ffffff; }
QMenu::item:disabled { color: #5b708c; }
QToolTip { background: #13274a; color: #e8eef7; border: 1px solid #2d4a6a; padding: 4px; }
QPushButton[flat="true"]:disabled { background: #0a1320; border-color: #17263a; color: #5b708c; }
QLineEdit:disabled, QSpinBox:disabled, QComboBox:disabled, QTimeEdit:disabled { background: #0b1320; border-color: #17263a; color: #5b708c; }
QCheckBox:disabled, QRadioButton:disabled { color: #5b708c; }
QCheckBox::indicator, QRadioButton::indicator { width: 16px; height: 16px; background: #091522; border: 1px solid #5a7ba3; }
QCheckBox::indicator { border-radius: 4px; }
QRadioButton::indicator { border-radius: 9px; }
QCheckBox::indicator:checked { background: #386cff; border-color: #386cff; image: url(:/kstvsync/assets/check.png); }
QRadioButton::indicator:checked { border-color: #386cff; background: qradialgradient(cx:0.5, cy:0.5, radius:0.5, fx:0.5, fy:0.5, stop:0 #ffffff, stop:0.4 #ffffff, stop:0.5 #386cff, stop:1 #386cff); }
QCheckBox::indicator:disabled, QRadioButton::indicator:disabled { background: #0b1320; border-color: #2a3b52; }
QCheckBox::indicator:checked:disabled { background: #2a3b52; }
QRadioButton::indicator:checked:disabled { background: qradialgradient(cx:0.5, cy:0.5, radius:0.5, fx:0.5, fy:0.5, stop:0 #6f86a3, stop:0.4 #6f86a3, stop:0.5 #2a3b52, stop:1 #2a3b52); }
QSpinBox::up-button, QTimeEdit::up-button { subcontrol-origin: border; subcontrol-position: top right; width: 20px; background: #13243a; border-left: 1px solid #23394e; border-top-right-radius: 7px; }
QSpinBox::down-button, QTimeEdit::down-button { subcontrol-origin: border; subcontrol-position: bottom right; width: 20px; background: #13243a; border-left: 1px solid #23394e; border-bottom-right-radius: 7px; }
QSpinBox::up-button:hover, QSpinBox::down-button:hover, QTimeEdit::up-button:hover, QTimeEdit::down-button:hover { background: #1d3656; }
QSpinBox::up-button:disabled, QSpinBox::down-button:disabled, QTimeEdit::up-button:disabled, QTimeEdit::down-button:disabled { background: #0b1320; border-left-color: #17263a; }
QSpinBox::up-arrow, QTimeEdit::up-arrow { image: url(:/kstvsync/assets/arrow-up.png); width: 9px; height: 6px; }
QSpinBox::down-arrow, QTimeEdit::down-arrow { image: url(:/kstvsync/assets/arrow-down.png); width: 9px; height: 6px; }
QSpinBox::up-arrow:disabled, QTimeEdit::up-arrow:disabled { image: url(:/kstvsync/assets/arrow-up-disabled.png); }
QSpinBox::down-arrow:disabled, QTimeEdit::down-arrow:disabled { image: url(:/kstvsync/assets/arrow-down-disabled.png); }
QScrollBar:vertical { background: #091522; width: 12px; margin: 0; border: 0; }
QScrollBar:horizontal { background: #091522; height: 12px; margin: 0; border: 0; }
QScrollBar::handle:vertical { background: #2d4a6a; min-height: 28px; margin: 2px; border-radius: 4px; }
QScrollBar::handle:horizontal { background: #2d4a6a; min-width: 28px; margin: 2px; border-radius: 4px; }
QScrollBar::handle:hover { background: #3d628c; }
QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: 0; background: none; }
QScrollBar::add-page, QScrollBar::sub-page { background: none; }
QAbstractScrollArea::corner { background: #091522; }
QComboBox::drop-down { subcontrol-origin: padding; subcontrol-position: top right; width: 20px; background: #13243a; border: 0; border-left: 1px solid #23394e; border-top-right-radius: 6px; border-bottom-right-radius: 6px; }
QComboBox::drop-down:disabled { background: #0b1320; border-left-color: #17263a; }
QComboBox::down-arrow { image: url(:/kstvsync/assets/arrow-down.png); width: 9px; height: 6px; }
QComboBox::down-arrow:disabled { image: url(:/kstvsync/assets/arrow-down-disabled.png); }
QDialogButtonBox { dialogbuttonbox-buttons-have-icons: 0; }
)";

// The status line's text colour per status key of the sync service.
extern const std::map<QString, QString> STATUS_COLORS;
// The colour of `key`; "#e8eef7" (the sheet's text colour) for any other key.
QString status_color(const QString& key);

// The one channel from the sync service to the window. The service calls its
// callbacks on the loop thread; the signals reach GUI-thread receivers queued,
// in the order emitted. The event payload is the service's EventPayload (a
// copy) in a QVariant.
class Bridge : public QObject {
    Q_OBJECT
signals:
    void status(const QString& key, const QString& text);
    void event(const QString& kind, const QVariant& payload);
};

// The service's callbacks that emit the bridge's signals; the bridge must
// outlive the service.
StatusCallback emit_status(Bridge& bridge);
EventCallback emit_event(Bridge& bridge);

// ---- background jobs ----

namespace detail {

// One job's signal object; belongs to the GUI thread. done carries the work's
// result (empty for work that returns nothing), fail the error's text. Both
// are emitted on the GUI thread, after the work ended on a pool thread.
class Sig : public QObject {
    Q_OBJECT
signals:
    void done(const std::any& value);
    void fail(const QString& text);
};

// The work of one job on a pool thread. The pool deletes it after run; run
// touches nothing of it once it has posted the result.
class Job : public QRunnable {
public:
    Job(std::function<std::any()> fn, Sig* s) : fn(std::move(fn)), s(s) {}
    void run() override;

    std::function<std::any()> fn;
    Sig* s;  // owned by the list of running jobs, on the GUI thread
};

// Runs `fn` on the global pool and reports to the handlers; see bg.
void start_job(std::function<std::any()> fn, std::function<void(const std::any&)> ok,
               std::function<void(const QString&)> err, QObject* context);

// The text a handler gets for an error: its what(), or "Unexpected error".
QString error_text(std::exception_ptr e);

// The warning box without parent, titled APP_NAME, with `text` as plain text;
// returns once the user closed it.
void warn_box(const QString& text);

}  // namespace detail

// Runs `fn` on Qt's global thread pool and returns at once. On the GUI thread
// afterwards: `ok` with the result, or `err` with the error's text (without
// `err`, a warning box titled APP_NAME shows it). When `context` is given and
// has been destroyed by then, no handler runs. The job stays counted until
// its handler has returned. An exception out of a handler is shown in the
// warning box, never let into the event loop. Call on the GUI thread.
template <class R>
void bg(std::function<R()> fn, std::function<void(R)> ok = {},
        std::function<void(QString)> err = {}, QObject* context = nullptr) {
    std::function<void(const std::any&)> on_ok;
    if (ok) on_ok = [ok = std::move(ok)](const std::any& v) { ok(std::any_cast<R>(v)); };
    std::function<void(const QString&)> on_err;
    if (err) on_err = [err = std::move(err)](const QString& t) { err(t); };
    detail::start_job([fn = std::move(fn)]() -> std::any { return fn(); }, std::move(on_ok),
                      std::move(on_err), context);
}

// The form for work that returns nothing.
void bg(std::function<void()> fn, std::function<void()> ok = {},
        std::function<void(QString)> err = {}, QObject* context = nullptr);

// Jobs started and not yet released (for tests).
std::size_t pending_job_count();

// ---- small widget helpers ----

// A byte count (or rate) in units of 1024: "0 B", "1.5 KB", "1024.0 PB".
QString human(double n);

// Gives the button the sheet's secondary look; returns the same button.
QPushButton* flat(QPushButton* btn);

// A new centred label with the logo scaled to `height` pixels; empty when the
// image can't be loaded.
QLabel* logo_label(int height = 96);

namespace detail {
// logo_label for any image file.
QLabel* image_label(const QString& file, int height);
}  // namespace detail

}  // namespace kstvsync::ui
