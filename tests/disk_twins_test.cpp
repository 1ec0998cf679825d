// One name stored twice in one folder, once composed (NFC) and once
// decomposed (NFD): the scan lists one of the twins, and every action of a
// run reads, replaces or removes exactly that one, never the other.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "cloud_link_fixture.h"

namespace kstvsync {
namespace {

namespace fs = std::filesystem;
using testing::CloudLinkTest;
using testing::read_file;
using testing::write_file;

const std::string NFC_NAME = "Caf\xC3\xA9.txt";
const std::string NFD_NAME = "Cafe\xCC\x81.txt";

// Lists one chosen spelling of a name after every other name of its folder,
// so the scan keeps that twin (a later name with the same key wins).
template <class Side>
class ListedLast final : public Side {
public:
    template <class... Args>
    explicit ListedLast(std::string last, Args&&... args)
        : Side(std::forward<Args>(args)...), last_(std::move(last)) {}

protected:
    using Listed = typename Side::Listed;
    bool list_folder(const fs::path& dir, bool follow, std::vector<Listed>& out) override {
        bool ok = Side::list_folder(dir, follow, out);
        std::stable_partition(out.begin(), out.end(),
                              [&](const Listed& l) { return l.name != last_; });
        return ok;
    }

private:
    std::string last_;
};

// The parameter: whether the scan lists the NFD twin (else the NFC one).
class TwinsTest : public CloudLinkTest, public ::testing::WithParamInterface<bool> {
protected:
    const std::string listed = GetParam() ? NFD_NAME : NFC_NAME;
    const std::string other = GetParam() ? NFC_NAME : NFD_NAME;

    // This computer's folder against the cloud, its twin listed last.
    Report run_cloud() {
        id = "L1:cloud";
        tree->refresh();
        ListedLast<DiskSide> local(listed, here_root, state, "This computer", trash, clock);
        CloudSide cloud(api, tree, root);
        LinkSync link(id, local, cloud, mode, state, {}, {}, approve, clock);
        return link.run();
    }
    // This computer's folder against the NAS, the share's twin listed last.
    Report run_nas() {
        id = "L1:nas";
        DiskSide local(here_root, state, "This computer", trash, clock);
        ListedLast<NasSide> nas(listed, nas_root, state, "NAS", trash, clock);
        LinkSync link(id, local, nas, mode, state, {}, {}, approve, clock);
        return link.run();
    }

    // A run that failed nothing and changed one file, counted in `counted`.
    static void expect_one(const Report& r, int Report::*counted) {
        EXPECT_TRUE(r.errors.empty()) << r.errors.front();
        EXPECT_EQ(r.*counted, 1);
        EXPECT_EQ(r.changes(), 1);
    }
};

INSTANTIATE_TEST_SUITE_P(Spelling, TwinsTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "NfdListed" : "NfcListed"; });

TEST_P(TwinsTest, EveryActionOnThisComputerHitsTheListedTwin) {
    here(listed, "listed v1");
    here(other, "the other twin");

    // A push reads the listed twin's bytes.
    expect_one(run_cloud(), &Report::uploaded);
    EXPECT_EQ(cloud(NFC_NAME), "listed v1");

    here(listed, "listed v2, longer");
    expect_one(run_cloud(), &Report::uploaded);
    EXPECT_EQ(cloud(NFC_NAME), "listed v2, longer");

    // A pull over it replaces the listed twin, after checking that one.
    cloud(NFC_NAME, "from the cloud");
    expect_one(run_cloud(), &Report::downloaded);
    EXPECT_EQ(here(listed), "from the cloud");
    EXPECT_EQ(here(other), "the other twin");
    EXPECT_TRUE(trash.moved.empty());

    // Deleted there: the listed twin goes to the trash.
    cloud_trash(NFC_NAME);
    expect_one(run_cloud(), &Report::deleted_here);
    ASSERT_EQ(trash.moved.size(), 1u);
    EXPECT_EQ(trash.moved[0], here_root / listed);
    EXPECT_EQ(read_file(trash.holds(0)), "from the cloud");
    EXPECT_FALSE(here_has(listed));
    EXPECT_EQ(here(other), "the other twin");
}

TEST_P(TwinsTest, EveryActionOnTheShareHitsTheListedTwin) {
    there(listed, "listed v1");
    there(other, "the other twin");

    // A pull reads the listed twin's bytes; the new file takes the NFC name.
    expect_one(run_nas(), &Report::downloaded);
    EXPECT_EQ(here(NFC_NAME), "listed v1");

    // A push replaces the listed twin.
    here(NFC_NAME, "pushed, longer");
    expect_one(run_nas(), &Report::uploaded);
    EXPECT_EQ(there(listed), "pushed, longer");
    EXPECT_EQ(there(other), "the other twin");

    // Deleted here: the listed twin goes to the share's keep folder.
    fs::remove(here_root / NFC_NAME);
    expect_one(run_nas(), &Report::deleted_there);
    EXPECT_FALSE(there_has(listed));
    EXPECT_EQ(there(other), "the other twin");
    EXPECT_EQ(read_file(nas_root / KEEP_FOLDER / testing::local_day(clock.wall()) / listed),
              "pushed, longer");
}

}  // namespace
}  // namespace kstvsync
