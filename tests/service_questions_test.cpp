// Mass-delete questions and their answers, a token refused in the middle of
// a round, and new settings applied while a round runs.
#include <gtest/gtest.h>


#include "kstvsync/api/files_api.h"
#include "kstvsync/sides/names.h"
#include "service_fixture.h"

namespace kstvsync {
namespace {

namespace fs = std::filesystem;
using testing::Account;
using testing::Fault;
using testing::name_of;
using testing::read_file;
using testing::Status;
using testing::write_file;
using Statuses = std::vector<Status>;
using Strings = std::vector<std::string>;
using Json = nlohmann::ordered_json;

// The status a round ends with when every end completed with no question or problem; the settle
// helper requires it before each test begins.
const Status OK{"ok", "Up to date"};
// What the round reports instead of OK while any end waits for an answer to a mass-delete
// question.
const Status ASKING{"attention", "Waiting for you - a lot of files would be deleted"};

// Each test starts from a link whose files already agree on both sides and in the base, so the
// deletions it makes afterwards are the only changes a round sees.
class Questions : public testing::ServiceTest {
protected:
    fs::path here = tmp / "Docs";
    fs::path nas = tmp / "nas";
    Json link;
    // The link id followed by ":cloud" or ":nas"; pending questions, approvals and base rows are
    // all looked up by this string.
    std::string pair;

    // A link whose n files are alike on both sides and in the base.
    void cloud_link(int n) {
        // The same names and contents on the server and here, so the settling round copies nothing
        // and only records base rows.
        const auto folder = server.add_folder(std::nullopt, "Docs");
        for (int i = 0; i < n; ++i) {
            server.add_file(folder, name_of(i), "content " + std::to_string(i));
            write_file(here / name_of(i), "content " + std::to_string(i));
        }
        link = add_link(here, "cloud", folder);
        pair = link["id"].get<std::string>() + ":cloud";
        settle(n);
    }
    void nas_link(int n) {
        for (int i = 0; i < n; ++i) {
            write_file(here / name_of(i), "content " + std::to_string(i));
            write_file(nas / name_of(i), "content " + std::to_string(i));
        }
        link = add_link(here, "nas", std::nullopt, nas);
        pair = link["id"].get<std::string>() + ":nas";
        settle(n);
    }
    // A round that copied nothing returns the interval, 30 here, while rounds that changed files
    // return 1; after it the base must hold one row per file.
    void settle(int n) {
        sign_in();
        ASSERT_EQ(round(), 30);
        ASSERT_EQ(statuses.back(), OK);
        ASSERT_EQ(svc->state.base(pair).size(), static_cast<std::size_t>(n));
    }

