/*
 * Tests the updater: the message that a feed entry's signature covers, the order of verify's
 * checks and the error each one reports, version ordering, fetching the feed and the package from
 * a local CloudServer, PackageFile's checked writing, and the hand-over to an opener. FeedTest
 * overrides the mac and win feed keys through the environment with two test signers' public keys,
 * so entries signed here verify. UpdateServerTest moves the mac feed onto the server's address.
 * Most rows go through verify_outcome, which turns the outcome into "ok" or the UpdateError's
 * text, so each row can name the message it expects.
 */
#include "kstvsync/updater.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "cloud_server.h"
#include "feed_signer.h"
#include "kstvsync/api/http.h"
#include "kstvsync/api/sha256.h"
#include "kstvsync/kstvsync.h"
#include "kstvsync/update_keys.h"
#include "kstvsync/updater_package.h"
#include "temp_env.h"

namespace kstvsync {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FeedSigner;
using testing::ScopedEnv;
using testing::TempDir;
using updater::FeedRow;

// Stands in as the package's bytes; entries carry its checksum and size.
const std::string PACKAGE = "the package's bytes";
// The last line of the signed message when there are no notes. It is also the checksum given to
// the zero-byte package.
const char* const EMPTY_SHA = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string upper(std::string s) {
    // The byte goes through unsigned char so that a byte above 127 never reaches std::toupper as a
    // negative value.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The message an UpdateError (or nothing) ends verify with.
std::string verify_outcome(json m, const FeedRow& F) {
    // m is a copy, so whatever verify fills in stays here. Only UpdateError is caught, so
    // invalid_argument still reaches the test.
    try {
        updater::verify(m, F);
        return "ok";
    } catch (const UpdateError& e) {
        return e.what();
    }
}

class FeedTest : public ::testing::Test {
protected:
    void SetUp() override {
        // These take the place of the build-time keys. verify reads them each time it runs, as
        // KeyOverridesAreReadAtEveryVerification shows.
        env.set("KSTVSYNC_FEED_KEY_MAC", signer.public_key());
        env.set("KSTVSYNC_FEED_KEY_WIN", win_signer.public_key());
    }

    // A complete entry for mac, signed unless told otherwise.
    json entry(const std::string& version = "1.0.2") const {
        // A complete mac entry whose url lies directly in the mac feed folder and whose checksum
        // and size are PACKAGE's.
        return {{"product", "sylvomac"},
                {"version", version},
                {"url", mac.url + "Sylvo-" + version + ".dmg"},
                {"sha256", sha256_hex(PACKAGE)},
                {"size", PACKAGE.size()},
                {"min_edition", "standard"}};
    }
    // sign_entry is also used in place on a named entry elsewhere; here it works on a copy and the
    // signed result is returned.
    json signed_entry(json m) const { return signer.sign_entry(m, mac); }

    // Members are initialised in order, so feeds exists before mac and win are read from it.
    std::map<std::string, FeedRow> feeds = updater::make_feeds("https://updates.test/base");
    FeedRow mac = feeds.at("mac");
    FeedRow win = feeds.at("win");
    FeedSigner signer, win_signer;
    ScopedEnv env;
};

TEST_F(FeedTest, RowsOfBothFeeds) {
    // The mac folder is "sylvo-mac/" and the win folder "sylvo/", both directly under the base
    // url.
    EXPECT_EQ(mac.url, "https://updates.test/base/sylvo-mac/");
    EXPECT_EQ(win.url, "https://updates.test/base/sylvo/");
    // Concatenates four fields so that one comparison checks them all.
    EXPECT_EQ(mac.tag + mac.product + mac.ext + mac.key, "KSTVFSM1sylvomac.dmgFEED_KEY_MAC");
    EXPECT_EQ(win.tag + win.product + win.ext + win.key, "KSTVFSW1sylvo.exeFEED_KEY_WIN");
    EXPECT_EQ(updater::FEEDS().at("mac").url, feed_url() + "/sylvo-mac/");
    // This system (Linux) has no feed.
    EXPECT_FALSE(updater::feed());
}

TEST_F(FeedTest, SignedMessageBytes) {
    json m = entry();
    // The checksum enters the message upper-case, as written, while the padded size " 12 " enters
    // as 12.
    m["sha256"] = upper(sha256_hex(PACKAGE));  // signed as written
    m["size"] = " 12 ";
    // The lines are tag, product, version, url, sha256, size, min_edition and the checksum of the
    // notes, joined by line feeds with none at the end.
    EXPECT_EQ(updater::feed_msg(mac, m),
              "KSTVFSM1\nsylvomac\n1.0.2\nhttps://updates.test/base/sylvo-mac/Sylvo-1.0.2.dmg\n" +
                  upper(sha256_hex(PACKAGE)) + "\n12\nstandard\n" + EMPTY_SHA);
    m["notes"] = "Fixes.\nMore fixes.";
    m["version"] = "2.0\nline";  // a line feed inside a field enters unchanged
    // The win row supplies only the tag. The product comes from the entry even though it names
    // mac, because feed_msg does not check the product.
    EXPECT_EQ(updater::feed_msg(win, m),
              "KSTVFSW1\nsylvomac\n2.0\nline\nhttps://updates.test/base/sylvo-mac/Sylvo-1.0.2.dmg\n" +
                  upper(sha256_hex(PACKAGE)) + "\n12\nstandard\n" +
                  sha256_hex("Fixes.\nMore fixes."));
}

// Numbers are cut toward zero (12.9 → 12, -3.5 → -3) and false counts as 0. Text is trimmed and
// may carry a sign and leading zeros ("\t007\n" → 7). Inner spaces, a decimal point, letters,
// blank text or a value too large fail as a bad signature. Arrays and objects throw
// invalid_argument.
TEST_F(FeedTest, SizeIsReadAsAWholeNumber) {
    struct Row {
        json size;
        std::string line;  // the message's size line, or the failure
    } rows[] = {
        {12, "12"},          {12.9, "12"},        {-3.5, "-3"},       {" 12 ", "12"},
        {"\t007\n", "7"},    {"+5", "5"},         {"-5", "-5"},       {0, "0"},
        {false, "0"},        {"1 2", "signature"}, {"12.0", "signature"}, {"abc", "signature"},
        {" ", "signature"},  {"99999999999999999999", "signature"},
        {json::array({1}), "other"},             {json::object(), "other"},
    };
    for (const auto& r : rows) {
        json m = entry();
        m["size"] = r.size;
        std::string got;
        try {
            std::istringstream msg(updater::feed_msg(mac, m));
            // After six getline calls, got holds the sixth line, which is the size.
            for (int line = 0; line < 6; ++line) std::getline(msg, got);
        } catch (const UpdateError& e) {
            EXPECT_EQ(e.what(), updater::MSG_SIGNATURE);
            got = "signature";
        } catch (const std::invalid_argument&) {
            got = "other";
        }
        EXPECT_EQ(got, r.line) << r.size.dump();
    }
}

TEST_F(FeedTest, ValidEntryIsAcceptedWithNotesFilledIn) {
    // The notes are removed after signing. They were signed as empty text, so verify accepts the
    // entry, puts "" back, keeps the unknown "extra" key and returns the object it was given.
    json m = signed_entry(entry());
    m.erase("notes");  // notes were signed as empty text
    m["extra"] = {{"kept", true}};
    json& out = updater::verify(m, mac);
    EXPECT_EQ(&out, &m);
    EXPECT_EQ(m["notes"], "");
    EXPECT_EQ(m["extra"]["kept"], true);

    json n = entry();
    n["notes"] = "Faster sync.";
    signer.sign_entry(n, mac);
    EXPECT_EQ(updater::verify(n, mac)["notes"], "Faster sync.");

    // Size 0 and min_edition false are still present: the rows below count only absence, null or
    // empty text as missing.
    json w = {{"product", "sylvo"},         {"version", "1.0.2"},
              {"url", win.url + "Setup.exe"}, {"sha256", sha256_hex(PACKAGE)},
              {"size", 0},                   {"min_edition", false}};
    win_signer.sign_entry(w, win);
    EXPECT_EQ(verify_outcome(w, win), "ok");  // 0 and false are present
    // Against the mac row, the product check fails before any signature is tried.
    EXPECT_EQ(verify_outcome(w, mac), updater::MSG_PRODUCT);
}

// The order shown by the rows: sig must be present, then the fields in order (url is reported
// before size), then the product, then the signature over version, notes and url. The folder and
// checksum-form checks are reached only by entries whose signature holds.
TEST_F(FeedTest, ChecksRunInOrderAndTheFirstFailureIsReported) {
    const std::string missing(updater::MSG_MISSING);
    struct Row {
        const char* what;
        std::function<void(json&)> change;  // applied after signing
        std::string expected;
        bool sign_after = false;  // apply before signing instead
    } rows[] = {
        {"sig absent on an older version", [](json& m) { m.erase("sig"); },
         missing + "sig"},
        {"url and size missing", [](json& m) { m["url"] = ""; m.erase("size"); }, missing + "url"},
        {"product null", [](json& m) { m["product"] = nullptr; }, missing + "product"},
        {"min_edition empty", [](json& m) { m["min_edition"] = ""; }, missing + "min_edition"},
        {"other program", [](json& m) { m["product"] = "sylvo"; }, std::string(updater::MSG_PRODUCT)},
        {"product not text", [](json& m) { m["product"] = 1; }, std::string(updater::MSG_PRODUCT)},
        {"tampered version", [](json& m) { m["version"] = "9.9.9"; },
         std::string(updater::MSG_SIGNATURE)},
        {"tampered notes", [](json& m) { m["notes"] = "x"; }, std::string(updater::MSG_SIGNATURE)},
        {"bad signature and bad url",
         [](json& m) { m["url"] = "https://evil.test/x.dmg"; }, std::string(updater::MSG_SIGNATURE)},
        {"sig not Base64", [](json& m) { m["sig"] = "not base64!"; },
         std::string(updater::MSG_SIGNATURE)},
        {"sig without its padding",
         [](json& m) { m["sig"] = m["sig"].get<std::string>().substr(0, 86); },
         std::string(updater::MSG_SIGNATURE)},
        {"signed url outside the folder", [](json& m) { m["url"] = "https://evil.test/x.dmg"; },
         std::string(updater::MSG_FOLDER), true},
        {"signed short checksum", [](json& m) { m["sha256"] = std::string(63, 'a'); },
         std::string(updater::MSG_CHECKSUM), true},
        {"signed non-hex checksum", [](json& m) { m["sha256"] = std::string(63, 'a') + "g"; },
         std::string(updater::MSG_CHECKSUM), true},
        {"signed upper-case checksum", [](json& m) { m["sha256"] = upper(sha256_hex("x")); }, "ok",
         true},
    };
    for (const auto& r : rows) {
        // The sig-absent row names an older version, 0.9, to show that sig is required whatever
        // the version.
        json m = entry(r.expected == missing + "sig" ? "0.9" : "1.0.2");
        // sign_after rows change the entry before it is signed, so the signature holds and only a
        // later check can fail.
        if (r.sign_after) r.change(m);
        signer.sign_entry(m, mac);
        if (!r.sign_after) r.change(m);
        EXPECT_EQ(verify_outcome(m, mac), r.expected) << r.what;
    }
}

TEST_F(FeedTest, WrongKindsAreNotRefusalsOfTheUpdate) {
    for (auto change : std::initializer_list<std::function<void(json&)>>{
             [](json& m) { m["sig"] = 5; },
             [](json& m) { m["version"] = 2; },
             [](json& m) { m["size"] = json::array({1}); },
             [](json& m) { m = json::array({m}); },
         }) {
        json m = signed_entry(entry());
        change(m);
        // A field of the wrong JSON kind throws std::invalid_argument, not an UpdateError.
        EXPECT_THROW(updater::verify(m, mac), std::invalid_argument) << m.dump();
    }
}

// The package must sit directly in the row's folder under the same scheme and host, written
// exactly. Its name needs a stem and a lower-case ".dmg" ending, with no subfolder, query,
// fragment or encoded slash.
TEST_F(FeedTest, PackageMustLieDirectlyInTheFeedFolder) {
    struct Row {
        std::string url;
        bool ok;
    } rows[] = {
        {mac.url + "Name-2.0.dmg", true},
        {mac.url + "sylvo_2.0.1.dmg", true},
        {mac.url + "sub/Name.dmg", false},
        {mac.url + "Name.dmg?x", false},
        {mac.url + "Name.dmg#x", false},
        {mac.url + "Name.DMG", false},
        {mac.url + "Name%2Fx.dmg", false},
        {mac.url + "Name.exe", false},
        {mac.url + ".dmg", false},
        {mac.url, false},
        {"https://other.test/base/sylvo-mac/Name.dmg", false},
        {"HTTPS://updates.test/base/sylvo-mac/Name.dmg", false},
        {"https://updates.test/base/sylvo/Name.dmg", false},
    };
    for (const auto& r : rows) {
        json m = entry();
        m["url"] = r.url;
        signer.sign_entry(m, mac);
        EXPECT_EQ(verify_outcome(m, mac), r.ok ? "ok" : updater::MSG_FOLDER) << r.url;
    }
}

TEST_F(FeedTest, KeyOverridesAreReadAtEveryVerification) {
    json m = signed_entry(entry());
    EXPECT_EQ(verify_outcome(m, mac), "ok");

    // Empty: the build-time key is in force, and it is not the test's key.
    env.set("KSTVSYNC_FEED_KEY_MAC", "");
    // With an empty override, the 32-byte build-time key is used. It matches build_feed_key's text
    // but not the test signer, so the entry fails.
    EXPECT_EQ(updater::pubkey("FEED_KEY_MAC").size(), 32u);
    EXPECT_EQ(testing::base64(updater::pubkey("FEED_KEY_MAC"), true),
              build_feed_key("FEED_KEY_MAC"));
    EXPECT_EQ(verify_outcome(m, mac), updater::MSG_SIGNATURE);

    FeedSigner other;
    env.set("KSTVSYNC_FEED_KEY_MAC", other.public_key());
    EXPECT_EQ(verify_outcome(m, mac), updater::MSG_SIGNATURE);
    EXPECT_EQ(verify_outcome(other.sign_entry(m, mac), mac), "ok");

    // Text that is not a key, a key cut to 42 characters, or one with extra characters all fail as
    // a bad signature; none of them falls back to the build-time key.
    for (const std::string& bad : {std::string("garbage"), std::string("not a key!"),
                                   other.public_key().substr(0, 42), other.public_key() + "AAAA"}) {
        env.set("KSTVSYNC_FEED_KEY_MAC", bad);
        EXPECT_EQ(verify_outcome(m, mac), updater::MSG_SIGNATURE) << bad;
    }
    // A url-safe key is not read with the standard alphabet.
    std::string key = other.public_key();
    // Maps '-' to '+' and '_' to '/'. The check runs only when the key contained one of them.
    for (char& c : key) c = c == '-' ? '+' : c == '_' ? '/' : c;
    if (key != other.public_key()) {
        env.set("KSTVSYNC_FEED_KEY_MAC", key);
        EXPECT_EQ(verify_outcome(m, mac), updater::MSG_SIGNATURE);
    }
}

TEST_F(FeedTest, MissingKeyComesAfterPresenceAndProduct) {
    // A missing key shows only once presence and product have passed. An unset or empty variable
    // both give MSG_NO_KEY, and a key set in the environment makes the same row verify.
    FeedRow keyless = mac;
    keyless.key = "FEED_KEY_NONE";  // a key this build does not have
    env.set("KSTVSYNC_FEED_KEY_NONE", std::nullopt);
    json m = signed_entry(entry());
    EXPECT_EQ(verify_outcome(m, keyless), updater::MSG_NO_KEY);
    env.set("KSTVSYNC_FEED_KEY_NONE", "");
    EXPECT_EQ(verify_outcome(m, keyless), updater::MSG_NO_KEY);
    m["product"] = "other";
    EXPECT_EQ(verify_outcome(m, keyless), updater::MSG_PRODUCT);
    m.erase("min_edition");
    EXPECT_EQ(verify_outcome(m, keyless), std::string(updater::MSG_MISSING) + "min_edition");
    env.set("KSTVSYNC_FEED_KEY_NONE", signer.public_key());
    EXPECT_EQ(verify_outcome(signed_entry(entry()), keyless), "ok");
}

TEST(BuildKeys, BothFeedsHaveAWellFormedKey) {
    ScopedEnv env;
    for (const char* name : {"FEED_KEY_MAC", "FEED_KEY_WIN"}) {
        env.set(std::string("KSTVSYNC_") + name, std::nullopt);
        // 43 characters is 32 bytes in Base64 without padding: 32 × 4 / 3 ≈ 42.7, rounded up.
        EXPECT_EQ(build_feed_key(name).size(), 43u) << name;
        EXPECT_EQ(updater::pubkey(name).size(), 32u) << name;
    }
    // There is no build-time key for a Linux feed.
    EXPECT_EQ(build_feed_key("FEED_KEY_LINUX"), "");
}

TEST(VersionOrder, AgainstTheRunningVersion) {
    const auto running = updater::vkey(APP_VERSION);
    for (const char* v : {"1.0.2", "1.0.1-rc2", "1.10", "2", "v1.0.1.1", "1.0.10"})
        EXPECT_GT(updater::vkey(v), running) << v;
    for (const char* v : {"1.0.1", "1.0.1.0", "1.0.1-beta", "1.0.0", "abc", "", "01.00.001", "0.9.9"})
        EXPECT_LE(updater::vkey(v), running) << v;
}

TEST(VersionOrder, Keys) {
    using updater::vkey;
    // Only the first four digit runs count, so the fifth run, "9", is dropped.
    EXPECT_EQ(vkey("2.0.0.0.9"), vkey("2.0.0.0"));
    EXPECT_GT(vkey("1.10"), vkey("1.9"));
    EXPECT_EQ(vkey("1.0.1-rc2").parts, (std::array<std::string, 4>{"1", "0", "1", "2"}));
    EXPECT_EQ(vkey("abc").parts, (std::array<std::string, 4>{"0", "0", "0", "0"}));
    // Any non-digit ends a run and leading zeros are dropped, so "007x" reads as 7.
    EXPECT_EQ(vkey("007x"), vkey("7"));
    // Runs longer than any machine integer keep their full value.
    const std::string big(30, '9');
    // Parts are kept as digit strings and compared by value: thirty nines beat a one followed by
    // 28 zeros, with no overflow on the way.
    EXPECT_GT(vkey(big), vkey("1" + std::string(28, '0')));
    EXPECT_GT(vkey("1." + big), vkey("1." + std::string(29, '9')));
    EXPECT_LT(vkey("1." + std::string(29, '9') + "8"), vkey("1." + big));
    EXPECT_EQ(vkey("000" + big), vkey(big));
    // Only ASCII digits count ("١" is an Arabic-Indic one).
    EXPECT_EQ(vkey("\xd9\xa1.2"), vkey("2"));
}

// --- the feed and the package from a server ---------------------------------

class UpdateServerTest : public FeedTest {
protected:
    void SetUp() override {
        FeedTest::SetUp();
        // The mac row is rebuilt on the server's address plus "/updates", so its folder is served
        // by this CloudServer.
        mac = updater::make_feeds(server.base_url() + "/updates").at("mac");
    }
    std::string path_of(const std::string& url) const {
        // Strips the server's base url, leaving the path that publish and requests use.
        return url.substr(server.base_url().size());
    }
    void publish_feed(const json& m) {
        server.publish(path_of(mac.url) + "latest.json", m.dump(), "application/json");
    }
    void publish_package(const json& m, const std::string& bytes) {
        server.publish(path_of(m["url"].get<std::string>()), bytes);
    }
    std::vector<fs::path> left_in_temp() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::recursive_directory_iterator(temp.path())) out.push_back(e.path());
        return out;
    }
    fs::path download(const json& m, const Progress& progress = {}) {
        return updater::download_and_verify(m, mac, progress, temp.path());
    }

