// One round: the checks before any link end runs, the tree refresh, the link
// ends in order with their pair ids, the round's problems, warnings, status
// and wait.
#include <gtest/gtest.h>

#include "kstvsync/sides/cloud.h"
#include "kstvsync/sides/names.h"
#include "service_fixture.h"

namespace kstvsync {
namespace {

namespace fs = std::filesystem;
using testing::Fault;
using testing::read_file;
using testing::Status;
using testing::write_file;
using Statuses = std::vector<Status>;
using Strings = std::vector<std::string>;

// Everything comes from ServiceTest: round() runs one round and returns its wait in seconds, and
// the statuses it showed are compared per round.
class ServiceRound : public testing::ServiceTest {};

const Status OK{"ok", "Up to date"};

TEST_F(ServiceRound, BeforeAnyLinkEndTheFirstCheckThatHoldsDecides) {
    // Every day from 00:00 to 24:00, so an enabled schedule is in force at any moment; the round
    // reports it as "Paused by schedule".
    const nlohmann::ordered_json always = {
        {"enabled", true}, {"days", {0, 1, 2, 3, 4, 5, 6}}, {"start", "00:00"}, {"end", "24:00"}};
    struct Case {
        const char* what;
        bool signed_in;
        bool paused;
        bool scheduled;
        std::function<void()> links;
        Status status;
        std::int64_t wait;
    };
    auto none = [] {};
    // One link has enabled set to false and one has no enabled member at all. The edits are made
    // to local copies, so the whole list is written back. Both links count as no folder.
    auto disabled = [&] {
        auto link = add_link(tmp / "off", "nas", std::nullopt, tmp / "nas-off");
        link["enabled"] = false;
        auto without = add_link(tmp / "unset", "nas", std::nullopt, tmp / "nas-unset");
        without.erase("enabled");
        cfg->set("links", nlohmann::ordered_json::array({link, without}));
    };
    auto nas_only = [&] { add_link(tmp / "here", "nas", std::nullopt, tmp / "nas"); };
    // The rows run in order of precedence, and each row makes every check above it fail and its
    // own hold. So signed out wins over pause, pause over the schedule, and the schedule over
    // having no enabled link, with waits of 300, 3600, 60 and 300.
    const Case cases[] = {
        {"signed out beats paused", false, true, true, nas_only, {"signin", "Not signed in"}, 300},
        {"paused beats the schedule", true, true, true, nas_only, {"paused", "Paused"}, 3600},
        {"the schedule", true, false, true, nas_only, {"paused", "Paused by schedule"}, 60},
        {"no links", true, false, false, none, {"idle", "No folders yet - add one"}, 300},
        {"links disabled or without enabled", true, false, false, disabled,
         {"idle", "No folders yet - add one"}, 300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty link list and a fresh token or none, applied before the
        // pause and the schedule are set.
        cfg->set("links", nlohmann::ordered_json::array());
        c.links();
        cfg->set_token(c.signed_in ? std::optional(server.add_token()) : std::nullopt);
        svc->apply_settings();
        svc->set_paused(c.paused);
        cfg->set("schedule", c.scheduled ? always : nlohmann::ordered_json::object());
        // A file that any NAS end that ran would copy, so the last check would catch such a run.
        write_file(tmp / "here" / "a.txt", "a");
        // Clearing the requests lets the request check see only this round's requests.
        server.clear_requests();

        EXPECT_EQ(round(), c.wait);
        EXPECT_EQ(statuses, Statuses{c.status});
        EXPECT_TRUE(events.empty());
        EXPECT_TRUE(server.requests().empty()) << "no request, not even for the tree";
        EXPECT_FALSE(exists(tmp / "nas" / "a.txt")) << "no link end ran, NAS ends included";
    }
}

// An unknown token makes the tree request fail with a rejection. The computer is then signed out
// with its own status text, the token cleared and the client dropped. The next round just reports
// "Not signed in". Both rounds wait 300.
TEST_F(ServiceRound, ARejectedTokenAtTheTreeSignsTheComputerOut) {
    add_link(tmp / "here", "nas", std::nullopt, tmp / "nas");
    cfg->set_token("not known to the server");
    svc->apply_settings();

    EXPECT_EQ(round(), 300);
    EXPECT_EQ(statuses,
              Statuses({{"signin", "Signed out - this computer was removed from Kestrova Files"}}));
    EXPECT_EQ(event_kinds(), Strings{"signed_out"});
    EXPECT_EQ(cfg->get_token(), std::nullopt);
    EXPECT_FALSE(svc->api());

    EXPECT_EQ(round(), 300);
    EXPECT_EQ(statuses, Statuses({{"signin", "Not signed in"}}));
}

// A 503 at the tree counts as offline: the status carries the server's error text, the wait is 60,
// no end runs and the token stays. A dropped connection is offline too, with whatever message the
// failure gives after "Offline - ".
TEST_F(ServiceRound, AnyOtherTreeFailureIsOfflineAndRunsNoEnd) {
    add_link(tmp / "here", "nas", std::nullopt, tmp / "nas");
    write_file(tmp / "here" / "a.txt", "a");
    const std::string token = sign_in();
    server.fail("tree", Fault::json(503, {{"ok", false}, {"kind", "server"}, {"error", "Down for maintenance."}}));

    EXPECT_EQ(round(), 60);
    EXPECT_EQ(statuses, Statuses({{"offline", "Offline - Down for maintenance."}}));
    EXPECT_TRUE(events.empty());
    EXPECT_FALSE(exists(tmp / "nas" / "a.txt"));
    EXPECT_EQ(cfg->get_token(), token);

    Fault lost = Fault::dropped();
    lost.times = -1;
    server.fail("tree", lost);
    EXPECT_EQ(round(), 60);
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].first, "offline");
    EXPECT_TRUE(statuses[0].second.starts_with("Offline - ")) << statuses[0].second;
}

// Without a token even a link that needs no cloud is skipped, and no activity row is written.
TEST_F(ServiceRound, SignedOutNothingSyncsNotEvenANasOnlyLink) {
    add_link(tmp / "here", "nas", std::nullopt, tmp / "nas");
    write_file(tmp / "here" / "a.txt", "a");
    svc->apply_settings();
    EXPECT_EQ(round(), 300);
    EXPECT_FALSE(exists(tmp / "nas" / "a.txt"));
    EXPECT_TRUE(svc->state.recent().empty());
}

// The cloud end runs first and the NAS end second, each showing its own status, under one tree
// request. Their bases are separate: the cloud row carries a rid and the NAS row none. The NAS
// copy makes the wait 1; once nothing changes the wait is the interval, 45 after it is set.
TEST_F(ServiceRound, ALinkToBothRunsItsCloudEndThenItsNasEndEachWithItsOwnBase) {
    const auto folder = server.add_folder(std::nullopt, "Docs");
    server.add_file(folder, "a.txt", "same");
    write_file(tmp / "Work" / "a.txt", "same");
    auto link = add_link(tmp / "Work", "both", folder, tmp / "nas");
    const std::string id = link["id"];
    sign_in();

    EXPECT_EQ(round(), 1) << "the NAS end copied a file";
    EXPECT_EQ(statuses, Statuses({{"syncing", "Syncing Work\u2026"},
                                  {"syncing", "Syncing Work\u2026"},
                                  OK}));
    EXPECT_EQ(event_kinds(), Strings{"changes"});
    EXPECT_EQ(server.requests("tree").size(), 1u) << "one tree for the round";
    auto cloud_base = svc->state.base(id + ":cloud");
    auto nas_base = svc->state.base(id + ":nas");
    ASSERT_EQ(cloud_base.count(key("a.txt")), 1u);
    ASSERT_EQ(nas_base.count(key("a.txt")), 1u);
    EXPECT_TRUE(cloud_base.at(key("a.txt")).rid.has_value());
    EXPECT_FALSE(nas_base.at(key("a.txt")).rid.has_value());
    EXPECT_EQ(read_file(tmp / "nas" / "a.txt"), "same");
    EXPECT_GT(svc->bytes_done(), 0) << "the copy reported its progress";

    cfg->set("interval", 45);
    EXPECT_EQ(round(), 45) << "nothing changed";
    EXPECT_TRUE(events.empty());
}

// The mode "mirror" is not known, so Mine runs as a backup and only-there.txt is not downloaded.
// The target "usb" is not known, so Other gets only a cloud end, with a base under ":cloud" and
// none under ":nas".
TEST_F(ServiceRound, UnknownModesRunAsBackupAndUnknownTargetsAsOneCloudEnd) {
    write_file(tmp / "nas" / "only-there.txt", "x");
    auto odd_mode = add_link(tmp / "Mine", "nas", std::nullopt, tmp / "nas", "mirror");
    const auto folder = server.add_folder(std::nullopt, "Docs");
    server.add_file(folder, "b.txt", "b");
    write_file(tmp / "Other" / "b.txt", "b");
    auto odd_target = add_link(tmp / "Other", "usb", folder);
    sign_in();

    EXPECT_EQ(round(), 30);
    EXPECT_EQ(statuses, Statuses({{"syncing", "Syncing Mine\u2026"},
                                  {"syncing", "Syncing Other\u2026"},
                                  OK}));
    EXPECT_FALSE(exists(tmp / "Mine" / "only-there.txt")) << "a backup downloads nothing";
    const std::string id = odd_target["id"];
    EXPECT_EQ(svc->state.base(id + ":cloud").size(), 1u);
    EXPECT_TRUE(svc->state.base(id + ":nas").empty());
}

TEST_F(ServiceRound, TheFolderNameIsTheLastComponentOfTheLocalPath) {
    add_link(tmp / "Photos", "nas", std::nullopt, tmp / "nas");
    auto links = cfg->links();
    // A trailing slash still leaves Photos as the last component, not an empty name.
    links[0]["local"] = (tmp / "Photos").string() + "/";
    cfg->set("links", links);
    sign_in();
    round();
    EXPECT_EQ(statuses.front(), Status("syncing", "Syncing Photos\u2026"));
}

// Two local folders are removed, and the cloud mkdir for New fails with 507 every time. The three
// errors are listed in the order the link ends ran, each prefixed by its folder or file name, and
// the round still waits the interval. Once everything is restored the list is empty again.
TEST_F(ServiceRound, ProblemsOfEndsAndFilesAreCountedInTheOrderTheyArose) {
    const auto folder = server.add_folder(std::nullopt, "Docs");
    add_link(tmp / "gone1", "nas", std::nullopt, tmp / "nas1");
    add_link(tmp / "Cloudy", "cloud", folder);
    add_link(tmp / "gone2", "nas", std::nullopt, tmp / "nas2");
    fs::remove(tmp / "gone1");
    fs::remove(tmp / "gone2");
    fs::create_directory(tmp / "Cloudy" / "New");
    Fault full = Fault::json(507, {{"ok", false}, {"kind", "server"}, {"error", "No room."}});
    full.times = -1;
    server.fail("mkdir", full);
    sign_in();

    EXPECT_EQ(round(), 30);
    EXPECT_EQ(statuses.back(), Status("error", "3 problem(s) - see Activity"));
    const Strings lines{
        "gone1: The folder " + (tmp / "gone1").string() + " is not there (unplugged drive or renamed?).",
        "New: No room.",
        "gone2: The folder " + (tmp / "gone2").string() + " is not there (unplugged drive or renamed?).",
    };
    EXPECT_EQ(svc->last_errors(), (std::map<std::string, Strings>{{"all", lines}}));

    fs::create_directory(tmp / "gone1");
    fs::create_directory(tmp / "gone2");
    server.clear_faults();
    EXPECT_EQ(round(), 30);
    EXPECT_EQ(statuses.back(), OK);
    EXPECT_TRUE(svc->last_errors().empty());
}

// Names ending in a dot each cause a warning. First is a "both" link, so both of its ends see
// zz.txt., yet it is listed once. aa.txt. comes first even though Second runs later.
TEST_F(ServiceRound, WarningsAreListedOnceAndSorted) {
    write_file(tmp / "First" / "zz.txt.", "z");
    write_file(tmp / "Second" / "aa.txt.", "a");
    add_link(tmp / "First", "both", std::nullopt, tmp / "nas1");
    add_link(tmp / "Second", "nas", std::nullopt, tmp / "nas2");
    sign_in();

    round();
    auto warnings = svc->last_warnings();
    ASSERT_EQ(warnings.size(), 2u) << ::testing::PrintToString(warnings);
    EXPECT_TRUE(warnings[0].find("aa.txt.") != std::string::npos) << warnings[0];
    EXPECT_TRUE(warnings[1].find("zz.txt.") != std::string::npos) << warnings[1];
}

// Three NAS links; the pause or stop comes while the second one's status is
// shown, before its run.
class MidRound : public testing::ServiceTest {
protected:
    // Each folder holds bad.txt., and the three give one warning line in the first round. Then
    // g.txt is added in Two and Three, and other.txt. in Two. The interrupt at Two's status ends
    // the round with wait 1 and no end status: neither g.txt is copied, and the warnings stay
    // those of the previous round, without other.txt.
    void interrupt_second_end(const std::function<void()>& interrupt) {
        for (const char* name : {"One", "Two", "Three"}) {
            write_file(tmp / name / "bad.txt.", "x");
            write_file(tmp / name / "f.txt", "f");
            add_link(tmp / name, "nas", std::nullopt, tmp / (std::string("nas") + name));
        }
        sign_in();
        round();
        const Strings warnings = svc->last_warnings();
        ASSERT_EQ(warnings.size(), 1u);
        write_file(tmp / "Two" / "g.txt", "g");
        write_file(tmp / "Three" / "g.txt", "g");
        write_file(tmp / "Two" / "other.txt.", "x");

        on_status = [&](const Status& s) {
            if (s.second == "Syncing Two\u2026") interrupt();
        };
        EXPECT_EQ(round(), 1);
        EXPECT_EQ(statuses,
                  Statuses({{"syncing", "Syncing One\u2026"}, {"syncing", "Syncing Two\u2026"}}));
        EXPECT_FALSE(exists(tmp / "nasTwo" / "g.txt")) << "the stop test is read live";
        EXPECT_FALSE(exists(tmp / "nasThree" / "g.txt"));
        EXPECT_EQ(svc->last_warnings(), warnings);
        on_status = nullptr;
    }
};

// The round after the pause reports the pause itself and waits 3600.
TEST_F(MidRound, APauseEndsTheRoundWithoutAnEndStatusAndTheNextOneReportsIt) {
    interrupt_second_end([&] { svc->set_paused(true); });
    EXPECT_EQ(round(), 3600);
    EXPECT_EQ(statuses, Statuses({{"paused", "Paused"}}));
}

// All checks are in the helper: a stop ends the round the same way a pause does, without an end
// status.
TEST_F(MidRound, AStopEndsTheRoundWithoutAnEndStatus) {
    interrupt_second_end([&] { svc->stop(); });
}

}  // namespace
}  // namespace kstvsync
