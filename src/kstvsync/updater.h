// Self-update: each operating system's signed feed ("latest.json"), the
// checks of its entry, the verified download of the package and its hand-over
// to the system's opener. Every call blocks its caller's thread and keeps
// nothing between calls, so the service's loop and a window job may both call.
#pragma once

#include <array>
#include <compare>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kstvsync/errors.h"

namespace kstvsync {

struct HttpResponse;

// Every refusal of the self-update; its message is shown to the user as is.
class UpdateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace updater {

// The refusals' texts.
inline constexpr std::string_view MSG_MISSING = "latest.json is missing ";
inline constexpr std::string_view MSG_PRODUCT = "latest.json is for another program";
inline constexpr std::string_view MSG_NO_KEY =
    "This copy was built without the update key (run tools/vornquist), so it can't update itself.";
inline constexpr std::string_view MSG_SIGNATURE = "The update's signature is not valid. Not using it.";
inline constexpr std::string_view MSG_FOLDER =
    "The update points outside its download folder. Not using it.";
inline constexpr std::string_view MSG_CHECKSUM = "Bad checksum in latest.json";
inline constexpr std::string_view MSG_MISMATCH =
    "The downloaded update didn't match its signed checksum. Not installing it.";

// One operating system's feed.
struct FeedRow {
    std::string product;  // the program an entry of this feed must name
    std::string tag;      // first line of every signed message of this feed
    std::string url;      // the feed folder, ending in "/"
    std::string ext;      // the package's extension, letter case counting
    std::string key;      // the build-time key's name; "KSTVSYNC_" + key replaces it
};

// The rows "win" and "mac" under an update server's base address.
std::map<std::string, FeedRow> make_feeds(const std::string& base);

// The rows under feed_url(), built once per process.
const std::map<std::string, FeedRow>& FEEDS();

// The running system's row: "mac" on macOS, "win" on Windows, none elsewhere
// (Linux has no feed, so it never checks for updates).
std::optional<FeedRow> feed();

// The public key bytes of a row's key: the variable "KSTVSYNC_" + name when it
// is set and not empty (read at every call), else the build-time key. Throws
// UpdateError MSG_NO_KEY when both are empty, MSG_SIGNATURE when the text is
// not base64url. The length is left to the signature check.
std::string pubkey(const std::string& name);

// A version's ordering key: its first four runs of ASCII digits, leading
// zeros dropped, missing runs as zero. Runs of any length compare by value.
struct VersionKey {
    std::array<std::string, 4> parts;
    std::strong_ordering operator<=>(const VersionKey& other) const;
    bool operator==(const VersionKey& other) const = default;
};
VersionKey vkey(std::string_view v);

// The signed message of entry m for feed F: tag, product, version, url,
// sha256, size as a decimal integer, min_edition and the hex SHA-256 of notes,
// joined by "\n". A non-text field other than version enters as its JSON
// text. Throws UpdateError MSG_SIGNATURE for a size text that is not a whole
// number; std::invalid_argument for a version that is not text or a size that
// is a list or an object.
std::string feed_msg(const FeedRow& F, const nlohmann::json& m);

// The entry's size read as a whole number (see feed_msg for the failures).
std::int64_t entry_size(const nlohmann::json& m);

// Checks entry m against F (or the running system's row), fills in an absent
// "notes" with "" and returns m. Throws UpdateError with the first failed
// check's text; std::invalid_argument for an entry that is not an object or a
// sig, version or size of the wrong kind.
nlohmann::json& verify(nlohmann::json& m);
nlohmann::json& verify(nlohmann::json& m, const FeedRow& F);

// The entry a "latest.json" answer carries: its body read as JSON in the
// character set the answer declares. The JSON reader's failure passes through.
nlohmann::json read_entry(const HttpResponse& answer);

// Fetches and verifies F's "latest.json"; returns the entry when it is newer
// than APP_VERSION, none when nothing is published (404) or it is not newer.
// Without a row: the running system's feed, and none at once where there is
// no feed. Network, HTTP status and JSON failures reach the caller as they are.
// ca_bundle: the certificates to trust in place of the system's (tests).
std::optional<nlohmann::json> check();
std::optional<nlohmann::json> check(const FeedRow& F,
                                    const std::optional<std::filesystem::path>& ca_bundle = {});

// Downloads the package of a (re-verified) entry into a new private folder
// (mkdtemp, 0700) under `parent`, as "<name>.part" until its size and SHA-256
// match the entry, then under the package's name; returns that path. progress
// gets each written piece's length. A mismatch (a body longer than the size
// is cut off at once) throws UpdateError MSG_MISMATCH; HTTP and file-system
// failures reach the caller. No failure leaves a file behind.
std::filesystem::path download_and_verify(const nlohmann::json& m, const Progress& progress = {});
std::filesystem::path download_and_verify(
    const nlohmann::json& m, const FeedRow& F, const Progress& progress,
    const std::filesystem::path& parent,
    const std::optional<std::filesystem::path>& ca_bundle = {});

// The system's opener for a downloaded package.
class Opener {
public:
    virtual ~Opener() = default;
    // Starts opening the package and returns at once.
    virtual void open(const std::filesystem::path& package) = 0;
};

// Starts a program, given by its absolute path, with the package as its only
// argument, detached and never waited for. Throws std::runtime_error when it
// cannot be started.
class ProgramOpener : public Opener {
public:
    explicit ProgramOpener(std::filesystem::path program) : program_(std::move(program)) {}
    void open(const std::filesystem::path& package) override;

private:
    std::filesystem::path program_;
};

// "/usr/bin/open" on macOS; "/usr/bin/xdg-open" on Linux, which has no feed
// and so never gets here.
Opener& system_opener();

// Hands a verified package to the opener; does not wait for it.
void run_installer(const std::filesystem::path& path, Opener& opener = system_opener());

}  // namespace updater
}  // namespace kstvsync
