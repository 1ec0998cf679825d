// A feed answer ("latest.json") through every check of the update feed: the
// entry as it came, unsigned or with whatever "sig" it carries, and signed by
// a key the target holds and the feed trusts, so that the checks after the
// signature are reached too. Input: the body, after an optional first line
// "Content-Type: ..." that the answer then declares.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "feed_signer.h"
#include "fuzz_check.h"
#include "kstvsync/api/http.h"
#include "kstvsync/kstvsync.h"
#include "kstvsync/updater.h"

namespace {

using namespace kstvsync;
using fuzz::require;
using nlohmann::json;

// The feed server's key pair and both systems' feeds, which trust its public
// half through the variable that replaces a build-time key.
struct TrustedFeeds {
    testing::FeedSigner signer;
    std::array<updater::FeedRow, 2> rows;

    TrustedFeeds() {
        const std::string name = "FUZZ_FEED_KEY";
        setenv(("KSTVSYNC_" + name).c_str(), signer.public_key().c_str(), 1);
        auto feeds = updater::make_feeds("https://updates.example.test");
        rows = {feeds.at("win"), feeds.at("mac")};
        for (auto& row : rows) row.key = name;
    }
};

const TrustedFeeds& trusted() {
    static const TrustedFeeds feeds;
    return feeds;
}

bool starts_with(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

// What the download relies on once an entry has passed: a package name
// directly in the feed folder, a checksum and a size it can compare.
void check_accepted(const json& m, const updater::FeedRow& F) {
    require(m.at("url").is_string() && m.at("sha256").is_string(),
            "an accepted entry's url and checksum are text");
    const std::string url = m.at("url").get<std::string>();
    require(starts_with(url, F.url), "an accepted package lies in the feed folder");
    const std::string name = url.substr(url.rfind('/') + 1);
    require(url.size() == F.url.size() + name.size() && name.size() > F.ext.size() &&
                name.ends_with(F.ext) && name != "." && name != "..",
            "an accepted package is one file name with the feed's extension");
    require(m.at("sha256").get<std::string>().size() == 64, "an accepted checksum is 64 digits");
    updater::entry_size(m);
    (void)(updater::vkey(m.at("version").get<std::string>()) <=> updater::vkey(APP_VERSION));
}

// verify refuses only with UpdateError or, for an entry of the wrong shape,
// std::invalid_argument; anything else escapes and counts as a crash.
void verify(json& m, const updater::FeedRow& F, bool signed_here) {
    try {
        updater::verify(m, F);
    } catch (const UpdateError& e) {
        require(!signed_here || e.what() != updater::MSG_SIGNATURE,
                "an entry signed with the trusted key passes the signature check");
        return;
    } catch (const std::invalid_argument&) {
        return;
    }
    check_accepted(m, F);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input = fuzz::bytes(data, size);
    HttpResponse answer;
    answer.status = 200;
    // A first line "Content-Type: ..." is the answer's header; the rest is the body.
    if (input.starts_with("Content-Type:")) {
        const std::size_t end = std::min(input.find('\n'), input.size());
        answer.headers.emplace_back("Content-Type", std::string(input.substr(13, end - 13)));
        input.remove_prefix(std::min(end + 1, input.size()));
    }
    answer.body = std::string(input);
    json m;
    try {
        m = updater::read_entry(answer);
    } catch (const json::exception&) {
        return 0;  // the update check reports it as it is
    } catch (const UpdateError&) {
        return 0;
    }
    const TrustedFeeds& feeds = trusted();
    // The entry as it came first; then signed in place (verify only adds an
    // absent "notes", as signing does), so nothing here copies it.
    for (const updater::FeedRow& row : feeds.rows) verify(m, row, false);
    for (const updater::FeedRow& row : feeds.rows) {
        try {
            feeds.signer.sign_entry(m, row);
        } catch (const std::exception&) {
            continue;  // no message to sign: verify refused it above
        }
        verify(m, row, true);
    }
    return 0;
}
