// A signed-in client of the test cloud server whose retries wait on a fake
// clock, with a temp folder for the files it sends and receives.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "cloud_server.h"
#include "fake_clock.h"
#include "kstvsync/api/files_api.h"
#include "temp_env.h"

namespace kstvsync::testing {

// Bytes that differ from piece to piece, so a misplaced piece shows.
inline std::string bytes_of(std::size_t n, unsigned seed = 7) {
    std::string s(n, '\0');
    unsigned x = seed;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

class ApiTest : public ::testing::Test {
protected:
    CloudServer server;
    FakeClock clock;
    TempDir tmp;
    std::string token = server.add_token();
    FilesAPI api{server.base_url(), token, 60, clock};
    std::filesystem::path dest = tmp / "dest.bin";
    std::filesystem::path src = tmp / "src.bin";

    std::string cloud_content(std::int64_t id) {
        return server.with_account([&](Account& a) { return a.files.at(id).current().content; });
    }
    std::optional<std::int64_t> file_named(const std::string& name) {
        return server.with_account([&](Account& a) -> std::optional<std::int64_t> {
            for (const auto& [id, f] : a.files)
                if (f.name == name && !f.trashed) return id;
            return std::nullopt;
        });
    }
};

}  // namespace kstvsync::testing
