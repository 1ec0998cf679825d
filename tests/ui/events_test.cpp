// The window's answers to the service's events: the mass-delete question,
// the sign-out notice with the setup wizard after it, and the update offer.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QLabel>
#include <QSemaphore>
#include <QTableWidget>

#include "kstvsync/engine/plan.h"
#include "kstvsync/kstvsync.h"
#include "kstvsync/ui/seams.h"
#include "kstvsync/updater.h"
#include "ui_support.h"

namespace kstvsync::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Calls = std::vector<std::string>;
using Paths = std::vector<std::string>;

// Drives the main window's on_event handler with mass-delete, sign-out, update and unknown event
// kinds, and checks the message boxes it opens, the service calls it makes and the state it leaves
// behind. Each test makes a window, arms press_next_box or answer_next_box to answer the next box
// before the event is sent, and then reads what that box recorded. The Events fixture stores one
// link, and the pair name in every mass-delete payload is that link's id plus ":cloud". The fake
// service's calls list records approve and apply_settings in order, and the tests check that
// order.
QString u8(const char* s) { return QString::fromUtf8(s); }

// Builds n paths under prefix, named f0.txt up to f(n-1).txt. A count of zero gives an empty list,
// so a side can be left out.
Paths numbered(const std::string& prefix, int n) {
    Paths out;
    for (int i = 0; i < n; ++i) out.push_back(prefix + "/f" + std::to_string(i) + ".txt");
    return out;
}

// The header followed by the first shown paths. Indexing is unchecked, so shown must not exceed
// paths.size().
QStringList lines(const std::string& header, const Paths& paths, std::size_t shown) {
    QStringList out{QString::fromStdString(header)};
    for (std::size_t i = 0; i < shown; ++i) out << QString::fromStdString(paths[i]);
    return out;
}

// Fixture with one link on a folder named R&D, whose ampersand shows up in the box text as &amp;.
class Events : public UiTest {
protected:
    // The folder exists before the link that points at it is stored.
    Events() {
        fs::create_directories(tmp / "R&D");
        link = new_link((tmp / "R&D").string(), 4, "Docs");
        cfg->set("links", Json::array({link}));
        pair = link["id"].get<std::string>() + ":cloud";
    }

    // Payload for a mass_delete event on the fixture's pair, with the paths that would be deleted
    // on each side.
    EventPayload mass_delete(const Paths& here, const Paths& there) const {
        EventPayload p;
        p.pair = pair;
        p.link = link;
        p.question = MassDelete(here, there);
        return p;
    }

    // Payload for an update event. The notes key is set only when notes is given, so a missing key
    // and an empty string can be tested apart.
    static EventPayload update(const std::string& version, std::optional<std::string> notes) {
        EventPayload p;
        p.entry = {{"version", version}, {"url", "https://x/sylvo-" + version + ".dmg"}};
        if (notes) p.entry["notes"] = *notes;
        return p;
    }

    // Calls on_event directly on the calling thread, with the payload wrapped in a QVariant.
    static void send(ui::MainWindow& w, const QString& kind, const EventPayload& p = {}) {
        w.on_event(kind, QVariant::fromValue(p));
    }

    Json link;
    std::string pair;
};

