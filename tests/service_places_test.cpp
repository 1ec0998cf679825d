// A link end's base serves only the folders it was made for: settings that
// name other folders after a restart, a state database from before the
// places were recorded, and what makes a cloud end another place.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <stdexcept>

#include "kstvsync/api/files_api.h"
#include "service_fixture.h"

namespace kstvsync {
namespace {

namespace fs = std::filesystem;
using testing::name_of;
using testing::read_file;
using testing::write_file;
using Strings = std::vector<std::string>;
using Json = nlohmann::ordered_json;

class LinkPlaces : public testing::ServiceTest {
protected:
    const fs::path here = tmp / "Docs";

    static std::string pair_of(const Json& link, const char* end) {
        return link["id"].get<std::string>() + ":" + end;
    }

    // Every file below a folder, relative and sorted.
    static Strings files(const fs::path& root) {
        Strings out;
        for (const auto& e : fs::recursive_directory_iterator(root))
            if (!e.is_directory()) out.push_back(e.path().lexically_relative(root).string());
        std::sort(out.begin(), out.end());
        return out;
    }

    // The details of the pair's rows of one kind, oldest first.
    Strings rows(const std::string& pair, const std::string& kind) {
        Strings out;
        for (const auto& a : svc->state.recent(1000))
            if (a.link == pair && a.kind == kind) out.insert(out.begin(), a.detail.value_or(""));
        return out;
    }

