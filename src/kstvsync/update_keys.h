// The public halves of the update feeds' signing keys, fixed when the program
// is built (CMake cache variables KSTV_FEED_KEY_MAC and KSTV_FEED_KEY_WIN).
#pragma once

#include <string_view>

namespace kstvsync {

// The build-time key of that name ("FEED_KEY_MAC", "FEED_KEY_WIN") as
// base64url text; empty when this build has no such key.
std::string_view build_feed_key(std::string_view name);

}  // namespace kstvsync