TEST_F(Events, MassDeleteListsTenPathsPerSide) {
    auto w = make_window();
    // here and there are the path counts per side, shown_here and shown_there are how many of each
    // the box lists (at most ten), and more is how many are left out.
    struct Case {
        int here, there;
        std::size_t shown_here, shown_there;
        int more;
    };
    // With 7 here and 15 there, all 7 are listed here, 10 are listed there and 5 are left out, so
    // the text ends with "and 5 more". With 10 and 10 every path is listed and there is no tail.
    for (const Case& c : {Case{30, 0, 10, 0, 20}, Case{7, 15, 7, 10, 5}, Case{10, 10, 10, 10, 0},
                          Case{0, 11, 0, 10, 1}}) {
        SCOPED_TRACE(std::to_string(c.here) + "/" + std::to_string(c.there));
        // The angle brackets in the here prefix stay raw in the expected informative text, so that
        // text is not escaped as markup.
        const Paths here = numbered("a<b>", c.here), there = numbered("there", c.there);
        QStringList expect;
        if (c.here) expect << lines("On this computer:", here, c.shown_here);
        if (c.there) expect << lines("In the other place:", there, c.shown_there);
        QString informative = expect.join('\n');
        if (c.more) informative += u8("\n\u2026and ") + QString::number(c.more) + " more";

        // Armed before send, because the box is modal and send returns only after it is answered.
        auto seen = press_next_box("No, put them back");
        send(*w, "mass_delete", mass_delete(here, there));
        ASSERT_TRUE(seen->seen);
        EXPECT_EQ(seen->title, ui::qstr(APP_NAME));
        // The count in the heading is the total of both sides, for example 30 + 0 = 30 in the
        // first case.
        EXPECT_EQ(seen->text, "<b>" + QString::number(c.here + c.there) +
                                  u8(" files would be deleted</b> in \u201CR&amp;D\u201D.<br>This "
                                     "usually means a folder was deleted or moved on purpose - or "
                                     "something went wrong."));
        EXPECT_EQ(seen->informative, informative);
        seen->buttons.sort();  // the platform orders them by role
        EXPECT_EQ(seen->buttons, QStringList({"No, put them back", "Yes, delete them"}));
    }
}

// Every way of answering, including Escape and closing the box, must lead to exactly one approve,
// and only the yes button passes true.
TEST_F(Events, MassDeleteAnswersItsPairOnceAndRefreshes) {
    auto w = make_window();
    struct Case {
        QString how;
        bool yes;
    };
    for (const Case& c : {Case{"Yes, delete them", true}, Case{"No, put them back", false},
                          Case{"Escape", false}, Case{"close", false}}) {
        SCOPED_TRACE(c.how.toStdString());
        // Hidden first, so the callback's visibility check shows that the event itself brought the
        // window up.
        w->hide();
        svc.calls.clear();
        // Marks the pair as pending so that the status column shows the waiting text before the
        // event.
        svc.pending = {pair};
        w->refresh_all();
        ASSERT_EQ(w->table->item(0, 3)->text(), "Waiting for you");

        bool visible = false, modal = false;
        auto seen = press_next_box(c.how, [&](QWidget* box) {
            visible = w->isVisible();
            modal = box->isModal() && box->parent() == w.get();
            svc.pending.clear();  // as approve does
            // approve must not run while the box is still open.
            EXPECT_TRUE(svc.calls.empty());
        });
        send(*w, "mass_delete", mass_delete({"a.txt"}, {}));
        EXPECT_TRUE(seen->seen);
        EXPECT_TRUE(visible);
        EXPECT_TRUE(modal);
        EXPECT_EQ(svc.calls, Calls{"approve(" + pair + (c.yes ? ",true)" : ",false)")});
        // The table is refreshed after the answer and shows On, because pending was cleared.
        EXPECT_EQ(w->table->item(0, 3)->text(), "On");
    }
}

// A second question that arrives while the first box is open gets its own box, parented to the
// first. Each answer goes to its own pair, and the inner box is answered first.
TEST_F(Events, SecondMassDeleteOpensItsOwnBoxOverTheFirst) {
    auto w = make_window();
    auto first = press_next_box("Yes, delete them", [&](QWidget* box) {
        // The other pair's question arrives queued while this box is open.
        auto second = press_next_box("No, put them back", {}, box);
        EventPayload other = mass_delete({}, {"b.txt"});
        other.pair = "other:nas";
        // The thread is joined before the wait, so the event is only queued here and then handled
        // while the first box is still open.
        std::thread loop([&] { ui::emit_event(bridge)("mass_delete", other); });
        loop.join();
        EXPECT_TRUE(wait_until([&] { return !svc.calls.empty(); }));
        EXPECT_TRUE(second->seen);
        EXPECT_EQ(second->informative, "In the other place:\nb.txt");
    });
    send(*w, "mass_delete", mass_delete({"a.txt"}, {}));
    EXPECT_TRUE(first->seen);
    EXPECT_EQ(first->informative, "On this computer:\na.txt");
    // The order shows that the inner box was answered and approved before the outer one.
    EXPECT_EQ(svc.calls, (Calls{"approve(other:nas,false)", "approve(" + pair + ",true)"}));
}

