// The rules a link's folders must keep: not the home folder or a whole drive,
// not around the program's own data folder, no overlap with another link, and
// the NAS folder apart from the folder on this computer. Folders are compared
// resolved, by whole path components.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <QString>

#include <nlohmann/json.hpp>

#include "kstvsync/paths.h"

namespace kstvsync::ui {

// File names between Qt and the standard library (UTF-8 on this system).
std::filesystem::path to_path(const QString& text);
QString to_qstring(const std::filesystem::path& p);

// Absolute (against the current folder) and normalised, symbolic links not
// followed, without a trailing separator. Empty stays empty.
std::filesystem::path absolute_normal(const std::filesystem::path& p);
// absolute_normal with symbolic links followed as far as the path exists.
std::filesystem::path resolved(const std::filesystem::path& p);
// An existing folder; one that cannot be examined counts as missing.
bool is_folder(const std::filesystem::path& p);
// A folder that is its own parent.
bool is_root(const std::filesystem::path& p);

// The text of a string field of a link record; "" when missing or not text.
std::string text_field(const nlohmann::ordered_json& record, const char* name);

// The first rule a folder choice breaks, as the message to show, or none.
// `local` is absolute_normal of what the user typed; `nas` is trimmed and
// checked only for the targets "nas" and "both". `links` are the stored link
// records; the one whose id is `skip_id` (the link being edited) is not
// compared. May throw when the data folder cannot be made.
std::optional<QString> folder_problem(const std::filesystem::path& local,
                                      const std::string& target, const std::string& nas,
                                      const nlohmann::ordered_json& links,
                                      const std::optional<nlohmann::ordered_json>& skip_id);

}  // namespace kstvsync::ui
