/*
 * Tests the old-versions dialog of a synced file against a local CloudServer. The dialog looks up
 * the file's base record under the link's ":cloud" pair in the service's state, asks the server
 * for that file id's versions, and lists the old ones newest first. Saving downloads the selected
 * version into a name picked through the save_file seam. Restoring sends restore_version and then
 * calls sync_now on the service. Each server request runs as a ui job over the FilesAPI that the
 * FakeService carries, and the last tests close dialogs while their jobs are still running.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QLabel>
#include <QListWidget>
#include <QPushButton>

#include "cloud_server.h"
#include "fake_clock.h"
#include "kstvsync/api/files_api.h"
#include "kstvsync/api/sha256.h"
#include "kstvsync/sides/names.h"
#include "kstvsync/ui/folder_checks.h"
#include "kstvsync/ui/seams.h"
#include "kstvsync/ui/versions_dialog.h"
#include "ui_support.h"

namespace kstvsync::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using ui::VersionsDialog;

// The three texts the dialog's message line shows: when there is no cloud base with an id, when
// the server lists no old versions, and when the service has no FilesAPI.
const QString NOT_SYNCED = "This file hasn't been synced with Kestrova Files yet.";
const QString NO_VERSIONS =
    "No old versions yet. The server keeps the last 5 versions each time the file changes.";
const QString NO_CLIENT = "Not signed in to Kestrova Files.";

// Paths go into the dialog, and come back from it, as QStrings made by the program's own
// converter, so the expected texts are built the same way.
QString q(const fs::path& p) { return ui::to_qstring(p); }

using PickSig = QString(QWidget*, const QString&, const QString&);

// A file of a link's folder that the cloud end has synced: three versions on
// the server ("one", "two!", "three"), the last one current.
class VersionsDialogTest : public UiTest {
protected:
    // Sets up one file with id fid holding "one", then adds "two!" and "three", so version 3
    // ("three", 5 bytes) is current. The pair is the link's id plus ":cloud". set_base records
    // that pair's base for rel with the checksum of "three" and the file id, which is the record
    // the dialog needs before it asks the server anything.
    VersionsDialogTest() {
        svc.api_ptr = std::make_shared<FilesAPI>(server.base_url(), server.add_token(), 60, clock);
        const std::int64_t folder = server.add_folder(std::nullopt, "Docs");
        fid = server.add_file(folder, "report.pdf", "one");
        server.add_version(fid, "two!");
        server.add_version(fid, "three");
        link = new_link(docs.string(), folder, "Docs", "sync", "cloud");
        pair = link.at("id").get<std::string>() + ":cloud";
        svc.state().set_base(pair, key(rel), rel, sha256_hex("three"), 5, fid);
    }
    // Its kept-alive connection would hold the server's shutdown up.
    ~VersionsDialogTest() override { svc.api_ptr.reset(); }

    // The dialog gets an absolute path and works out the link-relative name itself;
    // ListsTheOldVersionsNewestFirst checks that d->rel comes out equal to rel.
    std::unique_ptr<VersionsDialog> open(const fs::path& path) {
        return std::make_unique<VersionsDialog>(nullptr, svc, link, q(path));
    }
    // A dialog whose versions job has reported.
    std::unique_ptr<VersionsDialog> listed() {
        auto d = open(file);
        // Stops waiting on either rows or a message, so it also returns for dialogs whose job
        // failed.
        EXPECT_TRUE(wait_until([&] { return d->list->count() > 0 || !d->msg->text().isEmpty(); }));
        return d;
    }
    StoredVersion version(int number) {
        // The server keeps versions in a list from index 0, so version number n sits at n - 1.
        return server.with_account([&](Account& a) { return a.files.at(fid).versions.at(number - 1); });
    }

    CloudServer server;
    FakeClock clock;
    fs::path docs = tmp / "Docs";
    // The '&', '<' and '>' in the folder name check the escaping of the header, and the subfolder
    // checks that the relative part is kept whole.
    std::string rel = "Q&A <draft>/report.pdf";
    fs::path file = docs / "Q&A <draft>" / "report.pdf";
    std::int64_t fid = 0;
    ordered_json link;
    std::string pair;
};

TEST_F(VersionsDialogTest, AFileTheCloudEndNeverSyncedAsksNothing) {
    // Three states with no usable cloud base: no base at all, a base without a file id, and a base
    // that only the ":nas" end holds. Each change builds on the state the case before it left.
    const std::vector<std::function<void()>> cases{
        [&] { svc.state().drop_base(pair, key(rel)); },
        [&] { svc.state().set_base(pair, key(rel), rel, sha256_hex("three"), 5); },  // no id
        [&] {
            svc.state().drop_base(pair, key(rel));
            // The ":nas" base does carry the id, yet only the ":cloud" pair counts.
            svc.state().set_base(link.at("id").get<std::string>() + ":nas", key(rel), rel, "", 5, fid);
        },
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        cases[i]();
        auto d = open(file);
        EXPECT_EQ(d->msg->text(), NOT_SYNCED);
        EXPECT_FALSE(d->restore_btn->isEnabled());
        EXPECT_FALSE(d->save_btn->isEnabled());
        // Without a base the message is set at once and no job starts, so no "versions" request is
        // ever made.
        EXPECT_EQ(ui::pending_job_count(), 0u);
    }
    EXPECT_TRUE(server.requests("versions").empty());
}

TEST_F(VersionsDialogTest, ListsTheOldVersionsNewestFirst) {
    auto d = listed();
    EXPECT_EQ(d->windowTitle(), "Old versions");
    EXPECT_EQ(d->minimumWidth(), 560);
    EXPECT_EQ(d->rel, QString::fromStdString(rel));
    // The header shows the relative name in bold, HTML-escaped: "&" becomes "&amp;" and "<"
    // becomes "&lt;".
    EXPECT_EQ(d->header->text(), "<b>Q&amp;A &lt;draft&gt;/report.pdf</b>");
    EXPECT_EQ(d->save_btn->property("flat").toString(), "true");
    EXPECT_EQ(d->msg->text(), "");

    const auto asked = server.requests("versions");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].param("id"), std::to_string(fid));

    // The current version ("three") is kept in d->cur rather than listed, which leaves two rows:
    // version 2 ("two!", 4 B) above version 1 ("one", 3 B).
    ASSERT_EQ(d->list->count(), 2);
    // The separator is two spaces, a middle dot and two spaces.
    const QString dot = QString::fromUtf8("  \u00b7  ");
    EXPECT_EQ(d->list->item(0)->text(),
              "Version 2" + dot + "saved " + QString::fromStdString(version(2).saved_at) + dot + "4 B");
    EXPECT_EQ(d->list->item(1)->text(),
              "Version 1" + dot + "saved " + QString::fromStdString(version(1).saved_at) + dot + "3 B");
    ASSERT_TRUE(d->cur);
    EXPECT_EQ(d->cur->id, fid);
    EXPECT_EQ(d->cur->sha256, sha256_hex("three"));

    // _sel() is empty while no row is selected. Row 1 is version 1.
    EXPECT_FALSE(d->_sel());
    d->list->setCurrentRow(1);
    ASSERT_TRUE(d->_sel());
    EXPECT_EQ(d->_sel()->id, version(1).id);
    EXPECT_EQ(d->_sel()->sha256, version(1).sha256);
}

TEST_F(VersionsDialogTest, WithoutACurrentVersionTheButtonsDoNothing) {
    int asked = 0;
    // A picker that counts its calls and returns an empty name, as a cancelled picker would.
    ScopedSeam<PickSig> seam(ui::seams::save_file, [&](QWidget*, const QString&, const QString&) {
        ++asked;
        return QString();
    });

    auto d = listed();
    // With no row selected, neither button asks for a name or starts a job.
    d->list->setCurrentItem(nullptr);
    d->restore_btn->click();
    d->save_btn->click();

    // A file that never changed has no old versions.
    const std::int64_t single = server.add_file(std::nullopt, "single.txt", "only");
    // A file with a single version: the server lists no old ones for it.
    svc.state().set_base(pair, key("single.txt"), "single.txt", sha256_hex("only"), 4, single);
    auto empty = open(docs / "single.txt");
    ASSERT_TRUE(wait_until([&] { return !empty->msg->text().isEmpty(); }));
    EXPECT_EQ(empty->msg->text(), NO_VERSIONS);
    EXPECT_EQ(empty->list->count(), 0);
    // The buttons stay enabled over an empty list, but clicking them with nothing selected does
    // nothing.
    EXPECT_TRUE(empty->restore_btn->isEnabled());
    EXPECT_TRUE(empty->save_btn->isEnabled());
    empty->restore_btn->click();
    empty->save_btn->click();

    EXPECT_EQ(asked, 0);
    EXPECT_EQ(ui::pending_job_count(), 0u);
    EXPECT_EQ(d->msg->text(), "");
    EXPECT_EQ(empty->msg->text(), NO_VERSIONS);
    EXPECT_TRUE(server.requests("restore_version").empty());
    EXPECT_TRUE(svc.calls.empty());
}

TEST_F(VersionsDialogTest, AMalformedVersionFailsTheList) {
    // A versions answer whose only entry lacks most of its fields. from_json throws ApiError on
    // it, and the dialog is expected to show exactly that text.
    const json answer = {{"ok", true},
                         {"file", {{"id", fid}, {"name", "report.pdf"}, {"folder_id", nullptr},
                                   {"size", 5}, {"sha256", sha256_hex("three")}, {"updated_at", ""}}},
                         {"versions", json::array({{{"id", 1}, {"version", 1}}})}};
    std::string expected;
    try {
        VersionsAnswer::from_json(answer);
    } catch (const ApiError& e) {
        expected = e.what();
    }
    ASSERT_FALSE(expected.empty());
    server.fail("versions", Fault::json(200, answer));
    auto d = listed();
    EXPECT_EQ(d->msg->text(), QString::fromStdString(expected));
    EXPECT_EQ(d->list->count(), 0);
}

TEST_F(VersionsDialogTest, SavesACopyThroughATemporaryFile) {
    const fs::path out = tmp / "out";
    fs::create_directories(out);
    const fs::path chosen = out / "copy.pdf";
    std::vector<QString> starts;
    QString answer;
    // The fake picker checks the caption, records the suggested name and returns answer, which is
    // empty at first and so cancels the save.
    ScopedSeam<PickSig> seam(ui::seams::save_file,
                             [&](QWidget*, const QString& caption, const QString& start) {
                                 EXPECT_EQ(caption, "Save old version as");
                                 starts.push_back(start);
                                 return answer;
                             });
    auto d = listed();
    d->list->setCurrentRow(0);

    d->save_btn->click();  // cancelled
    ASSERT_EQ(starts.size(), 1u);
    // The suggested name is the file's own path plus " (version 2)" for row 0.
    EXPECT_EQ(starts[0], q(file) + " (version 2)");
    EXPECT_EQ(ui::pending_job_count(), 0u);

    // A copy that does not match its checksum leaves the file there alone.
    write_file(chosen, "keep me");
    answer = q(chosen);
    // The version's bytes come back wrong. The checksum test fails, and the chosen file keeps
    // "keep me", so the download is written somewhere else first and only replaces the chosen name
    // once it has been checked.
    server.fail("download_version", Fault::answer(200, "garbage", "application/octet-stream"));
    d->save_btn->click();
    ASSERT_TRUE(wait_until([&] { return !d->msg->text().isEmpty(); }));
    EXPECT_EQ(d->msg->text(), "Downloaded file did not match its checksum; will retry.");
    EXPECT_EQ(read_file(chosen), "keep me");

    // The second save goes through: the server answers the next download_version request normally.
    d->save_btn->click();
    ASSERT_TRUE(wait_until([&] { return d->msg->text().startsWith("Saved"); }));
    EXPECT_EQ(d->msg->text(), "Saved " + q(chosen));
    EXPECT_EQ(read_file(chosen), "two!");
    EXPECT_EQ(sha256_file(chosen), version(2).sha256);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename().string());
    // Only the chosen name is left in the folder, with no temporary file beside it.
    EXPECT_EQ(names, std::vector<std::string>{"copy.pdf"});

    const auto fetched = server.requests("download_version");
    ASSERT_EQ(fetched.size(), 2u);
    EXPECT_EQ(fetched[1].param("id"), std::to_string(fid));
    EXPECT_EQ(fetched[1].param("version_id"), std::to_string(version(2).id));
    // The second request has no Range header, so it fetches the whole version again rather than
    // going on from the failed copy.
    EXPECT_FALSE(fetched[1].header("Range"));
}

// The copy replaces the chosen name whatever it is: a name as long as a
// file name may be (the temporary file still fits beside it), or a link that
// the user confirmed replacing (the link goes; the file it pointed to stays).
TEST_F(VersionsDialogTest, SavesACopyInPlaceOfTheChosenName) {
    write_file(tmp / "elsewhere.pdf", "keep me");
    struct Case {
        const char* what;
        fs::path chosen;
        bool link;
    };
    const Case cases[] = {
        {"longest name", tmp / "long" / std::string(255, 'a'), false},
        {"a link", tmp / "linked" / "copy.pdf", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::create_directories(c.chosen.parent_path());
        // The chosen name is a link to elsewhere.pdf. After the save it is a plain file, and
        // elsewhere.pdf still reads "keep me".
        if (c.link) fs::create_symlink(tmp / "elsewhere.pdf", c.chosen);
        // The seam is scoped to one case, so the hook is put back at the end of each iteration.
        ScopedSeam<PickSig> seam(ui::seams::save_file, [&](QWidget*, const QString&, const QString&) {
            return q(c.chosen);
        });
        auto d = listed();
        d->list->setCurrentRow(0);
        d->save_btn->click();
        ASSERT_TRUE(wait_until([&] { return !d->msg->text().isEmpty(); }));
        EXPECT_EQ(d->msg->text(), "Saved " + q(c.chosen));
        EXPECT_FALSE(fs::is_symlink(c.chosen));
        EXPECT_EQ(read_file(c.chosen), "two!");
        std::vector<fs::path> names;
        for (const auto& e : fs::directory_iterator(c.chosen.parent_path())) names.push_back(e.path());
        // Each folder ends up holding the chosen name alone.
        EXPECT_EQ(names, std::vector<fs::path>{c.chosen});
    }
    EXPECT_EQ(read_file(tmp / "elsewhere.pdf"), "keep me");
}

TEST_F(VersionsDialogTest, RestoresInTheCloudAndWakesTheSync) {
    auto d = listed();
    d->list->setCurrentRow(1);
    d->restore_btn->click();
    ASSERT_TRUE(wait_until([&] { return !d->msg->text().isEmpty(); }));
    EXPECT_EQ(d->msg->text(), "Restored version 1. It will be copied here on the next sync.");
    EXPECT_EQ(svc.calls, std::vector<std::string>{"sync_now"});

    const auto restored = server.requests("restore_version");
    ASSERT_EQ(restored.size(), 1u);
    // The request sends the file id, the selected version's id, and base_sha256, which is the
    // checksum in the state's base ("three").
    EXPECT_EQ(restored[0].json(), (ordered_json{{"id", fid},
                                                {"version_id", version(1).id},
                                                {"base_sha256", sha256_hex("three")}}));
    const StoredVersion now = server.with_account([&](Account& a) { return a.files.at(fid).current(); });
    // A restore adds a new current version: number 4, holding version 1's "one".
    EXPECT_EQ(now.number, 4);
    EXPECT_EQ(now.content, "one");

    // The same checksum again: the cloud file has changed since, so the
    // service refuses, and the loop is not woken.
    d->msg->setText("");
    d->restore_btn->click();
    ASSERT_TRUE(wait_until([&] { return !d->msg->text().isEmpty(); }));
    EXPECT_EQ(d->msg->text(), "The file changed on the server.");
    // The state's base still reads "three" while the server's current version is now "one". The
    // server refuses, and sync_now is not called a second time.
    EXPECT_EQ(server.requests("restore_version")[1].json().at("base_sha256"), sha256_hex("three"));
    EXPECT_EQ(svc.calls, std::vector<std::string>{"sync_now"});
}

TEST_F(VersionsDialogTest, ASignedOutServiceFailsEachJobInTheMessageLine) {
    auto d = listed();
    // Drops the FilesAPI after the list has loaded. Every later job then reports NO_CLIENT, the
    // save writes no file, and a new dialog makes no second "versions" request.
    svc.api_ptr.reset();
    d->list->setCurrentRow(0);
    d->restore_btn->click();
    ASSERT_TRUE(wait_until([&] { return !d->msg->text().isEmpty(); }));
    EXPECT_EQ(d->msg->text(), NO_CLIENT);

    d->msg->setText("");
    const fs::path chosen = tmp / "copy.pdf";
    ScopedSeam<PickSig> seam(ui::seams::save_file,
                             [&](QWidget*, const QString&, const QString&) { return q(chosen); });
    d->save_btn->click();
    ASSERT_TRUE(wait_until([&] { return !d->msg->text().isEmpty(); }));
    EXPECT_EQ(d->msg->text(), NO_CLIENT);
    EXPECT_FALSE(fs::exists(chosen));

    auto later = open(file);
    ASSERT_TRUE(wait_until([&] { return !later->msg->text().isEmpty(); }));
    EXPECT_EQ(later->msg->text(), NO_CLIENT);
    EXPECT_TRUE(svc.calls.empty());
    EXPECT_EQ(server.requests("versions").size(), 1u);
}

TEST_F(VersionsDialogTest, AClosedDialogStillLetsARestoreWakeTheSync) {
    auto d = listed();
    // Row 0 is version 2, so the file's current content becomes "two!" even though the dialog is
    // destroyed before its job ends, and sync_now is still called.
    d->list->setCurrentRow(0);
    d->restore_btn->click();
    d->close();
    d.reset();
    ASSERT_TRUE(wait_until([&] { return ui::pending_job_count() == 0; }));
    EXPECT_EQ(svc.calls, std::vector<std::string>{"sync_now"});
    EXPECT_EQ(server.with_account([&](Account& a) { return a.files.at(fid).current().content; }),
              "two!");
}

// The versions list and a saved copy land after the dialog is gone: the copy
// is still made, the dialog is not touched.
TEST_F(VersionsDialogTest, JobsOfAClosedDialogLeaveItAlone) {
    const fs::path chosen = tmp / "copy.pdf";
    ScopedSeam<PickSig> seam(ui::seams::save_file,
                             [&](QWidget*, const QString&, const QString&) { return q(chosen); });
    auto d = listed();
    d->list->setCurrentRow(0);
    // Starts a save and a second dialog's listing, then destroys both dialogs before either job
    // ends. The copy is still written, and both listings reached the server.
    d->save_btn->click();
    auto early = open(file);
    d.reset();
    early.reset();
    ASSERT_TRUE(wait_until([&] { return ui::pending_job_count() == 0; }));
    EXPECT_EQ(read_file(chosen), "two!");
    EXPECT_EQ(server.requests("versions").size(), 2u);
}

}  // namespace
}  // namespace kstvsync::testing