// The notice must appear with the window shown and the account already cleared, and the wizard
// must run only after the notice is dismissed.
TEST_F(Events, SignedOutShowsTheWindowTheNoticeThenTheWizard) {
    cfg->set("account", {{"name", "Ada"}, {"email", "ada@example.com"}, {"device_id", "d1"}});
    cfg->set_token("tok");
    auto w = make_window();
    ASSERT_TRUE(w->acct->text().contains("Ada"));
    ASSERT_FALSE(w->isVisible());

    bool visible_at_notice = false;
    QString acct_at_notice;
    // Records the window's state while the notice is open, and logs "notice" so that its order
    // against the wizard can be checked.
    auto seen = answer_next_box(QMessageBox::Ok, [&](QWidget*) {
        visible_at_notice = w->isVisible();
        acct_at_notice = w->acct->text();
        svc.calls.push_back("notice");
    });
    // The wizard seam is replaced for this test's scope and only logs where it falls in the call
    // order.
    ScopedSeam<int(Config&)> wizard(ui::seams::run_setup_wizard, [&](Config&) {
        svc.calls.push_back("wizard");
        return 0;
    });
    send(*w, "signed_out");

    EXPECT_EQ(seen->title, ui::qstr(APP_NAME));
    EXPECT_EQ(seen->text,
              "This computer was signed out of Kestrova Files. Sign in again to keep syncing.");
    EXPECT_TRUE(visible_at_notice);
    EXPECT_FALSE(acct_at_notice.contains("Ada"));
    EXPECT_EQ(cfg->account(), Json::object());
    EXPECT_EQ(cfg->get_token(), "tok");  // the service's to clear
    // apply_settings runs after the wizard.
    EXPECT_EQ(svc.calls, (Calls{"notice", "wizard", "apply_settings"}));
}

// _offered holds the last version offered. A repeat of that version opens no box, and a new
// version replaces it.
TEST_F(Events, UpdateOfferedOncePerVersion) {
    auto w = make_window();
    const QString kept = "\n\nYour folders, settings and sign-in are kept.";
    EXPECT_FALSE(w->_offered);

    // Hidden in the tray: the offer comes without the window.
    bool visible = true, plain = false;
    // visible and plain start at the opposite of the expected values, so a callback that never
    // runs fails the test.
    auto seen = press_next_box("Later", [&](QWidget* box) {
        visible = w->isVisible();
        // The feed's notes are shown as they are, never as markup.
        for (auto* label : box->findChildren<QLabel*>())
            if (label->text().startsWith("<b>Faster")) plain = label->textFormat() == Qt::PlainText;
    });
    send(*w, "update", update("2.0<1>", "<b>Faster</b>\nsyncs"));
    ASSERT_TRUE(seen->seen);
    EXPECT_FALSE(visible);
    EXPECT_TRUE(plain);
    EXPECT_EQ(seen->title, ui::qstr(APP_NAME));
    // The version is escaped inside the bold heading, while the notes are passed through unescaped
    // and the label shows them as plain text.
    EXPECT_EQ(seen->text, "<b>Kestrova Files Sync 2.0&lt;1&gt; is available</b> (you have 1.0.1).");
    EXPECT_EQ(seen->informative, "<b>Faster</b>\nsyncs" + kept);
    seen->buttons.sort();
    EXPECT_EQ(seen->buttons, QStringList({"Install now", "Later"}));
    EXPECT_EQ(w->_offered, "2.0<1>");

    // The same version again, answered or not: no box.
    auto none = press_next_box("Later", {}, nullptr, 300);
    send(*w, "update", update("2.0<1>", "other notes"));
    EXPECT_FALSE(wait_until([&] { return none->seen; }, 400));

    // An empty notes string and a missing notes key both leave only the sentence about what is
    // kept.
    for (const auto& notes : {std::optional<std::string>(""), std::optional<std::string>()}) {
        seen = press_next_box("Escape");
        // Each pass uses a different version, so neither is held back as already offered.
        send(*w, "update", update(notes ? "2.1" : "2.2", notes));
        EXPECT_TRUE(seen->seen);
        EXPECT_EQ(seen->informative, kept);
    }
    EXPECT_EQ(w->_offered, "2.2");
    // Declining an offer leaves the settings message empty.
    EXPECT_EQ(w->set_msg->text(), "");
}

