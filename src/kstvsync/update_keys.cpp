#include "kstvsync/update_keys.h"

#include "kstvsync/feed_keys.h"

namespace kstvsync {

// Returns the build-time feed key for a known name; any other name yields an empty view.
std::string_view build_feed_key(std::string_view name) {
    if (name == "FEED_KEY_MAC") return feed_keys::FEED_KEY_MAC;
    if (name == "FEED_KEY_WIN") return feed_keys::FEED_KEY_WIN;
    return {};
}

}  // namespace kstvsync