    testing::CloudServer server;
    TempDir temp;
};

TEST_F(UpdateServerTest, CheckAsksWithItsHeadersAndOrdersAgainstTheRunningVersion) {
    // A 404 on the feed means no update, where a 404 on the package is an error (see
    // FailedTransfersLeaveNoFile).
    EXPECT_FALSE(updater::check(mac));  // 404: nothing published
    auto reqs = server.requests("/updates/sylvo-mac/latest.json");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    // The feed request names the program and its running version and asks caches not to answer for
    // it.
    EXPECT_EQ(reqs[0].header("User-Agent"), "Kestrova Files Sync 1.0.1");
    EXPECT_EQ(reqs[0].header("Cache-Control"), "no-cache");

    json m = entry("1.0.2");
    m["notes"] = "Faster.";
    m = signed_entry(m);
    publish_feed(m);
    auto found = updater::check(mac);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, m);

    json quiet = signed_entry(entry("1.0.3"));
    quiet.erase("notes");  // signed as empty notes
    publish_feed(quiet);
    found = updater::check(mac);
    ASSERT_TRUE(found);
    EXPECT_EQ((*found)["notes"], "");

    // A version equal to or older than the running one is no update.
    for (const char* same_or_older : {"1.0.1", "1.0.0"}) {
        publish_feed(signed_entry(entry(same_or_older)));
        EXPECT_FALSE(updater::check(mac)) << same_or_older;
    }
    // A broken entry is reported even when it names an older version.
    json unsigned_old = entry("1.0.0");
    publish_feed(unsigned_old);
    try {
        updater::check(mac);
        ADD_FAILURE();
    } catch (const UpdateError& e) {
        EXPECT_EQ(e.what(), std::string(updater::MSG_MISSING) + "sig");
    }
    // This system has no feed: no update, and no request.
    server.clear_requests();
    // Without a row, check uses updater::feed(). That is empty here, so nothing is asked.
    EXPECT_FALSE(updater::check());
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(UpdateServerTest, CheckFailuresReachTheCaller) {
    const std::string feed = "/updates/sylvo-mac/latest.json";
    // An error status becomes HttpStatusError with the status and the url in its text. Non-JSON
    // text throws parse_error, an array throws invalid_argument, and a dropped connection throws
    // TransportError.
    server.fail(feed, testing::Fault::html(500));
    try {
        updater::check(mac);
        ADD_FAILURE();
    } catch (const HttpStatusError& e) {
        EXPECT_EQ(e.status, 500);
        EXPECT_EQ(std::string(e.what()), "500 Server Error for url: " + mac.url + "latest.json");
    }
    server.fail(feed, testing::Fault::answer(200, "not json", "text/plain"));
    EXPECT_THROW(updater::check(mac), json::parse_error);
    server.fail(feed, testing::Fault::json(200, json::array({signed_entry(entry())})));
    EXPECT_THROW(updater::check(mac), std::invalid_argument);
    server.fail(feed, testing::Fault::dropped());
    EXPECT_THROW(updater::check(mac), TransportError);
}

