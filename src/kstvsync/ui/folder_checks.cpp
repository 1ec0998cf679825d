/*
 * Converts file names between Qt strings and std::filesystem paths, turns paths into absolute
 * lexical or link-resolved forms, and checks a proposed link's folders against the stored links.
 * folder_problem runs its checks in a fixed order and returns at the first failure, so the user
 * sees one message at a time. Every comparison it makes uses resolved paths, so a symbolic link
 * and the folder it points to count as the same place.
 */
#include "kstvsync/ui/folder_checks.h"

#include <system_error>

#include <QDir>
#include <QFile>

#include "kstvsync/paths.h"

namespace kstvsync::ui {

namespace fs = std::filesystem;

fs::path to_path(const QString& text) { return fs::path(QFile::encodeName(text).toStdString()); }

QString to_qstring(const fs::path& p) {
    return QFile::decodeName(QByteArray::fromStdString(p.string()));
}

namespace {

fs::path without_trailing_separator(fs::path p) {
    // "/a/b/" has an empty filename, so its parent "/a/b" is taken; a root such as "/" is kept as
    // it is.
    if (!p.empty() && !p.has_filename() && p != p.root_path()) p = p.parent_path();
    return p;
}

}  // namespace

fs::path absolute_normal(const fs::path& p) {
    if (p.empty()) return p;
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    // If the current folder can't be read, the path is kept as given and is still normalised
    // below.
    if (ec) abs = p;
    return without_trailing_separator(abs.lexically_normal());
}

fs::path resolved(const fs::path& p) {
    fs::path abs = absolute_normal(p);
    if (abs.empty()) return abs;
    std::error_code ec;
    fs::path real = fs::weakly_canonical(abs, ec);
    // If resolution fails, the absolute lexical form is used, so the checks go on without
    // following links.
    if (ec) return abs;
    return without_trailing_separator(real.lexically_normal());
}

bool is_folder(const fs::path& p) {
    std::error_code ec;
    // The error_code overload means an unreadable path gives false here instead of throwing.
    return !p.empty() && fs::is_directory(p, ec) && !ec;
}

bool is_root(const fs::path& p) { return p == p.root_path(); }

std::string text_field(const nlohmann::ordered_json& record, const char* name) {
    auto it = record.find(name);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<QString> folder_problem(const fs::path& local, const std::string& target,
                                      const std::string& nas, const nlohmann::ordered_json& links,
                                      const std::optional<nlohmann::ordered_json>& skip_id) {
    if (!is_folder(local)) return QStringLiteral("Choose a folder on this computer.");

    const fs::path lp = resolved(local);
    // Both sides are resolved, so a symbolic link to the home folder is refused as well.
    if (lp == resolved(to_path(QDir::homePath())) || is_root(lp))
        return QStringLiteral("Pick a folder, not your whole home folder or drive.");

    if (holds(lp, resolved(data_dir())))
        return QStringLiteral("That folder contains this app's own settings folder; pick another.");

    for (const auto& other : links) {
        if (!other.is_object()) continue;
        // Ids are compared as JSON values: a stored id 5 is not skipped by a skip_id of "5".
        if (skip_id && other.contains("id") && other.at("id") == *skip_id) continue;
        const std::string stored = text_field(other, "local");
        // An empty `local` names no folder, so it cannot overlap.
        if (stored.empty()) continue;
        const fs::path op = resolved(fs::path(stored));
        if (holds(op, lp) || holds(lp, op))
            return "That folder overlaps one already syncing (" + QString::fromStdString(stored) +
                   ").";
    }

    if (target == "nas" || target == "both") {
        const fs::path typed = fs::path(nas);
        // The typed path is tested as it stands; an empty `nas` is refused before any path is
        // built.
        if (nas.empty() || !is_folder(typed))
            return QStringLiteral(
                "The NAS folder can't be reached. Check the path and that the share is connected.");
        const fs::path npath = resolved(typed);
        // Overlap is tested both ways, e.g. a NAS folder "/mnt/s/docs" with a local folder
        // "/mnt/s".
        if (holds(npath, lp) || holds(lp, npath))
            return QStringLiteral(
                "The NAS folder can't be inside the computer folder (or the other way round).");
    }
    return std::nullopt;
}

}  // namespace kstvsync::ui