// Install now runs the download as a background job and shows progress in set_msg. It then opens
// the installer, or shows the download's error.
TEST_F(Events, InstallNowDownloadsThenInstallsOrShowsTheError) {
    auto w = make_window();
    std::vector<std::string> installed;
    ScopedSeam<void(const fs::path&)> opener(ui::seams::run_installer,
                                             [&](const fs::path& p) { installed.push_back(p); });
    // The semaphore holds the download until the test has checked the in-progress message.
    QSemaphore go;
    ScopedSeam<fs::path(const nlohmann::json&, const Progress&)> download(
        ui::seams::download_and_verify, [&](const nlohmann::json& e, const Progress& progress) {
            // The window passes an empty progress callback.
            EXPECT_FALSE(progress);
            go.acquire();
            const std::string v = e["version"].get<std::string>();
            // Version 3.0 throws the mismatch error, to exercise the failure path.
            if (v == "3.0") throw UpdateError(std::string(updater::MSG_MISMATCH));
            return fs::path("/private/" + v + ".dmg");
        });

    auto seen = press_next_box("Install now");
    send(*w, "update", update("2.0", "n"));
    EXPECT_EQ(w->set_msg->text(), u8("Downloading the update\u2026"));
    go.release();
    ASSERT_TRUE(wait_until([&] { return !installed.empty(); }));
    EXPECT_EQ(installed, std::vector<std::string>{"/private/2.0.dmg"});
    EXPECT_EQ(w->set_msg->text(),
              "The installer opened: follow its steps, then start Kestrova Files Sync again.");

    seen = press_next_box("Install now");
    send(*w, "update", update("3.0", "n"));
    go.release();
    // Waits for the job to drain, since nothing else marks the failure's end.
    ASSERT_TRUE(wait_until([&] { return ui::pending_job_count() == 0; }));
    EXPECT_EQ(w->set_msg->text(), ui::qstr(updater::MSG_MISMATCH));
    // Still only one installer run, because the failed download opened none.
    EXPECT_EQ(installed.size(), 1u);
    EXPECT_EQ(w->_offered, "3.0");
}

// Unknown kinds, including the empty string, open no box even with a mass-delete payload. They
// call nothing and leave the window hidden with nothing offered.
TEST_F(Events, OtherKindsDoNothing) {
    auto w = make_window();
    for (const char* kind : {"changes", "log", "zzz", ""}) {
        auto none = press_next_box("Later", {}, nullptr, 100);
        send(*w, kind, mass_delete({"a.txt"}, {}));
        EXPECT_FALSE(wait_until([&] { return none->seen; }, 150)) << kind;
    }
    EXPECT_TRUE(svc.calls.empty());
    EXPECT_FALSE(w->isVisible());
    EXPECT_FALSE(w->_offered);
}

}  // namespace
}  // namespace kstvsync::testing
