#include "kstvsync/sides/names.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/stringpiece.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "kstvsync/paths.h"

namespace kstvsync {

namespace {

constexpr std::string_view kWindowsCharacter =
    "has a character Windows does not allow (< > : \" | ? *)";
constexpr std::string_view kEndsWithSpaceOrDot = "ends with a space or dot";
constexpr std::string_view kReservedWindowsName = "is a reserved Windows name";
constexpr std::string_view kNotOneComponent = "is empty or has a path separator (/ or \\)";
constexpr std::string_view kTooLong = "is too long for this computer";
constexpr std::string_view kServerChanges =
    "has extra spaces, a trailing dot or control characters the Files server removes";

constexpr std::size_t kServerNameMax = 255;

// White space as the cloud service trims and collapses it: bidirectional
// class WS, B or S, or general category Zs. Deliberately not u_isWhitespace,
// whose set differs (it leaves out U+00A0 and U+202F, for one).
constexpr std::array<char32_t, 29> kWhiteSpace{
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x001C, 0x001D, 0x001E, 0x001F, 0x0020,
    0x0085, 0x00A0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
    0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

bool is_space(char32_t c) {
    return std::find(kWhiteSpace.begin(), kWhiteSpace.end(), c) != kWhiteSpace.end();
}

// Characters the cloud service turns into a space: controls, DEL and both slashes.
bool is_replaced(char32_t c) { return c <= 0x1F || c == 0x7F || c == U'/' || c == U'\\'; }

// What the cloud service strips from both ends after the clean-up.
bool is_stripped(char32_t c) {
    return c == U' ' || c == U'.' || c == U'\t' || c == U'\n' || c == U'\r' || c == 0 ||
           c == U'\v';
}

icu::StringPiece piece(std::string_view s) {
    return {s.data(), static_cast<std::int32_t>(s.size())};
}

void check(UErrorCode status, const char* what) {
    if (U_FAILURE(status))
        throw std::runtime_error(std::string(what) + ": " + u_errorName(status));
}

// Bytes that are not UTF-8 become U+FFFD, so such a name never survives
// unchanged through server_name.
std::u32string decode(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    const auto length = static_cast<std::int32_t>(s.size());
    std::int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT_OR_FFFD(s.data(), i, length, c);
        out.push_back(static_cast<char32_t>(c));
    }
    return out;
}

std::string encode(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s) {
        char buf[U8_MAX_LENGTH];
        std::int32_t n = 0;
        U8_APPEND_UNSAFE(buf, n, static_cast<UChar32>(c));
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

template <typename Pred>
void trim(std::u32string& s, Pred pred) {
    std::size_t end = s.size();
    while (end > 0 && pred(s[end - 1])) --end;
    std::size_t begin = 0;
    while (begin < end && pred(s[begin])) ++begin;
    s = s.substr(begin, end - begin);
}

// Replaces every run of characters for which pred holds by one space.
template <typename Pred>
std::u32string collapse(const std::u32string& s, Pred pred) {
    std::u32string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        if (pred(s[i])) {
            out.push_back(U' ');
            while (i < s.size() && pred(s[i])) ++i;
        } else {
            out.push_back(s[i++]);
        }
    }
    return out;
}

enum class Rule : std::size_t { ignore, win_bad, win_reserved };

std::unique_ptr<icu::RegexPattern> compile(std::string_view source, std::uint32_t flags) {
    UParseError where{};
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexPattern> pattern(icu::RegexPattern::compile(
        icu::UnicodeString::fromUTF8(piece(source)), flags, where, status));
    check(status, "name pattern");
    return pattern;
}

// Compiled once and read-only afterwards, so every thread may share them.
const icu::RegexPattern& pattern(Rule rule) {
    static const std::array<std::unique_ptr<icu::RegexPattern>, 3> compiled{
        compile(IGNORE_RE, UREGEX_CASE_INSENSITIVE | UREGEX_UNIX_LINES),
        compile(WIN_BAD, 0),
        compile(WIN_RESERVED, UREGEX_CASE_INSENSITIVE | UREGEX_UNIX_LINES)};
    return *compiled[static_cast<std::size_t>(rule)];
}

// The anchored patterns are tried at the start of the name; WIN_BAD is
// searched anywhere. A matcher holds state, so each thread keeps its own.
bool hits(Rule rule, std::string_view name) {
    thread_local std::array<std::unique_ptr<icu::RegexMatcher>, 3> matchers;
    static const icu::UnicodeString nothing;
    auto& matcher = matchers[static_cast<std::size_t>(rule)];
    UErrorCode status = U_ZERO_ERROR;
    if (!matcher) {
        matcher.reset(pattern(rule).matcher(status));
        check(status, "name matcher");
    }
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(piece(name));
    matcher->reset(text);
    const bool found = rule == Rule::win_bad ? matcher->find(status) : matcher->lookingAt(status);
    matcher->reset(nothing);  // keep no reference to text once it is gone
    check(status, "name match");
    return found;
}

// Plain ASCII needs no Unicode machinery: it is already composed, and it
// folds and lower-cases by its 26 letters alone. Scans meet it for nearly
// every name, so it goes the short way.
bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Whether IGNORE_RE can match a lower-cased ASCII name at all: it begins with
// "~" or ".", or ends, before an optional final line feed, in one of the
// pattern's extensions. Names that fail this never reach the pattern.
bool may_be_ignored(std::string_view lower) {
    if (!lower.empty() && (lower.front() == '~' || lower.front() == '.')) return true;
    if (lower.ends_with('\n')) lower.remove_suffix(1);
    for (std::string_view ext : {".tmp", ".partial", ".crdownload", ".part"})
        if (lower.ends_with(ext)) return true;
    return false;
}

// An ASCII name that server_name leaves as it is: printable, without slashes,
// no run of spaces, neither a space nor a dot at either end, not too long.
bool server_keeps_ascii(std::string_view name) {
    if (name.empty() || name.size() > kServerNameMax) return false;
    for (char end : {name.front(), name.back()})
        if (end == ' ' || end == '.') return false;
    char prev = 0;
    for (char c : name) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u > 0x7E || c == '/' || c == '\\' || (c == ' ' && prev == ' ')) return false;
        prev = c;
    }
    return true;
}

}  // namespace

