/*
 * Reads the update feed address from the environment once per process and builds the User-Agent
 * text from the app's name and version.
 */
#include "kstvsync/kstvsync.h"

#include <cstdlib>

namespace kstvsync {

const std::string& feed_url() {
    static const std::string url = [] {
        const char* v = std::getenv(std::string(FEED_URL_ENV).c_str());
        return v ? std::string(v) : std::string(DEFAULT_FEED_URL);
    }();
    return url;
}

std::string user_agent() {
    return std::string(APP_NAME) + " " + std::string(APP_VERSION);
}

}  // namespace kstvsync
