// What a scan of any side gives the sync engine: files and folders keyed by
// their matching key, and the places whose contents could not be read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kstvsync/state.h"

namespace kstvsync {

// A file found by a side.
struct ScanEntry {
    std::string path;       // relative, "/"-separated, NFC
    std::string disk_path;  // the relative path as stored on disk (empty in the cloud)
    std::int64_t size = 0;
    std::optional<std::string> sha;  // lower-case hex; none exactly while busy on disk
    bool busy = false;
    std::optional<std::int64_t> mtime_ns;  // disk and NAS sides
    std::optional<std::int64_t> rid;       // cloud side: the file's id
};

// A folder found by a side: FolderEntry{path, rid} of the state store.
using ScanDirEntry = FolderEntry;

struct ScanResult {
    std::unordered_map<std::string, ScanEntry> files;       // key(path) -> entry
    std::unordered_map<std::string, FolderEntry> folders;   // key(path) -> entry
    // Relative NFC paths whose contents are unknown (a folder that could not
    // be listed, a file whose status could not be read, a linked folder).
    // Nothing at or below them may be taken as deleted; "" is the whole tree.
    std::vector<std::string> unknown;
};

}  // namespace kstvsync
