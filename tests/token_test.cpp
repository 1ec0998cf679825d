// The sign-in token: credential store first, the private file only when the
// store cannot be used, and a fallback token only for its own server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fake_credential_store.h"
#include "kstvsync/config.h"
#include "temp_env.h"

namespace kstvsync {
namespace {

namespace fs = std::filesystem;
using testing::FakeCredentialStore;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

const std::string SERVICE(KEYRING_SERVICE);
const std::string SERVER_A = "https://a.example";
const std::string SERVER_B = "https://b.example";

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

class TokenTest : public ::testing::Test {
protected:
    TokenTest() { cfg.set("server", SERVER_A); }

    // Stores a token in the fallback file, as a sign-in without a store does.
    void store_in_file(const std::string& token) {
        bool was = store.fail_set;
        store.fail_set = true;
        cfg.set_token(token);
        store.fail_set = was;
    }

    TempDir tmp;
    FakeCredentialStore store;
    Config cfg{tmp.path(), store};
    fs::path token_dat = tmp / "token.dat";
};

TEST_F(TokenTest, TokenFileIsInTheDataFolder) {
    EXPECT_EQ(cfg._token_file(), token_dat);
}

TEST_F(TokenTest, StoreTokenWinsOverTheFile) {
    store_in_file("from-file");
    store.items[{SERVICE, SERVER_A}] = "from-store";
    EXPECT_EQ(cfg.get_token(), "from-store");
    store.items[{SERVICE, SERVER_A}] = "";  // an empty answer counts as none
    EXPECT_EQ(cfg.get_token(), "from-file");
    store.fail_get = true;  // so does a failing store
    EXPECT_EQ(cfg.get_token(), "from-file");
    fs::remove(token_dat);
    EXPECT_EQ(cfg.get_token(), std::nullopt);
}

TEST_F(TokenTest, FileTokenIsTrimmed) {
    struct Case {
        std::string in, out;
    };
    for (const auto& c : {Case{"tok\n", "tok"}, Case{"  \n", ""}, Case{"\t tok \r\n", "tok"}}) {
        store_in_file("x");
        write_file(token_dat, c.in);  // edited by hand
        EXPECT_EQ(cfg.get_token(), c.out) << c.in;
    }
}

TEST_F(TokenTest, StoredInTheStoreRemovesAnEarlierFallback) {
    store_in_file("old");
    ASSERT_TRUE(fs::exists(token_dat));
    cfg.set_token("new");
    EXPECT_EQ(store.items.at({SERVICE, SERVER_A}), "new");
    EXPECT_FALSE(fs::exists(token_dat));
    EXPECT_FALSE(fs::exists(tmp / "token.server"));
    EXPECT_EQ(cfg.get_token(), "new");
}

TEST_F(TokenTest, StoreThatFailsLeavesAPrivateFileWithExactlyTheToken) {
    for (bool no_store_at_all : {false, true}) {
        SCOPED_TRACE(no_store_at_all ? "no store" : "set refused");
        if (no_store_at_all) store.fail_all();
        else store.fail_set = true;
        cfg.set_token("t0k\xC3\xA9n");
        EXPECT_TRUE(store.items.empty());
        EXPECT_EQ(read_file(token_dat), "t0k\xC3\xA9n");
        EXPECT_EQ(mode_of(token_dat), 0600u);
        EXPECT_EQ(mode_of(tmp / "token.server"), 0600u);
        EXPECT_EQ(cfg.get_token(), "t0k\xC3\xA9n");
        // Never in the settings file.
        EXPECT_EQ(read_file(cfg.path()).find("t0k"), std::string::npos);
        store.fail_all(false);
    }
}

TEST_F(TokenTest, FallbackFileIsPrivateWhateverWasThereAndWhateverTheUmask) {
    write_file(token_dat, "older");
    fs::permissions(token_dat, fs::perms(0644));
    mode_t old = ::umask(0277);  // would leave 0400
    store_in_file("tok");
    ::umask(old);
    EXPECT_EQ(mode_of(token_dat), 0600u);
    EXPECT_EQ(read_file(token_dat), "tok");
    // No temp file is left behind.
    for (const auto& e : fs::directory_iterator(tmp.path()))
        EXPECT_EQ(e.path().filename().string().find(".dat."), std::string::npos) << e.path();
}

TEST_F(TokenTest, FallbackTokenGoesOnlyToTheServerItWasStoredFor) {
    store.fail_all();
    cfg.set_token("for-a");
    cfg.set("server", SERVER_B);
    EXPECT_EQ(cfg.get_token(), std::nullopt);
    cfg.set("server", SERVER_A);
    EXPECT_EQ(cfg.get_token(), "for-a");
    // A token file without a record of its server belongs to no server.
    fs::remove(tmp / "token.server");
    EXPECT_EQ(cfg.get_token(), std::nullopt);
}

TEST_F(TokenTest, ClearingWithNoneOrEmptyTextDeletesItemAndFile) {
    for (std::optional<std::string> none : {std::optional<std::string>(), std::optional<std::string>("")}) {
        cfg.set_token("tok");
        store_in_file("tok");
        store.items[{SERVICE, SERVER_B}] = "other server";
        cfg.set_token(none);
        EXPECT_EQ(store.items.count({SERVICE, SERVER_A}), 0u);
        EXPECT_EQ(store.items.count({SERVICE, SERVER_B}), 1u);
        EXPECT_FALSE(fs::exists(token_dat));
        EXPECT_FALSE(fs::exists(tmp / "token.server"));
        EXPECT_EQ(cfg.get_token(), std::nullopt);
    }
}

TEST_F(TokenTest, ClearingIgnoresStoreFailuresButStillRemovesTheFile) {
    cfg.set_token("in-store");
    store_in_file("in-file");
    store.fail_all();
    EXPECT_NO_THROW(cfg.set_token(std::nullopt));
    EXPECT_FALSE(fs::exists(token_dat));
    EXPECT_EQ(store.items.at({SERVICE, SERVER_A}), "in-store");  // out of reach, so it stays
}

TEST_F(TokenTest, ClearingAfterAServerChangeDeletesOnlyTheNewServersItem) {
    cfg.set_token("tok-a");
    cfg.set("server", SERVER_B);
    EXPECT_EQ(cfg.get_token(), std::nullopt);
    cfg.set_token("tok-b");
    cfg.set_token(std::nullopt);
    EXPECT_EQ(store.items.at({SERVICE, SERVER_A}), "tok-a");
    EXPECT_EQ(store.items.count({SERVICE, SERVER_B}), 0u);
}

// token.dat that cannot be removed after the store took the token: the file
// is written instead, and when that fails too the caller hears of it.
TEST_F(TokenTest, FileThatCannotBeRemovedOrWrittenReachesTheCaller) {
    fs::create_directories(token_dat / "blocker");
    EXPECT_THROW(cfg.set_token("tok"), fs::filesystem_error);
    EXPECT_EQ(store.items.at({SERVICE, SERVER_A}), "tok");
    EXPECT_THROW(cfg.set_token(std::nullopt), fs::filesystem_error);
    store.fail_get = true;
    EXPECT_THROW(cfg.get_token(), fs::filesystem_error);  // exists but cannot be read
}

}  // namespace
}  // namespace kstvsync