    // The links as settings.json holds them, with the first link's member set.
    void set_in_first_link(const char* member, const Json& value) {
        Json links = cfg->links();
        links[0][member] = value;
        cfg->set("links", links);
    }
};

// The program was stopped while its settings changed (a backup restored, a
// hand edit, or an edit whose save failed): the link's NAS folder was C at
// the last sync and is B now. B holds an older copy of a file edited here
// since and files of its own; C's files are here.
TEST_F(LinkPlaces, ABaseMadeForOtherFoldersIsDroppedAndBothSidesAreMerged) {
    const fs::path b = tmp / "nasB", c = tmp / "nasC";
    for (int i = 0; i < 5; ++i) {
        write_file(here / ("a" + std::to_string(i) + ".txt"), "a" + std::to_string(i));
        write_file(b / ("a" + std::to_string(i) + ".txt"), "a" + std::to_string(i));
    }
    for (int i = 0; i < 2; ++i) write_file(b / ("b" + std::to_string(i) + ".txt"), "only in B");
    for (int i = 0; i < 3; ++i) write_file(c / ("c" + std::to_string(i) + ".txt"), "only in C");
    const Json link = add_link(here, "nas", std::nullopt, c);
    const std::string pair = pair_of(link, "nas");
    sign_in();
    round();
    write_file(here / "a0.txt", "a0, edited here");
    round();
    ASSERT_EQ(read_file(c / "a0.txt"), "a0, edited here");
    ASSERT_EQ(files(here).size(), 8u);

    restart([&] { set_in_first_link("nas_path", b.string()); });
    round();
    round();

    // Nothing went to the trash on either side.
    EXPECT_TRUE(trash.moved.empty());
    EXPECT_FALSE(exists(here / ".kstvsync-deleted"));
    EXPECT_FALSE(exists(b / ".kstvsync-deleted"));
    // Both sides hold the union, the edit included.
    const Strings now = files(here);
    EXPECT_EQ(now, files(b));
    for (const char* name : {"a1.txt", "a4.txt", "b0.txt", "b1.txt", "c0.txt", "c2.txt"})
        EXPECT_THAT(now, ::testing::Contains(name));
    EXPECT_EQ(read_file(here / "c1.txt"), "only in C");
    EXPECT_EQ(read_file(b / "c1.txt"), "only in C");
    EXPECT_TRUE(std::any_of(now.begin(), now.end(), [&](const std::string& f) {
        return read_file(here / f) == "a0, edited here";
    }));
    // Said once, naming the folder; then nothing is left to do.
    const Strings afresh = rows(pair, "afresh");
    ASSERT_EQ(afresh.size(), 1u);
    EXPECT_NE(afresh[0].find("Docs"), std::string::npos) << afresh[0];
    EXPECT_EQ(round(), cfg->interval());
    const auto recorded = svc->state.places(pair);
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->nas, b.string());
}

// An update from a version that kept no places: its bases stay in use, so no
// file comes back and nothing is merged again.
TEST_F(LinkPlaces, AStateDatabaseWithoutPlacesKeepsItsBasesAndRecordsThem) {
    const fs::path nas = tmp / "nas";
    for (int i = 0; i < 3; ++i) write_file(here / name_of(i), "f" + std::to_string(i));
    const Json link = add_link(here, "nas", std::nullopt, nas);
    const std::string pair = pair_of(link, "nas");
    sign_in();
    round();
    ASSERT_EQ(files(nas), files(here));

    restart([&] {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((tmp / "data" / "state.db").c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, "DROP TABLE IF EXISTS places", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    });
    fs::remove(here / name_of(1));
    round();

    EXPECT_FALSE(exists(nas / name_of(1)));
    EXPECT_TRUE(exists(nas / ".kstvsync-deleted"));
    EXPECT_EQ(svc->state.base(pair).size(), 2u);
    EXPECT_TRUE(rows(pair, "afresh").empty());
    const auto recorded = svc->state.places(pair);
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->local, here.string());
    EXPECT_EQ(recorded->nas, nas.string());
    EXPECT_EQ(recorded->server, "");
    EXPECT_EQ(recorded->folder, std::nullopt);
}

// A cloud end's place is the server, the account and the folder. Docs is
// synced with a new cloud folder of the same name, made as the folder dialog
// makes it; a.txt is deleted here since. Each case changes one thing before
// the next round: within the same place the deletion reaches the cloud, in
// another place the run starts afresh and a.txt comes back.
enum class Change { nothing, server_spelling, account, folder };
struct CloudCase {
    const char* name;
    Change change;
    bool same_place;
};

class CloudPlaces : public LinkPlaces, public ::testing::WithParamInterface<CloudCase> {
protected:
    // The trashed cloud files in folder f.
    Strings trashed_in(std::int64_t f) {
        return server.with_account([&](testing::Account& a) {
            Strings out;
            for (const auto& [id, file] : a.files)
                if (file.trashed && file.folder_id == f) out.push_back(file.name);
            return out;
        });
    }
};

TEST_P(CloudPlaces, TheServerTheAccountAndTheFolderMakeThePlace) {
    const CloudCase& c = GetParam();
    const Json ada = {{"name", "Ada Lovelace"}, {"email", "ada@example.com"}, {"device_id", "d1"}};
    cfg->set("account", ada);
    sign_in();
    const std::int64_t docs = svc->api()->mkdir(std::nullopt, "Docs").id;
    const std::int64_t other = server.add_folder(std::nullopt, "Other");
    for (std::int64_t f : {docs, other}) {
        server.add_file(f, "a.txt", "A");
        server.add_file(f, "b.txt", "B");
    }
    const Json link = add_link(here, "cloud", docs);
    const std::string pair = pair_of(link, "cloud");
    round();
    ASSERT_EQ(read_file(here / "a.txt"), "A");
    fs::remove(here / "a.txt");

    switch (c.change) {
    case Change::nothing: break;
    case Change::server_spelling: cfg->set("server", server.base_url() + "/"); break;
    case Change::account: {
        Json bob = ada;
        bob["name"] = "Bob";
        bob["email"] = "bob@example.com";
        cfg->set("account", bob);
        break;
    }
    case Change::folder: set_in_first_link("remote_folder_id", other); break;
    }
    // Signed in again, which applies the settings.
    sign_in();
    round();

    if (c.same_place) {
        EXPECT_FALSE(exists(here / "a.txt"));
        EXPECT_EQ(trashed_in(docs), Strings{"a.txt"});
        EXPECT_TRUE(rows(pair, "afresh").empty());
    } else {
        EXPECT_TRUE(trashed_in(docs).empty());
        EXPECT_TRUE(trashed_in(other).empty());
        EXPECT_EQ(rows(pair, "afresh").size(), 1u);
        ASSERT_TRUE(exists(here / "a.txt"));
        EXPECT_EQ(read_file(here / "a.txt"), "A");
    }
    EXPECT_EQ(read_file(here / "b.txt"), "B");
    EXPECT_TRUE(trash.moved.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CloudPlaces,
    ::testing::Values(CloudCase{"NothingChanged", Change::nothing, true},
                      CloudCase{"TheServerWithATrailingSlash", Change::server_spelling, true},
                      CloudCase{"AnotherAccount", Change::account, false},
                      CloudCase{"AnotherCloudFolder", Change::folder, false}),
    [](const ::testing::TestParamInfo<CloudCase>& info) { return std::string(info.param.name); });

// Account A syncs its whole account and signs out; account B signs in on
// this computer. The sign-in answer may name nobody (no user record), so an
// account that names nobody proves nothing: B's first round merges, and from
// then on the base serves B, also across a restart.
struct SwitchCase {
    const char* name;
    Json a;  // the account record each sign-in stored
    Json b;
};

class AccountSwitch : public LinkPlaces, public ::testing::WithParamInterface<SwitchCase> {
protected:
    // The live cloud files, by name.
    Strings cloud_files() {
        return server.with_account([](testing::Account& a) {
            Strings out;
            for (const auto& [id, file] : a.files)
                if (!file.trashed) out.push_back(file.name);
            std::sort(out.begin(), out.end());
            return out;
        });
    }
};

TEST_P(AccountSwitch, AnotherAccountSignedInNeverTakesTheFirstOnesFilesForDeleted) {
    const SwitchCase& c = GetParam();
    for (int i = 0; i < 3; ++i) server.add_file(std::nullopt, name_of(i), "A's " + std::to_string(i));
    cfg->set("account", c.a);
    const std::string token_a = sign_in();
    const std::string pair = pair_of(add_link(here, "cloud"), "cloud");
    round();
    ASSERT_EQ(files(here), (Strings{name_of(0), name_of(1), name_of(2)}));

    // A signs out; B's account holds a file of its own.
    cfg->set_token(std::nullopt);
    cfg->set("account", Json::object());
    svc->apply_settings();
    round();
    server.with_account([](testing::Account& a) {
        a.files.clear();
        a.tokens.clear();
        a.touch();
    });
    server.add_file(std::nullopt, "b.txt", "B's");
    cfg->set("account", c.b);
    const std::string token_b = sign_in();
    round();

    EXPECT_TRUE(trash.moved.empty());
    const Strings both{"b.txt", name_of(0), name_of(1), name_of(2)};
    EXPECT_EQ(files(here), both);
    EXPECT_EQ(cloud_files(), both);
    EXPECT_EQ(rows(pair, "afresh").size(), 1u);

    // From now on the base is B's: a deletion here reaches B's cloud, after a
    // restart too, and nothing starts afresh again.
    fs::remove(here / "b.txt");
    round();
    restart();
    fs::remove(here / name_of(0));
    round();
    EXPECT_EQ(cloud_files(), (Strings{name_of(1), name_of(2)}));
    EXPECT_EQ(rows(pair, "afresh").size(), 1u);
    EXPECT_TRUE(trash.moved.empty());

    // Whatever tells two sign-ins apart, no token reaches the state database.
    svc.reset();
    for (const auto& e : fs::directory_iterator(tmp / "data")) {
        if (e.path().filename().string().rfind("state.db", 0) != 0) continue;
        const std::string bytes = read_file(e.path());
        EXPECT_EQ(bytes.find(token_a), std::string::npos) << e.path();
        EXPECT_EQ(bytes.find(token_b), std::string::npos) << e.path();
    }
}

const Json NOBODY = {{"name", ""}, {"email", ""}, {"device_id", nullptr}};

INSTANTIATE_TEST_SUITE_P(
    Cases, AccountSwitch,
    ::testing::Values(
        SwitchCase{"Named",
                   {{"name", "Ada Lovelace"}, {"email", "ada@example.com"}, {"device_id", "d1"}},
                   {{"name", "Bob"}, {"email", "bob@example.com"}, {"device_id", "d2"}}},
        SwitchCase{"NoUserRecord", NOBODY, NOBODY},
        SwitchCase{"NoUserRecordOtherDevices",
                   {{"name", ""}, {"email", ""}, {"device_id", "d1"}},
                   {{"name", ""}, {"email", ""}, {"device_id", "d2"}}}),
    [](const ::testing::TestParamInfo<SwitchCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kstvsync
