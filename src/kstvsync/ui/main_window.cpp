/*
 * Builds the main window's frame: a header with the logo, an elided status line, a second line,
 * the sync and pause buttons, and below it the tab widget that the four tab builders fill. Button
 * clicks go to the service, and the bridge's status and event signals go to on_status and
 * on_event. A timer runs tick every 3 seconds. The constructor must build every tab before it
 * calls refresh_all, because that call fills widgets the tab builders create. Closing the window
 * hides it when a tray exists and quits the program otherwise.
 */
#include "kstvsync/ui/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QTabWidget>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>
#include <QWidget>

#include "kstvsync/kstvsync.h"
#include "kstvsync/ui/seams.h"

namespace kstvsync::ui {

namespace {

// A one-line label that never asks for more width than it is given, so a
// long status cannot widen the window: a text too long for it ends in "…",
// and its tooltip shows the whole text then.
class ElidedLabel : public QLabel {
public:
    using QLabel::QLabel;

    // A width of 0 lets the layout shrink the label freely, and QLabel's own height keeps room for
    // one line of text.
    QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }

protected:
    // The label paints the elided text itself, in place of QLabel's full text, through the style's
    // item-text drawing with its own alignment, palette and enabled state.
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        style()->drawItemText(&p, contentsRect(), alignment(), palette(), isEnabled(), shown(),
                              foregroundRole());
    }
    // Returning true for a tooltip event marks it handled, so QLabel's own tooltip handling never
    // runs. The full text appears only when the painted text was cut.
    bool event(QEvent* e) override {
        if (e->type() != QEvent::ToolTip) return QLabel::event(e);
        if (shown() != text())
            QToolTip::showText(static_cast<QHelpEvent*>(e)->globalPos(), text(), this);
        else
            QToolTip::hideText();
        return true;
    }

private:
    // The result equals text() whenever the text fits the contents width, and event() relies on
    // that comparison.
    QString shown() const {
        return fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width());
    }
};

}  // namespace

MainWindow::MainWindow(Config& cfg, UiService& svc, Bridge& bridge, const QIcon& icon)
    : QMainWindow(nullptr), cfg(cfg), svc(svc) {
    setWindowTitle(qstr(APP_NAME));
    setWindowIcon(icon);
    resize(980, 700);

    auto* page = new QWidget;
    page->setObjectName("page");
    setCentralWidget(page);
    auto* v = new QVBoxLayout(page);

    auto* header = new QHBoxLayout;
    header->addWidget(logo_label(92));
    auto* column = new QVBoxLayout;
    // The status text comes from the service, so plain text keeps it from being read as markup.
    status_lbl = new ElidedLabel("Starting\u2026");
    status_lbl->setObjectName("status");
    status_lbl->setTextFormat(Qt::PlainText);
    sub_lbl = new ElidedLabel("");
    sub_lbl->setObjectName("muted");
    column->addWidget(status_lbl);
    column->addWidget(sub_lbl);
    header->addLayout(column, 1);
    sync_btn = new QPushButton("Sync now");
    header->addWidget(sync_btn);
    pause_btn = flat(new QPushButton("Pause"));
    header->addWidget(pause_btn);
    v->addLayout(header);

    tabs = new QTabWidget;
    v->addWidget(tabs, 1);

    // The call order sets the tab order: Folders 0, Activity 1, Settings 2, Account 3.
    _folders_tab();
    _activity_tab();
    _settings_tab();
    _account_tab();
    tabs->setCurrentIndex(0);

    connect(sync_btn, &QPushButton::clicked, this, [this] { this->svc.sync_now(); });
    connect(pause_btn, &QPushButton::clicked, this, &MainWindow::toggle_pause);
    // The bridge emits on the loop thread, so these connections deliver queued on the GUI thread.
    connect(&bridge, &Bridge::status, this, &MainWindow::on_status);
    connect(&bridge, &Bridge::event, this, &MainWindow::on_event);

    // Parented to the window, the timer goes away with it.
    timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &MainWindow::tick);
    timer->start(3000);

    // This comes last, once every tab's widgets exist.
    refresh_all();
}

// The pause label is re-read from the service on every status, so it follows the service's state.
void MainWindow::on_status(const QString& k, const QString& text) {
    status_lbl->setText(text);
    status_lbl->setStyleSheet("color:" + status_color(k));
    pause_btn->setText(svc.paused() ? "Resume" : "Pause");
}

// The label reads paused() after the change, so it shows what the service holds rather than the
// requested value.
void MainWindow::toggle_pause() {
    svc.set_paused(!svc.paused());
    pause_btn->setText(svc.paused() ? "Resume" : "Pause");
}

// raise and activateWindow bring a window that is hidden or behind others to the front.
void MainWindow::show_normal() {
    show();
    raise();
    activateWindow();
}

void MainWindow::closeEvent(QCloseEvent* e) {
    bool tray = false;
    try {
        tray = seams::tray_available();
    } catch (...) {
        // No answer counts as no tray: quitting beats a window that is gone
        // for good.
    }
    if (tray) {
        // Ignoring the event cancels the close; the window is only hidden and show_normal can
        // bring it back.
        e->ignore();
        hide();
    } else {
        e->accept();
        QApplication::quit();
    }
}

}  // namespace kstvsync::ui