TEST_F(UpdateServerTest, FeedTextIsDecodedByItsDeclaredCharacterSet) {
    json m = entry();
    m["notes"] = "Caf\xc3\xa9 fixes";  // signed over its UTF-8 bytes
    signer.sign_entry(m, mac);
    std::string latin1 = m.dump();
    // Swaps the two UTF-8 bytes of "é" for its one Latin-1 byte. Decoding by the declared charset
    // brings back the signed UTF-8 text, so the signature holds.
    latin1.replace(latin1.find("\xc3\xa9"), 2, "\xe9");
    server.fail("/updates/sylvo-mac/latest.json",
                testing::Fault::answer(200, latin1, "application/json; charset=ISO-8859-1"));
    auto found = updater::check(mac);
    ASSERT_TRUE(found);
    EXPECT_EQ((*found)["notes"], "Caf\xc3\xa9 fixes");
}

TEST_F(UpdateServerTest, FeedRedirectsAreFollowedOnlyToHttps) {
    // A server with its own certificate authority, passed to check as ca_file(). A 302 to another
    // https path is followed.
    testing::CloudServer secure(testing::CloudServer::Options::secure());
    FeedRow F = updater::make_feeds(secure.base_url() + "/updates").at("mac");
    json m = entry();
    m["url"] = F.url + "Sylvo-1.0.2.dmg";
    signer.sign_entry(m, F);
    secure.publish("/moved/latest.json", m.dump(), "application/json");

    testing::Fault moved = testing::Fault::answer(302, "");
    moved.headers = {{"Location", secure.base_url() + "/moved/latest.json"}};
    secure.fail("/updates/sylvo-mac/latest.json", moved);
    auto found = updater::check(F, secure.ca_file());
    ASSERT_TRUE(found);
    EXPECT_EQ((*found)["version"], "1.0.2");

    // Away from https, even to the same feed: refused, and nothing asked there.
    server.publish("/moved/latest.json", m.dump(), "application/json");
    // A redirect to the plain http server is refused before any request gets there.
    moved.headers = {{"Location", server.base_url() + "/moved/latest.json"}};
    secure.fail("/updates/sylvo-mac/latest.json", moved);
    EXPECT_THROW(updater::check(F, secure.ca_file()), TransportError);
    EXPECT_TRUE(server.requests("/moved/latest.json").empty());
}

