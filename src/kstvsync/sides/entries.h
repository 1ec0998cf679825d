// Scan results as every side reports them (stand-in until the sides land).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kstvsync/state.h"

namespace kstvsync {

struct ScanEntry {
    std::string path;
    std::string disk_path;
    std::int64_t size = 0;
    std::optional<std::string> sha;
    bool busy = false;
    std::optional<std::int64_t> mtime_ns;
    std::optional<std::int64_t> rid;
};

struct ScanResult {
    std::unordered_map<std::string, ScanEntry> files;
    std::unordered_map<std::string, FolderEntry> folders;
    std::vector<std::string> unknown;
};

}  // namespace kstvsync
