// The user's own update check from the Settings tab, the verified download,
// the hand-over to the system's opener, and one download at a time.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QLabel>
#include <QPushButton>
#include <QSemaphore>
#include <QTabWidget>

#include "kstvsync/kstvsync.h"
#include "kstvsync/ui/seams.h"
#include "kstvsync/updater.h"
#include "ui_support.h"
#include "widget_find.h"

namespace kstvsync::testing {
namespace {

namespace fs = std::filesystem;
using Entry = std::optional<nlohmann::json>;

// Turns a UTF-8 literal into a QString. The status texts below contain a non-ASCII ellipsis.
QString u8(const char* s) { return QString::fromUtf8(s); }

// The status line right after the click and before the check job ends. After a No answer it stays
// on this text too.
const QString CHECKING = u8("Checking\u2026");
const QString DOWNLOADING = u8("Downloading the update\u2026");
const QString OPENED =
    "The installer opened: follow its steps, then start Kestrova Files Sync again.";

// Swaps three ui::seams hooks for each test. The check returns whatever next_check gives. The
// download records the entry and blocks on gate until the test releases it. The opener records the
// path it is given.
class Updates : public UiTest {
protected:
    Updates()
        : check(ui::seams::update_check, [this]() -> Entry { return next_check(); }),
          download(ui::seams::download_and_verify,
                   [this](const nlohmann::json& e, const Progress& progress) -> fs::path {
                       // The window asks for the download without a progress callback, and the
                       // fake checks that.
                       EXPECT_FALSE(progress);
                       downloads.push_back(e);
                       // gate starts with no permits, so each download blocks in its job until the
                       // test calls release() once for it; this lets a test look at the window
                       // while a download is under way.
                       gate.acquire();
                       // Any download_error fails the download only after the gate, with that text
                       // as the UpdateError's message.
                       if (download_error) throw UpdateError(*download_error);
                       // The path follows the entry's version: "2.0" gives
                       // /tmp/kstv-upd/Sylvo-2.0.dmg, which the opener is then expected to
                       // receive.
                       return fs::path("/tmp/kstv-upd/Sylvo-" + e["version"].get<std::string>() +
                                       ".dmg");
                   }),
          opener(ui::seams::run_installer, [this](const fs::path& p) {
              // opener_error makes the hand-over throw before anything is recorded, so installed
              // stays empty.
              if (opener_error) throw std::runtime_error(*opener_error);
              installed.push_back(p.string());
          }) {}

    // Presses "Check for updates" and waits for its job to end.
    void press_check(ui::MainWindow& w) {
        button(w.tabs->widget(2), "Check for updates")->click();
        // Only clicks and checks the immediate status; callers wait for the job themselves with
        // jobs_done() or wait_until.
        EXPECT_EQ(w.set_msg->text(), CHECKING);
    }

    // True once no ui job is pending, within wait_until's default of 5000 ms.
    static bool jobs_done() {
        return wait_until([] { return ui::pending_job_count() == 0; });
    }

