/*
 * Pins down the name rules the sync uses on both sides. key gives the matching key, server_name
 * the name the server would store, ignored the names never synced, and bad_for_disk and
 * bad_for_server the reason a name is refused. A parameterised table fixes exact results for each
 * function, and further tests cover characters, device names, white space, length cuts, case
 * folding, bytes that are not UTF-8 and use from several threads. The last part checks how
 * conflict copies are named from a fake clock and a computer name made safe for one synced name.
 */
#include "kstvsync/sides/names.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <thread>
#include <vector>

#include "fake_clock.h"

namespace kstvsync {
namespace {

using Reason = std::optional<std::string>;
using testing::FakeClock;

// These strings must equal what the functions return, word for word. An empty optional means the
// name passes.
const Reason kNone = std::nullopt;
const Reason kWindowsCharacter = "has a character Windows does not allow (< > : \" | ? *)";
const Reason kEndsWithSpaceOrDot = "ends with a space or dot";
const Reason kReserved = "is a reserved Windows name";
const Reason kNotOneComponent = "is empty or has a path separator (/ or \\)";
const Reason kServerChanges =
    "has extra spaces, a trailing dot or control characters the Files server removes";

const Reason kTooLong = "is too long for this computer";

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// One row of the table: the input name and the exact result expected from each of the five
// functions.
struct NameCase {
    const char* label;
    std::string name;
    std::string key;
    std::string server_name;
    bool ignored;
    Reason bad_for_disk;
    Reason bad_for_server;
};

// gtest uses this to print the row's label, not its raw bytes, when a case fails.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }

class NameRules : public ::testing::TestWithParam<NameCase> {};

TEST_P(NameRules, GiveTheExactResults) {
    const auto& c = GetParam();
    EXPECT_EQ(key(c.name), c.key);
    EXPECT_EQ(server_name(c.name), c.server_name);
    EXPECT_EQ(ignored(c.name), c.ignored);
    EXPECT_EQ(bad_for_disk(c.name), c.bad_for_disk);
    EXPECT_EQ(bad_for_server(c.name), c.bad_for_server);
}

// The final lambda names each case after its label, so labels must be unique and valid test-name
// characters. In too_long, server_name cuts 300 characters to 255, and Straße folds to the same
// key as STRASSE.
INSTANTIATE_TEST_SUITE_P(
    Table, NameRules,
    ::testing::Values(
        NameCase{"trailing_dot", "report.", "report.", "report", false, kEndsWithSpaceOrDot, kServerChanges},
        NameCase{"reserved_with_extension", "CON.txt", "con.txt", "CON.txt", false, kReserved, kNone},
        NameCase{"trailing_dot_before_reserved", "Con.", "con.", "Con", false, kEndsWithSpaceOrDot, kServerChanges},
        NameCase{"reserved_com1", "COM1", "com1", "COM1", false, kReserved, kNone},
        NameCase{"com0_allowed", "com0.txt", "com0.txt", "com0.txt", false, kNone, kNone},
        NameCase{"console_allowed", "CONSOLE.txt", "console.txt", "CONSOLE.txt", false, kNone, kNone},
        NameCase{"icon_cr", "Icon\r", "icon\r", "Icon", true, kWindowsCharacter, kServerChanges},
        NameCase{"office_owner_file", "~$report.docx", "~$report.docx", "~$report.docx", true, kNone, kNone},
        NameCase{"lock_file", ".~lock.a.odt#", ".~lock.a.odt#", "~lock.a.odt#", true, kNone, kServerChanges},
        NameCase{"lock_without_hash", ".~lock.a.odt", ".~lock.a.odt", "~lock.a.odt", false, kNone, kServerChanges},
        NameCase{"two_spaces", "a  b.txt", "a  b.txt", "a b.txt", false, kNone, kServerChanges},
        NameCase{"no_break_space", "a\u00A0b.txt", "a\u00A0b.txt", "a b.txt", false, kNone, kServerChanges},
        NameCase{"too_long", repeat("x", 300), repeat("x", 300), repeat("x", 255), false, kTooLong, kServerChanges},
        NameCase{"longest", repeat("x", 255), repeat("x", 255), repeat("x", 255), false, kNone, kNone},
        // 128 two-byte letters: 128 characters the server keeps, 256 bytes no disk here takes.
        NameCase{"too_many_bytes", repeat("\u00E9", 128), repeat("\u00E9", 128), repeat("\u00E9", 128), false, kTooLong, kNone},
        NameCase{"sharp_s", "Straße", "strasse", "Straße", false, kNone, kNone},
        NameCase{"double_s", "STRASSE", "strasse", "STRASSE", false, kNone, kNone},
        NameCase{"decomposed_e_acute", "e\u0301", "\u00E9", "e\u0301", false, kNone, kNone},
        NameCase{"capital_e_acute", "\u00C9", "\u00E9", "\u00C9", false, kNone, kNone},
        NameCase{"dot_name", ".bashrc", ".bashrc", "bashrc", false, kNone, kServerChanges},
        NameCase{"leading_space", " lead.txt", " lead.txt", "lead.txt", false, kNone, kServerChanges},
        NameCase{"tab_inside", "tab\there", "tab\there", "tab here", false, kWindowsCharacter, kServerChanges},
        // Not one path component, so it must never be written as a cloud name.
        NameCase{"backslash", "a\\b", "a\\b", "a b", false, kNotOneComponent, kServerChanges},
        NameCase{"temporary_upper", "file.TMP", "file.tmp", "file.TMP", true, kNone, kNone},
        NameCase{"tmp_not_last", "a.tmp.txt", "a.tmp.txt", "a.tmp.txt", false, kNone, kNone},
        NameCase{"keep_folder", ".kstvsync-deleted", ".kstvsync-deleted", "kstvsync-deleted", true, kNone, kServerChanges},
        NameCase{"arriving_file", ".KSTVDL-abc", ".kstvdl-abc", "KSTVDL-abc", true, kNone, kServerChanges},
        NameCase{"three_dots", "...", "...", "", false, kEndsWithSpaceOrDot, kServerChanges},
        NameCase{"empty", "", "", "", false, kNotOneComponent, kNone},
        NameCase{"dotted_capital_i", "İstanbul", "i\u0307stanbul", "İstanbul", false, kNone, kNone},
        NameCase{"capital_sigma", "ΣΑΣ", "σασ", "ΣΑΣ", false, kNone, kNone},
        NameCase{"final_sigma", "σας", "σασ", "σας", false, kNone, kNone}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(NameRules, BadForDiskRefusesWhatIsNotOnePathComponent) {
    EXPECT_EQ(bad_for_disk(""), kNotOneComponent);
    EXPECT_EQ(bad_for_disk("a/b"), kNotOneComponent);
    EXPECT_EQ(bad_for_disk("/"), kNotOneComponent);
    EXPECT_EQ(bad_for_disk("../x"), kNotOneComponent);
    EXPECT_EQ(bad_for_disk("..\\..\\x.exe"), kNotOneComponent);
    // The earlier tests catch these first; any reason keeps them off the disk.
    EXPECT_EQ(bad_for_disk("."), kEndsWithSpaceOrDot);
    EXPECT_EQ(bad_for_disk(".."), kEndsWithSpaceOrDot);
    // The length constructor keeps the embedded zero byte, which a plain C string would end at.
    EXPECT_EQ(bad_for_disk(std::string("a\0b", 3)), kWindowsCharacter);
    EXPECT_EQ(bad_for_disk("..x"), kNone);
}

TEST(NameRules, WindowsRulesCoverEveryListedCharacterAndDevice) {
    for (std::string c : {"<", ">", ":", "\"", "|", "?", "*", "\x01", "\x1f", "\n"})
        EXPECT_EQ(bad_for_disk("a" + c + "b"), kWindowsCharacter) << c;
    // Byte 0x7f is outside the disk rule's control range, though server_name still replaces it.
    EXPECT_EQ(bad_for_disk("a\x7f" "b"), kNone);
    EXPECT_EQ(bad_for_disk("a "), kEndsWithSpaceOrDot);
    for (std::string n : {"con", "PRN", "Aux.x", "nul.tar.gz", "com9", "LPT1", "lpt9.txt"})
        EXPECT_EQ(bad_for_disk(n), kReserved) << n;
    // ASCII digits 1 to 9 only, and the device name must be whole.
    for (std::string n : {"com10", "lpt0", "COM\u00B9", "cons", "nul-x", "xcon"})
        EXPECT_EQ(bad_for_disk(n), kNone) << n;
}

TEST(NameRules, IgnoredNamesMatchWholeAndWithoutRegardToCase) {
    // Each pattern must match the whole name, with case folded: "a.PARTIAL" matches,
    // "desktop.ini.bak" does not.
    for (std::string n : {"DESKTOP.INI", "Thumbs.db", ".DS_Store", ".localized", "ICON\r",
                          "~$", ".~lock.#", ".tmp", "a.part", "a.PARTIAL", "b.crdownload",
                          ".kstvsync", ".kstvdl-", ".\u212Astvsync"})  // Kelvin sign is a capital k
        EXPECT_TRUE(ignored(n)) << n;
    for (std::string n : {"tmp", "a.tmpx", "x~$y", "a.~lock.b#", "kstvsync", "desktop.ini.bak",
                          "Icon", "Icon\n", "x.kstvdl-a"})
        EXPECT_FALSE(ignored(n)) << n;
}

TEST(NameRules, LineEndsFollowTheLineFeedOnlyRule) {
    // "$" also matches before one final line feed; "." matches a carriage return.
    EXPECT_TRUE(ignored("x.tmp\n"));
    EXPECT_TRUE(ignored("a\r.tmp"));
    EXPECT_TRUE(ignored("~$a\rb"));
    // A dot in the pattern matches a carriage return but not a line feed. The end anchor allows
    // only one final line feed, so a carriage return or a second line feed at the end fails the
    // match.
    EXPECT_FALSE(ignored("a\n.tmp"));
    EXPECT_FALSE(ignored("x.tmp\r"));
    EXPECT_FALSE(ignored("x.tmp\n\n"));
    EXPECT_FALSE(ignored("~$a\nb"));
}

// Plain ASCII names skip the Unicode machinery; every ASCII character, at
// either end, inside and next to a space, must come out as the full rules say.
TEST(NameRules, PlainAsciiNamesGetTheSameResultsTheShortWay) {
    // Every ASCII code from 1 to 127 is tried in six placements. bad_for_server must report a
    // change exactly when server_name alters the name, and key must equal plain A-to-Z lowering.
    for (int i = 1; i < 128; ++i) {
        const std::string c(1, static_cast<char>(i));
        for (const std::string& name : {c, c + "ab", "ab" + c, "a" + c + "b", "a " + c + "b", c + c}) {
            EXPECT_EQ(bad_for_server(name), server_name(name) == name ? kNone : kServerChanges) << i;
            std::string lower = name;
            for (char& ch : lower)
                if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
            EXPECT_EQ(key(name), lower) << i;
            EXPECT_EQ(nfc(name), name) << i;
        }
    }
    // The server keeps 255 characters, so 256 of them gets the change reason.
    EXPECT_EQ(bad_for_server(repeat("a", 255)), kNone);
    EXPECT_EQ(bad_for_server(repeat("a", 256)), kServerChanges);
    for (std::string n : {"X.TMP\n", "Report.Part", "~$Budget.XLSX", ".KSTVDL-a", ".~LOCK.a#"})
        EXPECT_TRUE(ignored(n)) << n;
    for (std::string n : {"x.partial.txt", "~x", ".hidden", "part", "x.tm"})
        EXPECT_FALSE(ignored(n)) << n;
}

// The exact set server_name must trim at both ends and collapse inside. Each entry is encoded by
// utf8 below.
const char32_t kWhiteSpace[] = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x001C, 0x001D, 0x001E, 0x001F, 0x0020,
    0x0085, 0x00A0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
    0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

// Encodes one code point by range: below 0x80 one byte, below 0x800 two, below 0x10000 three, else
// four. For example, 0x3000 gives 0xE3 0x80 0x80.
std::string utf8(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

TEST(ServerName, TrimsAndCollapsesExactlyTheWhiteSpaceSet) {
    for (char32_t c : kWhiteSpace) {
        const std::string ws = utf8(c);
        // White space at both ends and in a run between letters: the ends vanish and the run
        // becomes one ASCII space.
        EXPECT_EQ(server_name(ws + "a" + ws + ws + "b" + ws), "a b") << std::hex << +c;
        // A space from the set next to an ASCII space still collapses into a single space.
        EXPECT_EQ(server_name("a" + ws + " " + ws + "b"), "a b") << std::hex << +c;
    }
    // Zero-width space, Mongolian vowel separator and the byte-order mark are not white space.
    for (char32_t c : {U'\u200B', U'\u180E', U'\uFEFF'}) {
        const std::string name = utf8(c) + "a" + utf8(c) + "b" + utf8(c);
        EXPECT_EQ(server_name(name), name) << std::hex << +c;
        EXPECT_EQ(bad_for_server(name), kNone);
    }
}

TEST(ServerName, ReplacesControlsAndSlashesThenStripsBothEnds) {
    // Control bytes, the slash and the backslash become spaces, which then collapse like any other
    // run.
    EXPECT_EQ(server_name("a\x01\x02" "b"), "a b");
    EXPECT_EQ(server_name("a\x7f" "b"), "a b");
    EXPECT_EQ(server_name("a/b"), "a b");
    EXPECT_EQ(server_name("a\\/\\b"), "a b");
    EXPECT_EQ(server_name("a\x01 \x02" "b"), "a b");
    EXPECT_EQ(server_name(std::string("x\0", 2)), "x");
    // Dots and spaces are stripped from both ends together, so " . .x. ." leaves "x", while inner
    // dots stay.
    EXPECT_EQ(server_name(" . .x. ."), "x");
    EXPECT_EQ(server_name(". a . b ."), "a . b");
}

// The cut counts code points, not bytes: 300 four-byte faces keep 255 faces.
TEST(ServerName, CutsAtCodePointsAndStripsNothingAfterTheCut) {
    const std::string face = "\U0001F600";
    EXPECT_EQ(server_name(repeat(face, 300)), repeat(face, 255));
    EXPECT_EQ(server_name(repeat("é", 256)), repeat("é", 255));
    const std::string ends_in_space = repeat("x", 254) + " y";
    // After the cut at 255 code points the name ends in a space, which is left in place.
    EXPECT_EQ(server_name(ends_in_space), repeat("x", 254) + " ");
    EXPECT_EQ(bad_for_server(repeat("é", 255)), kNone);
    EXPECT_EQ(bad_for_server(repeat("é", 256)), kServerChanges);
}

// Keys compose first, then fold case in full, so ẞ becomes ss and both sigmas fold to σ.
TEST(MatchingKey, ComposesThenFoldsFullyWithoutComposingAgain) {
    EXPECT_EQ(key("Docs/Report.TXT"), "docs/report.txt");
    EXPECT_EQ(key("Cafe\u0301/ẞ"), "caf\u00E9/ss");
    EXPECT_EQ(key("\u01F0"), "j\u030C");  // NFC would compose this again
    EXPECT_EQ(key("İ"), "i\u0307");
    EXPECT_EQ(key("ΣΑΣ/σας"), "σασ/σασ");
    // The ligature expands to two letters when folded.
    EXPECT_EQ(key("\uFB00"), "ff");
    EXPECT_EQ(key("Straße"), key("STRASSE"));
    EXPECT_EQ(key("e\u0301"), key("\u00C9"));
}

TEST(MatchingKey, NfcComposesWholePaths) {
    EXPECT_EQ(nfc("Cafe\u0301/e\u0301"), "Caf\u00E9/\u00E9");
    EXPECT_EQ(nfc("\u212B"), "\u00C5");  // a singleton decomposition
    EXPECT_EQ(nfc("Ab/C"), "Ab/C");
    EXPECT_EQ(nfc(""), "");
}

// Bytes that are not valid UTF-8 pass through nfc and key, with only ASCII letters lowered.
// Different bytes give different keys, and bad_for_server refuses the name.
TEST(NameRules, BytesThatAreNotUtf8AreKeptAndRefused) {
    const std::string raw = "a\xff" "b";
    EXPECT_EQ(nfc(raw), raw);
    EXPECT_EQ(key("A\xff" "B"), "a\xff" "b");
    EXPECT_NE(key("a\xfe"), key("a\xff"));
    EXPECT_EQ(bad_for_server(raw), kServerChanges);
}

// Four threads run the rule functions 200 times each at once, so the shared compiled rules are
// used from several threads together.
TEST(NameRules, ShareTheirCompiledRulesAcrossThreads) {
    auto check = [] {
        for (int i = 0; i < 200; ++i) {
            EXPECT_TRUE(ignored("x.TMP"));
            EXPECT_FALSE(ignored("x.txt"));
            EXPECT_EQ(bad_for_disk("a:b"), kWindowsCharacter);
            EXPECT_EQ(bad_for_disk("LPT3"), kReserved);
            EXPECT_EQ(key("Straße"), "strasse");
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back(check);
    for (auto& t : threads) t.join();
}

// 14:05 local time on 7 March 2024, whatever the test machine's zone.
double march_7_1405(int second = 0) {
    // tm_year counts from 1900 and tm_mon from 0. tm_isdst of -1 lets mktime decide on summer
    // time, so the result is that local time in any zone.
    std::tm tm{};
    tm.tm_year = 124;
    tm.tm_mon = 2;
    tm.tm_mday = 7;
    tm.tm_hour = 14;
    tm.tm_min = 5;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return static_cast<double>(std::mktime(&tm));
}

// The tag goes before the last extension of the last component. A leading-dot name counts as
// having no extension, a trailing dot is dropped, and a dot in a folder name is ignored.
TEST(ConflictName, PutsTheTagBeforeTheLastExtension) {
    FakeClock clock(0, march_7_1405());
    const std::pair<const char*, const char*> cases[] = {
        {"Docs/report.pdf", "Docs/report (conflict Mac 2024-03-07 1405).pdf"},
        {"archive.tar.gz", "archive.tar (conflict Mac 2024-03-07 1405).gz"},
        {".bashrc", ".bashrc (conflict Mac 2024-03-07 1405)"},
        {"a/file.", "a/file (conflict Mac 2024-03-07 1405)"},
        {"README", "README (conflict Mac 2024-03-07 1405)"},
        {"a.b/c", "a.b/c (conflict Mac 2024-03-07 1405)"},
    };
    for (const auto& [rel, want] : cases) EXPECT_EQ(conflict_name(rel, clock, "Mac"), want);

    // Within one minute the name is the same; free variants number before the extension.
    FakeClock later(0, march_7_1405(59));
    // The tag shows minutes only, so second 59 gives the same name as second 0.
    EXPECT_EQ(conflict_name("Docs/report.pdf", later, "Mac"),
              conflict_name("Docs/report.pdf", clock, "Mac"));
    // A variant number follows the tag and comes before the extension, if there is one.
    EXPECT_EQ(conflict_name("Docs/report.pdf", clock, "Mac", 2),
              "Docs/report (conflict Mac 2024-03-07 1405) 2.pdf");
    EXPECT_EQ(conflict_name(".bashrc", clock, "Mac", 3),
              ".bashrc (conflict Mac 2024-03-07 1405) 3");
}

// Characters a synced name cannot hold become underscores: separators, listed marks, a leading
// space, a trailing dot, a leading dot, bytes that are not UTF-8 and the second of two blanks. An
// empty name becomes one underscore.
TEST(ConflictName, ComputerNameIsMadeSafeForOneSyncedName) {
    const std::pair<const char*, const char*> cases[] = {
        {"Mac", "Mac"},
        {"Büro-PC Ω", "Büro-PC Ω"},
        {"lab/box\\1", "lab_box_1"},
        {"a:b*c?\"d<e>f|g", "a_b_c__d_e_f_g"},
        {" lead.", "_lead_"},
        {".x", "_x"},
        {"two  blanks", "two _blanks"},
        {"tab\there", "tab_here"},
        {"no\xC2\xA0" "break", "no_break"},
        {"bad\xFFutf", "bad_utf"},
        {"", "_"},
    };
    FakeClock clock(0, march_7_1405());
    for (const auto& [name, want] : cases) {
        EXPECT_EQ(safe_computer_name(name), want) << name;
        // Whatever the computer is called, the copy is one name that syncs.
        for (const char* file : {"x.txt", "a/b.tar.gz", "README"}) {
            std::string copy = conflict_name(file, clock, name);
            auto slashes = [](std::string_view p) { return std::count(p.begin(), p.end(), '/'); };
            EXPECT_EQ(slashes(copy), slashes(file)) << copy;
            // With no slash, rfind returns npos, and npos + 1 wraps to 0, so substr keeps the
            // whole name.
            copy = copy.substr(copy.rfind('/') + 1);
            EXPECT_EQ(bad_for_disk(copy), std::nullopt) << copy;
            EXPECT_EQ(bad_for_server(copy), std::nullopt) << copy;
        }
    }
    // The slash in the computer name becomes an underscore, so the copy stays in the same folder.
    EXPECT_EQ(conflict_name("x.txt", clock, "a/b"), "x (conflict a_b 2024-03-07 1405).txt");
}

}  // namespace
}  // namespace kstvsync
