// A name (or a relative path) through the name rules, with the properties
// they promise rather than mere survival. Input: the name's bytes.
#include <unicode/casemap.h>
#include <unicode/regex.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_check.h"
#include "kstvsync/sides/names.h"

namespace {

using namespace kstvsync;
using fuzz::require;

bool valid_utf8(std::string_view s) {
    const auto length = static_cast<std::int32_t>(s.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(s.data(), i, length, c);
        if (c < 0) return false;
    }
    return true;
}

std::size_t code_points(std::string_view s) {
    return static_cast<std::size_t>(
        std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// ignored() as its definition reads, without the shortcuts the real one
// takes for plain ASCII names.
bool ignored_by_definition(std::string_view name) {
    icu::StringPiece piece(name.data(), static_cast<std::int32_t>(name.size()));
    std::string lower;
    icu::StringByteSink<std::string> sink(&lower);
    UErrorCode status = U_ZERO_ERROR;
    icu::CaseMap::utf8ToLower("", 0, piece, sink, nullptr, status);
    require(U_SUCCESS(status), "lower-casing works");
    if (std::find(IGNORE_NAMES.begin(), IGNORE_NAMES.end(), lower) != IGNORE_NAMES.end())
        return true;

    static const std::unique_ptr<icu::RegexPattern> pattern = [] {
        UParseError where{};
        UErrorCode st = U_ZERO_ERROR;
        std::unique_ptr<icu::RegexPattern> p(icu::RegexPattern::compile(
            icu::UnicodeString::fromUTF8(
                icu::StringPiece(IGNORE_RE.data(), static_cast<std::int32_t>(IGNORE_RE.size()))),
            UREGEX_CASE_INSENSITIVE | UREGEX_UNIX_LINES, where, st));
        require(U_SUCCESS(st), "the ignore pattern compiles");
        return p;
    }();
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(piece);
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(text, status));
    const bool hit = matcher->lookingAt(status);
    require(U_SUCCESS(status), "the ignore pattern runs");
    return hit;
}

std::string without_trailing_spaces_and_dots(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '.')) s.pop_back();
    return s;
}

void check_key(const std::string& s) {
    const std::string k = key(s);
    // Folding may leave a sequence that NFC would compose again ("SS" and an
    // accent from a capital sharp s), and the key keeps it as folded; so the
    // key of a key is the same key wherever the key is composed.
    if (nfc(k) == k) require(key(k) == k, "key is idempotent");
    require(key(nfc(s)) == k, "key sees only the NFC form");
    require(nfc(nfc(s)) == nfc(s), "nfc is idempotent");
    if (auto slash = s.find('/'); slash != std::string::npos)
        require(k == key(s.substr(0, slash)) + "/" + key(s.substr(slash + 1)),
                "key of a path folds each component alone");
}

void check_disk(const std::string& name) {
    if (bad_for_disk(name)) return;
    require(!name.empty() && name != "." && name != "..", "an accepted name names an entry");
    require(name.find('/') == std::string::npos && name.find('\0') == std::string::npos,
            "an accepted name is one path component");
    require(name.size() <= 255, "an accepted name is at most 255 bytes");
}

void check_server(const std::string& name) {
    const std::string cleaned = server_name(name);
    require(valid_utf8(cleaned), "a cleaned name is UTF-8");
    require(code_points(cleaned) <= 255, "a cleaned name is at most 255 code points");
    // The cut at 255 code points may leave a space or full stop at the end,
    // which a second clean-up strips; nothing else changes.
    require(server_name(cleaned) == without_trailing_spaces_and_dots(cleaned),
            "server_name of a cleaned name is the same name");
    require(bad_for_server(name).has_value() == (cleaned != name),
            "bad_for_server refuses exactly the names the server changes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string s(fuzz::bytes(data, size));
    check_key(s);
    check_disk(s);
    check_server(s);
    require(ignored(s) == ignored_by_definition(s), "ignored follows its definition");
    return 0;
}