    // By default the check finds no update.
    std::function<Entry()> next_check = [] { return Entry(); };
    std::vector<nlohmann::json> downloads;
    std::vector<std::string> installed;
    QSemaphore gate;
    std::optional<std::string> download_error, opener_error;
    // The seams are declared last, so they are built after the state their lambdas use and are
    // destroyed first, which puts the real hooks back before that state goes.
    ScopedSeam<Entry()> check;
    ScopedSeam<fs::path(const nlohmann::json&, const Progress&)> download;
    ScopedSeam<void(const fs::path&)> opener;
};

// Leaving notes as nullopt omits the "notes" key entirely. The default gives empty notes.
nlohmann::json entry(const std::string& version, std::optional<std::string> notes = "") {
    nlohmann::json e = {{"version", version}, {"url", "https://u/Sylvo-" + version + ".dmg"}};
    if (notes) e["notes"] = *notes;
    return e;
}

TEST_F(Updates, CheckReportsNewestOrFailure) {
    auto w = make_window();
    press_check(*w);
    ASSERT_TRUE(jobs_done());
    // With no entry, the message names the running version, 1.0.1.
    EXPECT_EQ(w->set_msg->text(), "You have the newest version (1.0.1).");

    // A failing check shows the error's text after "Update check failed: " and downloads nothing.
    next_check = []() -> Entry { throw UpdateError("Bad signature."); };
    press_check(*w);
    ASSERT_TRUE(jobs_done());
    EXPECT_EQ(w->set_msg->text(), "Update check failed: Bad signature.");
    EXPECT_TRUE(downloads.empty());
}

TEST_F(Updates, LinuxCheckFindsNoFeedAndSaysNewest) {
    // Puts the real updater::check back for this test. On this system updater::feed() is empty, so
    // the check reports no update.
    ScopedSeam<Entry()> real(ui::seams::update_check, [] { return updater::check(); });
    ASSERT_FALSE(updater::feed());
    auto w = make_window();
    press_check(*w);
    ASSERT_TRUE(jobs_done());
    EXPECT_EQ(w->set_msg->text(), "You have the newest version (1.0.1).");
}

TEST_F(Updates, QuestionThenDownloadThenInstall) {
    auto w = make_window();
    struct Case {
        std::optional<std::string> notes;
        QString text;
    };
    // Empty notes and absent notes both leave an empty paragraph between the two lines (four line
    // feeds). Given notes appear between blank lines exactly as written, markup included.
    for (const Case& c :
         {Case{"", "Version 2.0 is available.\n\n\n\nDownload and install it now?"},
          Case{std::nullopt, "Version 2.0 is available.\n\n\n\nDownload and install it now?"},
          Case{"<i>Quicker</i>", "Version 2.0 is available.\n\n<i>Quicker</i>\n\nDownload and "
                                 "install it now?"}}) {
        SCOPED_TRACE(c.text.toStdString());
        next_check = [notes = c.notes] { return Entry(entry("2.0", notes)); };

        // No: nothing downloads, and the line keeps its first word.
        bool plain = false;
        // The text format can only be read while the box is still open, so it is read in on_seen.
        auto seen = answer_next_box(QMessageBox::No, [&](QWidget* box) {
            plain = static_cast<QMessageBox*>(box)->textFormat() == Qt::PlainText;
        });
        press_check(*w);
        ASSERT_TRUE(jobs_done());
        EXPECT_EQ(seen->title, ui::qstr(APP_NAME));
        EXPECT_EQ(seen->text, c.text);
        EXPECT_TRUE(plain);
        EXPECT_EQ(seen->buttons.size(), 2);
        // After No, the status keeps "Checking…" and no download starts.
        EXPECT_EQ(w->set_msg->text(), CHECKING);
        EXPECT_TRUE(downloads.empty());
    }

    installed.clear();
    auto seen = answer_next_box(QMessageBox::Yes);
    press_check(*w);
    // The download is now held at the gate, so the status reads as downloading and nothing has
    // been handed to the opener yet.
    ASSERT_TRUE(wait_until([&] { return downloads.size() == 1; }));
    EXPECT_EQ(w->set_msg->text(), DOWNLOADING);
    EXPECT_TRUE(installed.empty());
    gate.release();
    ASSERT_TRUE(jobs_done());
    // next_check still returns the last case's entry, so the download gets the "<i>Quicker</i>"
    // notes.
    EXPECT_EQ(downloads[0], entry("2.0", "<i>Quicker</i>"));
    EXPECT_EQ(installed, std::vector<std::string>{"/tmp/kstv-upd/Sylvo-2.0.dmg"});
    EXPECT_EQ(w->set_msg->text(), OPENED);
}

TEST_F(Updates, FailedDownloadOrOpenerShowsItsTextAlone) {
    auto w = make_window();
    next_check = [] { return Entry(entry("2.0")); };
    struct Case {
        std::optional<std::string> download, opener;
        QString msg;
        std::size_t installed;
    };
    // Each error text is shown alone, with no prefix. Nothing is installed in any case, including
    // the opener case, because the fake throws before it records.
    for (const Case& c : {Case{std::string(updater::MSG_MISMATCH), {},
                               ui::qstr(updater::MSG_MISMATCH), 0},
                          Case{"Connection refused", {}, "Connection refused", 0},
                          Case{{}, "can't start /usr/bin/open", "can't start /usr/bin/open", 0}}) {
        SCOPED_TRACE(c.msg.toStdString());
        download_error = c.download;
        opener_error = c.opener;
        auto seen = answer_next_box(QMessageBox::Yes);
        press_check(*w);
        // Released even when the download will fail: the fake throws only after it has passed the
        // gate.
        gate.release();
        ASSERT_TRUE(jobs_done());
        EXPECT_EQ(w->set_msg->text(), c.msg);
        EXPECT_EQ(installed.size(), c.installed);
    }
}

TEST_F(Updates, OneDownloadAtATime) {
    auto w = make_window();
    next_check = [] { return Entry(entry("2.0")); };
    auto seen = answer_next_box(QMessageBox::Yes);
    press_check(*w);
    ASSERT_TRUE(wait_until([&] { return downloads.size() == 1; }));

    // While it runs: a second Yes here, and Install on the service's offer
    // of another version, each only repeat the notice.
    seen = answer_next_box(QMessageBox::Yes);
    // A second check while the first download is held. Once the box has been answered, one job is
    // left pending, which is the held download, so Yes started no second one.
    press_check(*w);
    ASSERT_TRUE(wait_until([&] { return seen->seen && ui::pending_job_count() == 1; }));
    EXPECT_EQ(w->set_msg->text(), DOWNLOADING);

    EventPayload offer;
    offer.entry = entry("2.1");
    seen = press_next_box("Install now");
    // The box is modal, so on_event returns only after press_next_box has answered it; seen is
    // already set on the next line.
    w->on_event("update", QVariant::fromValue(offer));
    EXPECT_TRUE(seen->seen);
    EXPECT_EQ(w->set_msg->text(), DOWNLOADING);
    EXPECT_EQ(ui::pending_job_count(), 1u);

    // A single release ends the only download, so the count stays at one.
    gate.release();
    ASSERT_TRUE(jobs_done());
    EXPECT_EQ(downloads.size(), 1u);
    EXPECT_EQ(installed.size(), 1u);
    EXPECT_EQ(w->set_msg->text(), OPENED);

    // Once it ended, the next one goes ahead.
    seen = answer_next_box(QMessageBox::Yes);
    press_check(*w);
    gate.release();
    ASSERT_TRUE(jobs_done());
    EXPECT_EQ(downloads.size(), 2u);
    EXPECT_EQ(installed.size(), 2u);
}

}  // namespace
}  // namespace kstvsync::testing