std::string nfc(std::string_view s) {
    if (is_ascii(s)) return std::string(s);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    check(status, "NFC");
    std::string out;
    icu::StringByteSink<std::string> sink(&out, static_cast<std::int32_t>(s.size()));
    normalizer->normalizeUTF8(0, piece(s), sink, nullptr, status);
    check(status, "NFC");
    return out;
}

std::string key(std::string_view path) {
    if (is_ascii(path)) return ascii_lower(path);
    const std::string composed = nfc(path);
    std::string out;
    icu::StringByteSink<std::string> sink(&out, static_cast<std::int32_t>(composed.size()));
    UErrorCode status = U_ZERO_ERROR;
    icu::CaseMap::utf8Fold(U_FOLD_CASE_DEFAULT, piece(composed), sink, nullptr, status);
    check(status, "case folding");
    return out;
}

std::string server_name(std::string_view name) {
    std::u32string s = decode(name);
    trim(s, is_space);
    s = collapse(s, is_replaced);
    s = collapse(s, is_space);
    trim(s, is_stripped);
    // Nothing is stripped after the cut, so a cut name may end in a space.
    if (s.size() > kServerNameMax) s.resize(kServerNameMax);
    return encode(s);
}

bool ignored(std::string_view name) {
    if (is_ascii(name)) {
        const std::string lower = ascii_lower(name);
        if (std::find(IGNORE_NAMES.begin(), IGNORE_NAMES.end(), lower) != IGNORE_NAMES.end())
            return true;
        return may_be_ignored(lower) && hits(Rule::ignore, name);
    }
    std::string lower;
    icu::StringByteSink<std::string> sink(&lower, static_cast<std::int32_t>(name.size()));
    UErrorCode status = U_ZERO_ERROR;
    icu::CaseMap::utf8ToLower("", 0, piece(name), sink, nullptr, status);
    check(status, "lower-casing");
    if (std::find(IGNORE_NAMES.begin(), IGNORE_NAMES.end(), lower) != IGNORE_NAMES.end())
        return true;
    return hits(Rule::ignore, name);
}

std::optional<std::string> bad_for_disk(std::string_view name) {
    if (hits(Rule::win_bad, name)) return std::string(kWindowsCharacter);
    if (!name.empty() && (name.back() == ' ' || name.back() == '.'))
        return std::string(kEndsWithSpaceOrDot);
    if (hits(Rule::win_reserved, name)) return std::string(kReservedWindowsName);
    // Cloud names reach local paths only through this test: a name that is
    // not exactly one path component could land outside the link folder.
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
        return std::string(kNotOneComponent);
    // The longest name a file system here takes, in bytes.
    if (name.size() > 255) return std::string(kTooLong);
    return std::nullopt;
}

std::optional<std::string> bad_for_server(std::string_view name) {
    if (is_ascii(name) && server_keeps_ascii(name)) return std::nullopt;
    if (server_name(name) != name) return std::string(kServerChanges);
    return std::nullopt;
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
    std::string tag =
        " (conflict " + who + " " + local_time_text(clock.wall(), "%Y-%m-%d %H%M") + ")";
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
