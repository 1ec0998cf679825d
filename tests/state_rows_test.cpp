// One base row read alone, and many dropped together.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "fake_clock.h"
#include "kstvsync/errors.h"
#include "kstvsync/state.h"
#include "temp_env.h"

namespace kstvsync {
namespace {

namespace fs = std::filesystem;
using testing::FakeClock;
using testing::TempDir;
using Keys = std::vector<std::string>;

// Each test gets a fresh database; SetUp spreads five rows over three pairs, with K1.txt showing
// that a path may differ from its key and the rows without a sixth argument having no rid.
class StateRows : public ::testing::Test {
protected:
    TempDir tmp;
    FakeClock clock{0, 1'700'000'000.0};
    // Declared after tmp and clock because it uses both, and members are built in declaration
    // order.
    State st{tmp / "state.db", clock};

    void SetUp() override {
        st.set_base("a:cloud", "k1", "K1.txt", "s1", 1, 11);
        st.set_base("a:cloud", "k2", "k2.txt", "s2", 2);
        st.set_base("a:cloud", "k3", "k3.txt", "s3", 3, 33);
        st.set_base("a:nas", "k1", "k1.txt", "n1", 4);
        st.set_base("b:cloud", "k1", "k1.txt", "b1", 5, 55);
    }

    // Sorted, so comparisons do not hang on the order base() yields its rows.
    Keys keys(const std::string& pair) {
        Keys out;
        for (const auto& [k, e] : st.base(pair)) out.push_back(k);
        std::sort(out.begin(), out.end());
        return out;
    }

    // Runs SQL on a second connection to the same file.
    void raw(const std::string& sql) {
        sqlite3* db = nullptr;
        // ASSERT in a void helper returns at once on failure, leaving db unused.
        ASSERT_EQ(sqlite3_open((tmp / "state.db").c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
};

TEST_F(StateRows, BaseEntryGivesThePairsRowOfThatKeyOrNone) {
    struct Case {
        std::string pair, key;
        std::optional<BaseEntry> want;
    };
    const std::vector<Case> cases = {
        {"a:cloud", "k1", BaseEntry{"a:cloud", "k1", "K1.txt", "s1", 1, 11}},
        {"a:cloud", "k2", BaseEntry{"a:cloud", "k2", "k2.txt", "s2", 2, std::nullopt}},
        {"a:nas", "k1", BaseEntry{"a:nas", "k1", "k1.txt", "n1", 4, std::nullopt}},
        {"b:cloud", "k1", BaseEntry{"b:cloud", "k1", "k1.txt", "b1", 5, 55}},
        {"a:nas", "k2", std::nullopt},     // the key only under the other target
        {"a:cloud", "K1", std::nullopt},   // keys match exactly
        {"a:cloud", "k1.txt", std::nullopt},  // a path is not a key
        {"c:cloud", "k1", std::nullopt},
        {"", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pair + " / " + c.key);
        auto got = st.base_entry(c.pair, c.key);
        // ASSERT here stops the case before c.want is dereferenced when one side is empty.
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (!got) continue;
        EXPECT_EQ(got->link, c.want->link);
        EXPECT_EQ(got->key, c.want->key);
        EXPECT_EQ(got->path, c.want->path);
        EXPECT_EQ(got->sha, c.want->sha);
        EXPECT_EQ(got->size, c.want->size);
        EXPECT_EQ(got->rid, c.want->rid);
    }

    st.drop_base("a:cloud", "k1");
    EXPECT_FALSE(st.base_entry("a:cloud", "k1"));
    // Setting an existing key replaces its path, sha, size and rid together.
    st.set_base("a:cloud", "k2", "K2.txt", "s9", 9, 99);
    auto again = st.base_entry("a:cloud", "k2");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->path, "K2.txt");
    EXPECT_EQ(again->rid, 99);
}

TEST_F(StateRows, DropBasesDropsTheListedKeysOfThatPairOnly) {
    // A key with no row is passed over without an error.
    st.drop_bases("a:cloud", {"k1", "k3", "missing"});
    EXPECT_EQ(keys("a:cloud"), Keys{"k2"});
    EXPECT_EQ(keys("a:nas"), Keys{"k1"});
    EXPECT_EQ(keys("b:cloud"), Keys{"k1"});

    // An empty list drops nothing.
    st.drop_bases("a:cloud", {});
    EXPECT_EQ(keys("a:cloud"), Keys{"k2"});
}

TEST_F(StateRows, DropBasesIsOneTransaction) {
    // A row that refuses to go fails the call half-way: the rows before it stay.
    raw("CREATE TRIGGER keep_k3 BEFORE DELETE ON base WHEN old.key = 'k3' "
        "BEGIN SELECT RAISE(ABORT, 'kept'); END");
    // k3 comes last, so k1 and k2 are deleted before the trigger aborts, and their return shows
    // the whole call rolled back.
    EXPECT_THROW(st.drop_bases("a:cloud", {"k1", "k2", "k3"}), DbError);
    EXPECT_EQ(keys("a:cloud"), (Keys{"k1", "k2", "k3"}));

    raw("DROP TRIGGER keep_k3");
    // With the trigger gone, the same list removes all three.
    st.drop_bases("a:cloud", {"k1", "k2", "k3"});
    EXPECT_TRUE(keys("a:cloud").empty());
}

}  // namespace
}  // namespace kstvsync