    // A half-open range: remove_here(0, 24) deletes files 0 to 23.
    void remove_here(int from, int to) {
        for (int i = from; i < to; ++i) fs::remove(here / name_of(i));
    }
    // Counts trashed files in every folder of the account, not just Docs.
    int trashed_in_cloud() {
        return server.with_account([](Account& a) {
            int n = 0;
            for (const auto& [id, f] : a.files) n += f.trashed ? 1 : 0;
            return n;
        });
    }
    // Fails unless the round raised exactly one event and that event was a mass-delete question;
    // the payload is read from that event.
    const EventPayload& only_question() {
        EXPECT_EQ(event_kinds(), Strings{"mass_delete"});
        return events.at(0).second;
    }
};

TEST_F(Questions, AMassDeletionWaitsForTheUserAndAnApprovalCarriesItOut) {
    cloud_link(24);
    remove_here(0, 24);

    // A round that stops at a question waits the full interval and leaves the cloud untouched.
    EXPECT_EQ(round(), 30);
    EXPECT_EQ(statuses, Statuses({{"syncing", "Syncing Docs\u2026"}, ASKING}));
    const EventPayload& asked = only_question();
    EXPECT_EQ(asked.pair, pair);
    EXPECT_EQ(asked.link, link);
    ASSERT_TRUE(asked.question);
    // here lists deletions that would be made in the local folder, and there lists those carried
    // to the other end: 24 local deletions give 24 in there and 0 in here.
    EXPECT_TRUE(asked.question->here.empty());
    EXPECT_EQ(asked.question->there.size(), 24u);
    EXPECT_EQ(svc->pending_keys(), Strings{pair});
    EXPECT_EQ(trashed_in_cloud(), 0) << "nothing changes before the answer";

    // The second round shows only the question status and no "Syncing" status, because the waiting
    // end is not run again.
    EXPECT_EQ(round(), 30);
    EXPECT_EQ(statuses, Statuses{ASKING}) << "the end waits for its answer";

    // Cleared first, so the next check proves that approve itself set the wake flag.
    svc->_wake.clear();
    svc->approve(pair, true);
    EXPECT_TRUE(svc->_wake.is_set());
    EXPECT_TRUE(svc->pending().empty());
    EXPECT_EQ(svc->approved(), std::set<std::string>{pair});

    // The approved run trashes all 24 cloud files, so the wait is 1 and the base loses every row.
    EXPECT_EQ(round(), 1);
    EXPECT_EQ(statuses, Statuses({{"syncing", "Syncing Docs\u2026"}, OK}));
    EXPECT_EQ(event_kinds(), Strings{"changes"});
    EXPECT_EQ(trashed_in_cloud(), 24);
    EXPECT_TRUE(svc->approved().empty()) << "an approval serves one completed run";
    EXPECT_TRUE(svc->state.base(pair).empty());

    svc->_wake.clear();
    svc->approve(pair, true);
    EXPECT_FALSE(svc->_wake.is_set()) << "a second answer finds no question";
}

// Approving 24 and then deleting 2 more makes 26 deletions, more than were shown, so the run asks
// again with the new list and drops the old approval. Approving the 26 and restoring file 0 leaves
// 25, within the approval, so they go ahead and file 0 keeps its base row.
TEST_F(Questions, AnApprovalCoversOnlyTheDeletionsThatWereShown) {
    cloud_link(30);
    remove_here(0, 24);
    round();
    svc->approve(pair, true);

    remove_here(24, 26);
    EXPECT_EQ(round(), 30);
    EXPECT_EQ(statuses, Statuses({{"syncing", "Syncing Docs\u2026"}, ASKING}));
    EXPECT_EQ(only_question().question->there.size(), 26u) << "asked again with the new list";
    EXPECT_EQ(trashed_in_cloud(), 0);
    EXPECT_TRUE(svc->approved().empty());

    svc->approve(pair, true);
    write_file(here / name_of(0), "content 0");
    EXPECT_EQ(round(), 1) << "fewer deletions than approved go ahead";
    EXPECT_EQ(statuses.back(), OK);
    EXPECT_EQ(trashed_in_cloud(), 25);
    EXPECT_EQ(svc->state.base(pair).count(key(name_of(0))), 1u);
    EXPECT_TRUE(svc->approved().empty());
}

// Deleting 20 here and 4 on the NAS puts 20 in there and 4 in here. A refusal drops all 24 listed
// rows, which is the whole base, so the next run merges as if new and copies each file back from
// the side that still has it, trashing nothing.
TEST_F(Questions, ARefusalForgetsTheListedBaseRowsAndTheNextRunCopiesTheFilesBack) {
    nas_link(24);
    remove_here(0, 20);
    for (int i = 20; i < 24; ++i) fs::remove(nas / name_of(i));

    round();
    const auto& asked = only_question();
    EXPECT_EQ(asked.question->there.size(), 20u);
    EXPECT_EQ(asked.question->here.size(), 4u);

    svc->_wake.clear();
    svc->approve(pair, false);
    EXPECT_TRUE(svc->_wake.is_set());
    EXPECT_TRUE(svc->state.base(pair).empty());
    EXPECT_TRUE(svc->pending().empty());
    EXPECT_TRUE(svc->approved().empty());

    EXPECT_EQ(round(), 1);
    EXPECT_EQ(statuses.back(), OK);
    for (int i = 0; i < 24; ++i) {
        EXPECT_EQ(read_file(here / name_of(i)), "content " + std::to_string(i)) << i;
        EXPECT_EQ(read_file(nas / name_of(i)), "content " + std::to_string(i)) << i;
    }
    EXPECT_TRUE(trash.moved.empty());
    EXPECT_FALSE(exists(nas / ".kstvsync-deleted"));
}

// Files 0 to 19 are gone here and 4 are trashed in the cloud. After a refusal the next run uploads
// those 4 and downloads the 20, the base is whole again, and one more round finds nothing to do.
TEST_F(Questions, ARefusedCloudQuestionBringsFilesBackBothWays) {
    cloud_link(24);
    remove_here(0, 20);
    server.with_account([](Account& a) {
        for (auto& [fid, f] : a.files)
            if (f.name >= name_of(20)) f.trashed = true;
        a.touch();
    });
    round();
    ASSERT_EQ(svc->pending_keys(), Strings{pair});

    svc->approve(pair, false);
    EXPECT_EQ(round(), 1);
    EXPECT_EQ(statuses.back(), OK);
    for (int i = 0; i < 24; ++i)
        EXPECT_EQ(read_file(here / name_of(i)), "content " + std::to_string(i)) << i;
    EXPECT_EQ(server.requests("upload_finish").size(), 4u);
    EXPECT_EQ(server.requests("download").size(), 20u);
    EXPECT_EQ(svc->state.base(pair).size(), 24u);
    EXPECT_EQ(round(), 30) << "both sides agree again";
}

// With the NAS folder renamed away the end fails, which counts as one problem, and the approval is
// kept. Once the folder is back the run completes, the deletions go into .kstvsync-deleted on the
// NAS, and the approval is spent.
TEST_F(Questions, AnApprovalOutlivesARunThatFailsAndEndsWithOneThatCompletes) {
    nas_link(24);
    remove_here(0, 24);
    round();
    svc->approve(pair, true);

    fs::rename(nas, tmp / "unplugged");
    EXPECT_EQ(round(), 30);
    EXPECT_EQ(statuses.back(), Status("error", "1 problem(s) - see Activity"));
    EXPECT_EQ(svc->approved(), std::set<std::string>{pair});

    fs::rename(tmp / "unplugged", nas);
    EXPECT_EQ(round(), 1);
    EXPECT_EQ(statuses.back(), OK);
    EXPECT_TRUE(svc->approved().empty());
    EXPECT_FALSE(exists(nas / name_of(0)));
    EXPECT_TRUE(exists(nas / ".kstvsync-deleted"));
}

// Every cloud file is trashed, so the cloud end of this "both" link asks. In the next round
// new.txt still reaches the NAS, with a single "Syncing" status for the NAS end, while the round
// ends on the question status.
TEST_F(Questions, AQuestionOnTheCloudEndLeavesTheNasEndRunning) {
    const auto folder = server.add_folder(std::nullopt, "Docs");
    for (int i = 0; i < 24; ++i) {
        server.add_file(folder, name_of(i), "c");
        write_file(here / name_of(i), "c");
        write_file(nas / name_of(i), "c");
    }
    link = add_link(here, "both", folder, nas);
    const std::string id = link["id"];
    sign_in();
    round();
    server.with_account([](Account& a) {
        for (auto& [fid, f] : a.files) f.trashed = true;
        a.touch();
    });

    round();
    EXPECT_EQ(only_question().pair, id + ":cloud");
    write_file(here / "new.txt", "n");
    EXPECT_EQ(round(), 1);
    EXPECT_EQ(statuses, Statuses({{"syncing", "Syncing Docs\u2026"}, ASKING}));
    EXPECT_EQ(read_file(nas / "new.txt"), "n");
    EXPECT_EQ(read_file(here / name_of(0)), "c") << "nothing deleted here while asking";
}

// The local folder New makes the cloud end call mkdir, which gets a 401. The round stops at once
// with no end status and a wait of 300, as when signed out; the token is cleared, the client
// dropped and a signed_out event raised, and the Later link's NAS end is never reached.
TEST_F(Questions, ATokenRefusedDuringALinkEndSignsOutAtOnceWithoutAStatus) {
    link = add_link(here, "cloud", server.add_folder(std::nullopt, "Docs"));
    fs::create_directories(here / "New");
    add_link(tmp / "Later", "nas", std::nullopt, nas);
    write_file(tmp / "Later" / "a.txt", "a");
    sign_in();
    server.fail("mkdir", Fault::json(401, {{"ok", false}, {"kind", "auth"}, {"error", "Please sign in again."}}));

    EXPECT_EQ(round(), 300);
    EXPECT_EQ(statuses, Statuses({{"syncing", "Syncing Docs\u2026"}}));
    EXPECT_EQ(event_kinds(), Strings{"signed_out"});
    EXPECT_EQ(cfg->get_token(), std::nullopt);
    EXPECT_FALSE(svc->api());
    EXPECT_FALSE(exists(nas / "a.txt")) << "no end runs after the refusal";
}

// On the round's first status the callback stores a fresh token, and in the first pass it also
// applies that token. The refused client is then no longer current, so its 401 signs nothing out
// and the round ends with wait 1. In both passes the fresh token survives, and the client in use
// afterwards differs from the one before.
TEST_F(Questions, AStaleClientsRefusalNeverClearsATokenStoredSince) {
    link = add_link(here, "cloud", server.add_folder(std::nullopt, "Docs"));
    fs::create_directories(here / "New");
    sign_in();
    for (bool applied : {true, false}) {
        SCOPED_TRACE(applied ? "settings applied" : "token stored, settings not yet applied");
        server.fail("mkdir", Fault::json(401, {{"ok", false}, {"kind", "auth"}, {"error", "Gone."}}));
        const std::string fresh = server.add_token("Signed in again");
        on_status = [&](const Status&) {
            cfg->set_token(fresh);
            if (applied) svc->apply_settings();
        };
        auto before = svc->api();
        // Not applied yet, the refused client is still the current one: it
        // goes, and the token stored since stays for the settings to apply.
        EXPECT_EQ(round(), applied ? 1 : 300);
        on_status = nullptr;
        EXPECT_EQ(event_kinds(), applied ? Strings{} : Strings{"signed_out"});
        EXPECT_EQ(cfg->get_token(), fresh);
        EXPECT_EQ(static_cast<bool>(svc->api()), applied);
        EXPECT_TRUE(svc->api() != before);
    }
}

// Applying settings at the cloud end's status ends the round with wait 1 before that end runs. No
// file here is trashed, the Later link's NAS end does not copy b.txt, and only one tree request is
// made this round. The next round runs both ends normally.
TEST_F(Questions, SettingsAppliedDuringARoundNeverRunAnEndOverAnUnfilledSnapshot) {
    // The whole account: over an empty snapshot every file would look deleted
    // in the cloud, and five files are too few for the guard to stop that.
    fs::path all = tmp / "All";
    for (int i = 0; i < 5; ++i) {
        server.add_file(std::nullopt, name_of(i), "x");
        write_file(all / name_of(i), "x");
    }
    add_link(all, "cloud");
    add_link(tmp / "Later", "nas", std::nullopt, nas);
    write_file(tmp / "Later" / "a.txt", "a");
    sign_in();
    ASSERT_EQ(round(), 1);
    write_file(tmp / "Later" / "b.txt", "b");
    const auto trees = server.requests("tree").size();

    on_status = [&](const Status& s) {
        if (s.second == "Syncing All\u2026") svc->apply_settings();
    };
    EXPECT_EQ(round(), 1);
    on_status = nullptr;
    EXPECT_EQ(statuses, Statuses({{"syncing", "Syncing All\u2026"}}));
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(exists(all / name_of(i))) << i;
    EXPECT_TRUE(trash.moved.empty());
    EXPECT_FALSE(exists(nas / "b.txt")) << "the round ended after the settings changed";
    EXPECT_EQ(server.requests("tree").size(), trees + 1);

    EXPECT_EQ(round(), 1);
    EXPECT_EQ(statuses.back(), OK);
    EXPECT_EQ(read_file(nas / "b.txt"), "b");
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(exists(all / name_of(i))) << i;
}

}  // namespace
}  // namespace kstvsync
