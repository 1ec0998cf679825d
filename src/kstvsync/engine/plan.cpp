#include "kstvsync/engine/plan.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <optional>
#include <unordered_set>

#include "kstvsync/paths.h"
#include "kstvsync/sides/names.h"

namespace kstvsync {

MassDelete::MassDelete(std::vector<std::string> here_, std::vector<std::string> there_)
    : here(std::move(here_)), there(std::move(there_)),
      message_(std::to_string(here.size()) + " file(s) would be deleted on this computer and " +
               std::to_string(there.size()) + " on the other side") {}

std::string_view to_word(Action a) {
    switch (a) {
    case Action::PushNew: return "push_new";
    case Action::PushReplace: return "push_replace";
    case Action::Pull: return "pull";
    case Action::Record: return "record";
    case Action::Forget: return "forget";
    case Action::Conflict: return "conflict";
    case Action::DeleteHere: return "delete_here";
    case Action::DeleteThere: return "delete_there";
    }
    return "";
}

bool at_or_below(const std::string& key, const std::string& root) {
    if (root.empty()) return true;
    return key.size() >= root.size() && key.compare(0, root.size(), root) == 0 &&
           (key.size() == root.size() || key[root.size()] == '/');
}

bool at_or_below_any(const std::string& key, const std::unordered_set<std::string>& roots) {
    if (roots.empty()) return false;
    if (roots.count("")) return true;
    for (std::size_t slash = key.find('/'); slash != std::string::npos;
         slash = key.find('/', slash + 1))
        if (roots.count(key.substr(0, slash))) return true;
    return roots.count(key) > 0;
}

namespace {

template <class Map>
const typename Map::mapped_type* find(const Map& m, const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? nullptr : &it->second;
}

}  // namespace

Plan plan_files(const FileMap& L, const FileMap& R, const BaseMap& B, bool sync,
                const std::unordered_set<std::string>& held, int& busy) {
    // Every key once, in UTF-8 byte order (which is code-point order); the
    // keys are pointed at, not copied, as a scan holds tens of thousands.
    // Most keys are in all three maps: each is taken from the first that
    // has it, so only as many keys are sorted as there are files.
    std::vector<const std::string*> keys;
    keys.reserve(L.size() + R.size() + B.size());
    for (const auto& [k, _] : L) keys.push_back(&k);
    for (const auto& [k, _] : R)
        if (!L.count(k)) keys.push_back(&k);
    for (const auto& [k, _] : B)
        if (!L.count(k) && !R.count(k)) keys.push_back(&k);
    std::sort(keys.begin(), keys.end(), [](const auto* a, const auto* b) { return *a < *b; });

    Plan plan;
    auto add = [&](Action a, const std::string& k) { plan.push_back({a, k}); };
    for (const std::string* key_at : keys) {
        const std::string& k = *key_at;
        const ScanEntry* l = find(L, k);
        const ScanEntry* r = find(R, k);
        const BaseEntry* b = find(B, k);

        bool unseen = at_or_below_any(k, held);
        if (unseen || (l && l->busy) || (r && r->busy)) {
            ++busy;
            continue;
        }
        if (!b) {
            if (l && r) add(l->sha == r->sha ? Action::Record : Action::Conflict, k);
            else if (l) add(Action::PushNew, k);
            else if (sync) add(Action::Pull, k);
            continue;
        }
        std::optional<std::string> base_sha = b->sha;
        bool changed_here = l && l->sha != base_sha;
        bool changed_there = r && r->sha != base_sha;
        if (l && r) {
            if (!changed_here && !changed_there) {
                if (r->rid != b->rid || r->path != b->path) add(Action::Record, k);
            } else if (changed_here && !changed_there) {
                add(Action::PushReplace, k);
            } else if (!changed_here) {
                if (sync) add(Action::Pull, k);
            } else {
                add(l->sha == r->sha ? Action::Record : Action::Conflict, k);
            }
        } else if (l) {
            add(changed_here || !sync ? Action::PushNew : Action::DeleteHere, k);
        } else if (r) {
            if (!sync) add(Action::Forget, k);
            else add(changed_there ? Action::Pull : Action::DeleteThere, k);
        } else {
            add(Action::Forget, k);
        }
    }
    return plan;
}

namespace {

// Whether every path of `asked` has its key among those of `allowed`.
bool listed(const std::vector<std::string>& asked, const std::vector<std::string>& allowed) {
    std::unordered_set<std::string> keys;
    for (const auto& p : allowed) keys.insert(key(p));
    return std::all_of(asked.begin(), asked.end(),
                       [&](const std::string& p) { return keys.count(key(p)) > 0; });
}

}  // namespace

void guard_deletes(const Plan& plan, const BaseMap& B, bool approve_deletes,
                   const MassDelete* approved) {
    std::vector<std::string> here, there;
    for (const auto& step : plan) {
        if (step.action == Action::DeleteHere) here.push_back(step.key);
        if (step.action == Action::DeleteThere) there.push_back(step.key);
    }
    std::size_t n = here.size() + there.size();
    if (n == 0 || n < static_cast<std::size_t>(MASS_DELETE_MIN)) return;
    double limit = MASS_DELETE_SHARE * static_cast<double>(std::max<std::size_t>(1, B.size()));
    if (static_cast<double>(n) <= limit) return;
    for (auto& k : here) k = B.at(k).path;
    for (auto& k : there) k = B.at(k).path;
    if (approve_deletes &&
        (!approved || (listed(here, approved->here) && listed(there, approved->there))))
        return;
    throw MassDelete(std::move(here), std::move(there));
}

namespace {

// Each code point of UTF-8 text as its byte span, a malformed byte standing alone.
struct CodePoint {
    char32_t cp;
    std::string_view bytes;
};

std::vector<CodePoint> code_points(std::string_view s) {
    std::vector<CodePoint> out;
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = n > 0 && i + n <= s.size();
        char32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
        for (std::size_t j = 1; ok && j < n; ++j) {
            auto cc = static_cast<unsigned char>(s[i + j]);
            if ((cc >> 6) != 2) ok = false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (!ok) {
            out.push_back({0xFFFD, s.substr(i, 1)});
            ++i;
            continue;
        }
        out.push_back({cp, s.substr(i, n)});
        i += n;
    }
    return out;
}

// White space other than the plain blank, as the cloud service's name
// clean-up sees it.
bool other_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

bool refused_in_name(char32_t c) {
    return c < 0x20 || c == 0x7F || c == 0xFFFD || other_white_space(c) ||
           std::u32string_view(U"<>:\"|?*/\\").find(c) != std::u32string_view::npos;
}

bool white_space(char32_t c) { return c == U' ' || other_white_space(c); }

// s without the white space it ends with.
std::string trim_end_space(const std::string& s) {
    auto cps = code_points(s);
    std::size_t keep = s.size();
    while (!cps.empty() && white_space(cps.back().cp)) {
        keep -= cps.back().bytes.size();
        cps.pop_back();
    }
    return s.substr(0, keep);
}

std::string local_minute(const Clock& clock) {
    auto t = static_cast<std::time_t>(std::floor(clock.wall()));
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H%M", &tm);
    return std::string(buf, n);
}

}  // namespace

std::string safe_computer_name(const std::string& computer) {
    auto cps = code_points(computer);
    std::string out;
    for (std::size_t i = 0; i < cps.size(); ++i) {
        char32_t c = cps[i].cp;
        bool edge = i == 0 || i + 1 == cps.size();
        bool bad = refused_in_name(c) || (edge && (c == U' ' || c == U'.')) ||
                   (c == U' ' && i > 0 && cps[i - 1].cp == U' ');
        if (bad) out += '_';
        else out += cps[i].bytes;
    }
    return out.empty() ? "_" : out;
}

std::string conflict_name(const std::string& rel, const Clock& clock,
                          const std::string& computer, int copy) {
    auto slash = rel.rfind('/');
    std::string folder = slash == std::string::npos ? "" : rel.substr(0, slash);
    std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    auto dot = name.rfind('.');
    std::string stem = name, ext;
    if (dot != std::string::npos && dot > 0) {
        stem = name.substr(0, dot);
        ext = name.substr(dot + 1);
    }
    constexpr std::size_t NAME_MAX_BYTES = 255;
    // Only a computer name of many wide characters is this long; it must
    // leave room for the file's own name.
    constexpr std::size_t COMPUTER_MAX_BYTES = 64;
    std::string who = safe_computer_name(computer);
    if (who.size() > COMPUTER_MAX_BYTES) {
        who = trim_end_space(utf8_cut(who, COMPUTER_MAX_BYTES));
        if (who.empty()) who = "_";
    }
    std::string tag = " (conflict " + who + " " + local_minute(clock) + ")";
    if (copy > 1) tag.append(" ").append(std::to_string(copy));
    // An extension too long to leave room for the stem is cut with it.
    if (!ext.empty() && tag.size() + ext.size() + 2 > NAME_MAX_BYTES) {
        stem = name;
        ext.clear();
    }
    const std::string tail = tag + (ext.empty() ? "" : "." + ext);
    // A name fits in 255 bytes, cut at a character before the extension. The
    // blank the tag starts with must not follow one the stem ends with: the
    // cloud service collapses such a pair, so the scans refuse the name and
    // the copy would never reach the other side.
    stem = trim_end_space(utf8_cut(stem, NAME_MAX_BYTES - tail.size()));
    std::string out = stem + tail;
    return folder.empty() ? out : folder + "/" + out;
}

std::string conflict_name(const std::string& rel) {
    return conflict_name(rel, system_clock(), computer_name());
}

}  // namespace kstvsync
