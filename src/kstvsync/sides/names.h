// Which names a scan skips, which it refuses, the key that matches one path
// across this computer, a NAS share and the cloud service, all of which treat
// names case-insensitively, and the name of a conflict copy. All text is
// UTF-8; lengths count code points.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "kstvsync/clock.h"

namespace kstvsync {

// Compared with a name after full lower-casing.
inline constexpr std::array<std::string_view, 5> IGNORE_NAMES{
    "desktop.ini", "icon\r", ".localized", "thumbs.db", ".ds_store"};

// ICU regular expressions. "." and "$" treat only a line feed as a line end,
// so "." matches a carriage return and "$" also matches before one final
// line feed. The first and third are case-insensitive (Unicode letters too).
inline constexpr std::string_view IGNORE_RE =
    R"(^(~\$.*|\.~lock\..*#|.*\.(tmp|partial|crdownload|part)|\.kstvsync.*|\.kstvdl-.*)$)";
// Searched anywhere in a name; neither "/" nor "\" is among them.
inline constexpr std::string_view WIN_BAD = R"([<>:"|?*\x00-\x1f])";
inline constexpr std::string_view WIN_RESERVED =
    R"(^(con|prn|aux|nul|com[1-9]|lpt[1-9])(\..*)?$)";

// A file without a cached checksum that changed less than this many seconds
// before a scan began is still being written and waits for a later round.
inline constexpr int BUSY_SECONDS = 3;

// Unicode Normalization Form C. Bytes that are not UTF-8 pass through unchanged.
std::string nfc(std::string_view s);

// The matching key of a relative path or a single name: NFC, then full case
// folding (no Turkic mappings), deliberately not normalised again, because
// keys are stored and must stay as they were computed.
std::string key(std::string_view path);

// A name as the cloud service stores it after its own clean-up.
std::string server_name(std::string_view name);

// True for names that are never synced and never reported.
bool ignored(std::string_view name);

// Why a name cannot be written on this computer or on a NAS share (the
// Windows rules hold on every platform), or nullopt when it can.
std::optional<std::string> bad_for_disk(std::string_view name);

// Why the cloud service would not keep a name as it is, or nullopt.
std::optional<std::string> bad_for_server(std::string_view name);

// The conflict copy of `rel` in the same folder: its stem, " (conflict
// <computer> <local %Y-%m-%d %H%M>)" and its extension. With `copy` above 1
// the name is the copy-th free variant: " <copy>" goes before the extension.
// The computer name is made safe to stand in a synced file name, white space
// at the stem's end gives way to the tag's blank, and a name over 255 bytes
// is cut at a character before the extension: a name that passes
// bad_for_server and bad_for_disk gives one that passes them too.
std::string conflict_name(const std::string& rel, const Clock& clock,
                          const std::string& computer, int copy = 1);
// The same with the real clock and this computer's name.
std::string conflict_name(const std::string& rel);

// `computer` with every character that a disk or the cloud service would
// refuse or change in a name replaced, so it can stand inside a conflict name.
std::string safe_computer_name(const std::string& computer);

}  // namespace kstvsync