TEST_F(UpdateServerTest, VerifiedDownloadInPiecesOfAtMostOneMebibyte) {
    // A bit over two mebibytes (2 × 1048576 + 12345 bytes) with varied content, so the file is
    // split into several pieces.
    std::string bytes(2 * 1048576 + 12345, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
    json m = entry();
    // An upper-case checksum and a size written as text are both accepted for the download.
    m["sha256"] = upper(sha256_hex(bytes));
    m["size"] = std::to_string(bytes.size());
    signer.sign_entry(m, mac);
    publish_package(m, bytes);

    std::vector<std::int64_t> pieces;
    fs::path path = download(m, [&](std::int64_t n) { pieces.push_back(n); });
    EXPECT_EQ(path.filename(), "Sylvo-1.0.2.dmg");
    // The package lands in a fresh folder of its own under temp, not in temp itself.
    EXPECT_EQ(path.parent_path().parent_path(), temp.path());
    EXPECT_EQ(testing::read_file(path), bytes);
    std::int64_t sum = 0;
    for (auto n : pieces) {
        EXPECT_LE(n, 1048576);
        sum += n;
    }
    EXPECT_EQ(sum, static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(left_in_temp().size(), 2u);  // the private folder and the package

    auto reqs = server.requests("/updates/sylvo-mac/Sylvo-1.0.2.dmg");
    ASSERT_EQ(reqs.size(), 1u);
    // Unlike the feed request, the package request carries neither of the program's headers.
    EXPECT_FALSE(reqs[0].header("User-Agent"));  // no headers of the program's own
    EXPECT_FALSE(reqs[0].header("Cache-Control"));

    // A second download keeps to a folder of its own.
    fs::path again = download(m);
    // Each download gets a new folder, so the second path differs from the first.
    EXPECT_NE(again, path);
    EXPECT_EQ(testing::read_file(again), bytes);
}

TEST_F(UpdateServerTest, DownloadMismatchesAreRefusedAndLeaveNothing) {
    json good = signed_entry(entry());
    struct Row {
        const char* what;
        std::string body;
        // The entry is signed again after the change, so the signature holds and only the body's
        // checks can refuse it.
        std::function<void(json&)> change;  // re-signed afterwards
    } rows[] = {
        {"right digest, wrong size", PACKAGE, [](json& m) { m["size"] = PACKAGE.size() + 1; }},
        {"right size, wrong digest", PACKAGE, [](json& m) { m["sha256"] = sha256_hex("other"); }},
        {"longer body", PACKAGE + std::string(3 * 1048576, 'x'), [](json&) {}},
        {"empty body", "", [](json&) {}},
    };
    for (const auto& r : rows) {
        json m = good;
        r.change(m);
        signer.sign_entry(m, mac);
        publish_package(m, r.body);
        std::int64_t seen = 0;
        try {
            download(m, [&](std::int64_t n) { seen += n; });
            ADD_FAILURE() << r.what;
        } catch (const UpdateError& e) {
            EXPECT_EQ(e.what(), updater::MSG_MISMATCH) << r.what;
        }
        // Nothing is left behind, and progress never passes the declared size: the longer body is
        // cut off before its excess is counted.
        EXPECT_TRUE(left_in_temp().empty()) << r.what;
        EXPECT_LE(seen, static_cast<std::int64_t>(PACKAGE.size())) << r.what;
    }
}

TEST_F(UpdateServerTest, TamperedEntryIsRefusedBeforeAnyRequest) {
    json good = signed_entry(entry());
    publish_package(good, PACKAGE);
    // Changed after signing, so each entry fails verify before any request is made.
    for (auto change : std::initializer_list<std::function<void(json&)>>{
             [&](json& m) { m["url"] = mac.url + "Other.dmg"; },
             [](json& m) { m["sha256"] = sha256_hex("other"); },
             [](json& m) { m["size"] = 1; },
         }) {
        json m = good;
        change(m);
        try {
            download(m);
            ADD_FAILURE() << m.dump();
        } catch (const UpdateError& e) {
            EXPECT_EQ(e.what(), updater::MSG_SIGNATURE);
        }
    }
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(left_in_temp().empty());
}

TEST_F(UpdateServerTest, FailedTransfersLeaveNoFile) {
    json m = signed_entry(entry());
    const std::string path = path_of(m["url"].get<std::string>());
    // Nothing published: a 404 for a package is a failure, unlike for the feed.
    EXPECT_THROW(download(m), HttpStatusError);
    EXPECT_TRUE(left_in_temp().empty());

    publish_package(m, PACKAGE);
    // A transfer cut off part way throws a TransportError whose cut_short() is true, and the
    // partial file is removed.
    server.fail(path, testing::Fault::cut(5));
    try {
        download(m);
        ADD_FAILURE();
    } catch (const TransportError& e) {
        EXPECT_TRUE(e.cut_short()) << e.name();
    }
    EXPECT_TRUE(left_in_temp().empty());
    server.fail(path, testing::Fault::dropped());
    EXPECT_THROW(download(m), TransportError);
    EXPECT_TRUE(left_in_temp().empty());

    // The next attempt succeeds.
    EXPECT_EQ(testing::read_file(download(m)), PACKAGE);
}

// --- the package file -------------------------------------------------------

std::vector<fs::path> everything_under(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path());
    return out;
}

TEST(PackageFile, VerifiedFileLandsInAPrivateFolder) {
    TempDir tmp;
    std::vector<std::int64_t> pieces;
    // Takes the parent folder, the final name, the expected size, the checksum (upper-case
    // accepted) and a progress callback.
    updater::PackageFile file(tmp.path(), "Sylvo-1.0.2.dmg", PACKAGE.size(),
                              upper(sha256_hex(PACKAGE)),
                              [&](std::int64_t n) { pieces.push_back(n); });
    // Nothing is created before the first write.
    EXPECT_TRUE(everything_under(tmp.path()).empty());  // nothing before the first piece
    file.write(PACKAGE.substr(0, 4));
    auto parts = everything_under(tmp.path());
    // The first write makes the private folder and "<name>.part" inside it.
    ASSERT_EQ(parts.size(), 2u);  // the folder and "<name>.part"
    file.write(PACKAGE.substr(4));
    fs::path path = file.finish();

    EXPECT_EQ(path.filename(), "Sylvo-1.0.2.dmg");
    EXPECT_EQ(path.parent_path().parent_path(), tmp.path());
    EXPECT_EQ(testing::read_file(path), PACKAGE);
    // Progress is reported once per write, with that write's byte count.
    EXPECT_EQ(pieces, (std::vector<std::int64_t>{4, static_cast<std::int64_t>(PACKAGE.size() - 4)}));
    // The folder is owner-only (0700) and the file is owner read/write (0600).
    EXPECT_EQ(fs::status(path.parent_path()).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(everything_under(tmp.path()).size(), 2u);  // no ".part" left
}

TEST(PackageFile, MismatchesLeaveNothing) {
    TempDir tmp;
    const auto size = static_cast<std::int64_t>(PACKAGE.size());
    struct Row {
        const char* what;
        std::int64_t size;
        std::string sha;
        std::string body;
    } rows[] = {
        {"right digest, wrong size", size + 1, sha256_hex(PACKAGE), PACKAGE},
        {"right size, wrong digest", size, sha256_hex("x"), PACKAGE},
        {"empty body", size, sha256_hex(PACKAGE), ""},
        {"longer body", size, sha256_hex(PACKAGE), PACKAGE + "!"},
        {"negative size", -1, sha256_hex(PACKAGE), PACKAGE},
    };
    for (const auto& r : rows) {
        std::int64_t seen = 0;
        {
            // Each row has its own scope, so the PackageFile is gone before the next row. The
            // check inside the scope shows that a failed finish has already removed everything.
            updater::PackageFile file(tmp.path(), "P.dmg", r.size, r.sha,
                                      [&](std::int64_t n) { seen += n; });
            try {
                if (!r.body.empty()) file.write(r.body);
                file.finish();
                ADD_FAILURE() << r.what;
            } catch (const UpdateError& e) {
                EXPECT_EQ(e.what(), updater::MSG_MISMATCH) << r.what;
            }
            EXPECT_TRUE(everything_under(tmp.path()).empty()) << r.what;
        }
        // The longer body is cut off before any of its last piece is written.
        EXPECT_EQ(seen, r.body.size() > PACKAGE.size() || r.size < 0 ? 0
                                                                     : std::int64_t(r.body.size()))
            << r.what;
    }
}

TEST(PackageFile, EmptyPackageAndInterruptedWrite) {
    TempDir tmp;
    {
        // A size of 0 with no progress callback. finish writes the file without any call to write.
        updater::PackageFile file(tmp.path(), "E.dmg", 0, EMPTY_SHA);
        fs::path path = file.finish();  // an empty body still makes the file
        EXPECT_EQ(fs::file_size(path), 0u);
        // Removes the folder so that the next block's final check starts from an empty temp
        // folder.
        fs::remove_all(path.parent_path());
    }
    {
        // Destroyed without finish: the part file and its folder are removed.
        updater::PackageFile file(tmp.path(), "P.dmg", PACKAGE.size(), sha256_hex(PACKAGE));
        file.write(PACKAGE.substr(0, 3));
        // The transfer fails here: the file is given up.
    }
    EXPECT_TRUE(everything_under(tmp.path()).empty());
}

TEST(PackageFile, PlantedLinksAreNeverFollowed) {
    TempDir tmp;
    testing::write_file(tmp / "victim", "precious");
    // The names a shared temp folder would have used.
    fs::create_symlink(tmp / "victim", tmp / "P.dmg");
    fs::create_symlink(tmp / "victim", tmp / "P.dmg.part");
    updater::PackageFile file(tmp.path(), "P.dmg", PACKAGE.size(), sha256_hex(PACKAGE));
    file.write(PACKAGE);
    fs::path path = file.finish();
    EXPECT_NE(path.parent_path(), tmp.path());
    EXPECT_EQ(testing::read_file(tmp / "victim"), "precious");
    EXPECT_EQ(testing::read_file(path), PACKAGE);
    EXPECT_TRUE(fs::is_symlink(tmp / "P.dmg"));
}

TEST(PackageFile, UnusableParentIsAFileSystemFailure) {
    TempDir tmp;
    // The constructor accepts a parent folder that does not exist. The first write then throws
    // filesystem_error rather than an UpdateError.
    updater::PackageFile file(tmp / "missing", "P.dmg", 1, sha256_hex("x"));
    EXPECT_THROW(file.write("x"), fs::filesystem_error);
}

// --- the hand-over ----------------------------------------------------------

struct RecordingOpener : updater::Opener {
    // Records each package it is given instead of opening it.
    void open(const fs::path& package) override { opened.push_back(package); }
    std::vector<fs::path> opened;
};

TEST(RunInstaller, HandsThePackageToTheOpenerOnce) {
    RecordingOpener opener;
    updater::run_installer("/tmp/x/Sylvo-1.0.2.dmg", opener);
    EXPECT_EQ(opener.opened, std::vector<fs::path>{"/tmp/x/Sylvo-1.0.2.dmg"});
}

TEST(RunInstaller, ProgramOpenerStartsAndDoesNotWait) {
    TempDir tmp;
    ScopedEnv env;
    // The script receives the folder through this variable, which it inherits from the
    // environment.
    env.set("KSTV_OPENER_DIR", tmp.path().string());  // the opener inherits the environment
    fs::path script = tmp / "opener";
    // Waits (at most 10 s) for "go", which the test writes only after
    // run_installer has returned.
    testing::write_file(script,
                        "#!/bin/sh\n"
                        "i=0\n"
                        "while [ ! -e \"$KSTV_OPENER_DIR/go\" ] && [ $i -lt 1000 ]; do\n"
                        "  sleep 0.01; i=$((i+1))\n"
                        "done\n"
                        "printf '%s' \"$1\" > \"$KSTV_OPENER_DIR/opened.tmp\"\n"
                        "mv \"$KSTV_OPENER_DIR/opened.tmp\" \"$KSTV_OPENER_DIR/opened\"\n");
    fs::permissions(script, fs::perms::owner_all);
    updater::ProgramOpener opener(script);
    // run_installer returns while the script is still waiting, so "opened" does not exist until
    // the test writes "go".
    updater::run_installer(tmp / "My Package.dmg", opener);
    EXPECT_FALSE(fs::exists(tmp / "opened"));
    testing::write_file(tmp / "go", "");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(tmp / "opened") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(fs::exists(tmp / "opened"));
    // The path with a space reaches the script as a single argument.
    EXPECT_EQ(testing::read_file(tmp / "opened"), (tmp / "My Package.dmg").string());
}

TEST(RunInstaller, OpenerMustExistAndBeAbsolute) {
    // A program that does not exist throws runtime_error when opening, and a relative name throws
    // invalid_argument.
    EXPECT_THROW(updater::ProgramOpener("/nonexistent/open").open("/tmp/x.dmg"), std::runtime_error);
    EXPECT_THROW(updater::ProgramOpener("open").open("/tmp/x.dmg"), std::invalid_argument);
}

}  // namespace
}  // namespace kstvsync
