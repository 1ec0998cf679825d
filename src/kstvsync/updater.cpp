/*
 * Decides whether a signed self-update entry exists and is newer than the running program. check
 * fetches the row's "latest.json", read_entry decodes and parses it, and verify checks required
 * fields, product, an Ed25519 signature over feed_msg's text, the url and the checksum. vkey then
 * orders the versions. The only state kept is the feed table FEEDS builds once.
 */
#include "kstvsync/updater.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

#include <QByteArray>
#include <QString>
#include <QStringDecoder>

#include <openssl/evp.h>

#include "kstvsync/api/http.h"
#include "kstvsync/api/sha256.h"
#include "kstvsync/json_input.h"
#include "kstvsync/kstvsync.h"
#include "kstvsync/paths.h"
#include "kstvsync/update_keys.h"

namespace kstvsync::updater {

namespace {

using nlohmann::json;

constexpr const char* REQUIRED[] = {"product", "version", "url", "sha256",
                                    "size",    "min_edition", "sig"};

[[noreturn]] void refuse(std::string_view message) {
    throw UpdateError(std::string(message));
}

// Strict RFC 4648 decoding: whole quads, "=" only as the last one or two
// characters, nothing outside the alphabet.
std::optional<std::string> base64_decode(std::string_view text, bool url_safe) {
    // Maps one character to its 6-bit value; '=' and anything outside the alphabet give -1.
    auto value = [url_safe](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == (url_safe ? '-' : '+')) return 62;
        if (c == (url_safe ? '_' : '/')) return 63;
        return -1;
    };
    if (text.size() % 4 != 0) return std::nullopt;
    // At most two trailing '=' count as padding; a third, or one in the middle, reaches value()
    // and is refused.
    std::size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < text.size() - pad; ++i) {
        int v = value(text[i]);
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // Every 8 collected bits give one byte: a quad ending in one '=' supplies 18 bits, so
            // two bytes, and its 2 leftover bits are dropped.
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// OpenSSL returns null for a key of the wrong length, which verify reports as MSG_SIGNATURE.
std::unique_ptr<EVP_PKEY, PkeyFree> ed25519_key(const std::string& raw) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
    return std::unique_ptr<EVP_PKEY, PkeyFree>(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes, raw.size()));
}

bool ed25519_verify(EVP_PKEY* key, const std::string& sig, const std::string& msg) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    // Ed25519 takes no separate digest, hence the null digest type and the one-shot
    // EVP_DigestVerify over the whole message.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1) return false;
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()),
                            sig.size(), reinterpret_cast<const unsigned char*>(msg.data()),
                            msg.size()) == 1;
}

bool present(const json& m, const char* field) {
    auto it = m.find(field);
    // A null value or empty text counts as missing; 0, false or an empty list count as present.
    if (it == m.end() || it->is_null()) return false;
    return !(it->is_string() && it->get_ref<const std::string&>().empty());
}

// A field's text in the signed message and in the checks: text as it is,
// any other JSON value as its compact JSON text.
std::string text_of(const json& m, const char* field) {
    const json& v = m.at(field);
    // A numeric 1024 enters as "1024"; a text enters without quotes.
    return v.is_string() ? v.get<std::string>() : v.dump();
}

// Used for version and sig: any other JSON kind is an invalid_argument, not an UpdateError.
std::string text_only(const json& m, const char* field) {
    const json& v = m.at(field);
    if (!v.is_string())
        throw std::invalid_argument(std::string("latest.json: ") + field + " is not text");
    return v.get<std::string>();
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// A decimal integer with an optional sign and surrounding blanks.
std::optional<std::int64_t> parse_whole(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        int d = c - '0';
        // Refuses before value*10+d could pass INT64_MAX, so "9223372036854775808" fails and the
        // most negative int64 cannot be written either.
        if (value > (std::numeric_limits<std::int64_t>::max() - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    return negative ? -value : value;
}

bool is_lower_hex64(const std::string& s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// '/' is absent, so the stem can hold no further path component.
bool in_package_name_set(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '_' || c == '-';
}

// The rest of url after the feed folder must be one or more name characters
// followed by the feed's extension: the package lies directly in the folder.
bool inside_feed_folder(const std::string& url, const FeedRow& F) {
    if (url.compare(0, F.url.size(), F.url) != 0) return false;
    std::string_view rest = std::string_view(url).substr(F.url.size());
    // The stem needs at least one character: base + "/sylvo/app-1.2.exe" passes with stem
    // "app-1.2", "/sylvo/.exe" fails here, and "/sylvo/x/a.exe" fails at '/' below.
    if (rest.size() <= F.ext.size() || !rest.ends_with(F.ext)) return false;
    std::string_view stem = rest.substr(0, rest.size() - F.ext.size());
    for (char c : stem)
        if (!in_package_name_set(c)) return false;
    return true;
}

// The body as UTF-8 text, by the character set the answer declares; JSON
// without one is UTF-8.
std::string body_text(const HttpResponse& r) {
    std::string type = r.header("Content-Type").value_or("");
    // Searched in a lowered copy so "Charset=" also matches; ascii_lower keeps the length, so pos
    // is valid in type.
    auto pos = ascii_lower(type).find("charset=");
    if (pos == std::string::npos) return r.body;
    // The value runs to the next ';', minus trailing blanks and quotes: charset="ISO-8859-1" gives
    // ISO-8859-1.
    std::string charset = type.substr(pos + 8);
    charset = charset.substr(0, charset.find(';'));
    while (!charset.empty() && (is_blank(charset.back()) || charset.back() == '"')) charset.pop_back();
    while (!charset.empty() && charset.front() == '"') charset.erase(0, 1);
    auto encoding = QStringDecoder::encodingForName(charset.c_str());
    // Unknown names and UTF-8 leave the bytes as they are for the JSON reader to judge.
    if (!encoding || *encoding == QStringDecoder::Utf8) return r.body;
    QStringDecoder decode(*encoding);
    QString text = decode(QByteArray::fromRawData(r.body.data(), static_cast<qsizetype>(r.body.size())));
    return text.toStdString();
}

FeedRow running_row() {
    auto row = feed();
    if (!row) throw std::logic_error("this system has no update feed");
    return *row;
}

}  // namespace

// Each row has its own tag and key, so a message signed for one system's feed does not verify for
// the other's.
std::map<std::string, FeedRow> make_feeds(const std::string& base) {
    return {
        {"win", {"sylvo", "KSTVFSW1", base + "/sylvo/", ".exe", "FEED_KEY_WIN"}},
        {"mac", {"sylvomac", "KSTVFSM1", base + "/sylvo-mac/", ".dmg", "FEED_KEY_MAC"}},
    };
}

const std::map<std::string, FeedRow>& FEEDS() {
    // A function-local static, built on first use exactly once even with several threads; later
    // changes to feed_url() are not seen.
    static const auto feeds = make_feeds(feed_url());
    return feeds;
}

std::optional<FeedRow> feed() {
    if (IS_MAC) return FEEDS().at("mac");
    if (IS_WIN) return FEEDS().at("win");
    return std::nullopt;
}

std::string pubkey(const std::string& name) {
    std::string text;
    if (const char* env = std::getenv(("KSTVSYNC_" + name).c_str()); env && *env)
        text = env;
    else
        text = std::string(build_feed_key(name));
    if (text.empty()) refuse(MSG_NO_KEY);
    while (text.size() % 4 != 0) text += '=';
    auto raw = base64_decode(text, true);
    if (!raw) refuse(MSG_SIGNATURE);
    return *raw;
}

std::strong_ordering VersionKey::operator<=>(const VersionKey& other) const {
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string& a = parts[i];
        const std::string& b = other.parts[i];
        // Parts have no leading zeros, so a longer run is the larger number: "10" beats "9"; equal
        // lengths compare as text.
        if (auto c = a.size() <=> b.size(); c != 0) return c;
        if (int c = a.compare(b); c != 0) return c < 0 ? std::strong_ordering::less
                                                       : std::strong_ordering::greater;
    }
    return std::strong_ordering::equal;
}

VersionKey vkey(std::string_view v) {
    VersionKey key{{"0", "0", "0", "0"}};
    std::size_t found = 0;
    std::size_t i = 0;
    while (found < key.parts.size() && i < v.size()) {
        if (v[i] < '0' || v[i] > '9') {
            ++i;
            continue;
        }
        std::size_t start = i;
        while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
        std::string_view run = v.substr(start, i - start);
        while (run.size() > 1 && run.front() == '0') run.remove_prefix(1);
        key.parts[found++] = std::string(run);
    }
    return key;
}

std::int64_t entry_size(const json& m) {
    const json& v = m.at("size");
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer()) {
        // Unsigned values above INT64_MAX cannot be read as int64, so they are refused.
        if (v.is_number_unsigned() &&
            v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            refuse(MSG_SIGNATURE);
        return v.get<std::int64_t>();
    }
    if (v.is_number_float()) {
        // Fractions are cut toward zero: 1024.9 reads as 1024.
        double d = std::trunc(v.get<double>());
        // Outside this range no package size can be meant.
        if (!(d >= -9.2e18 && d <= 9.2e18)) refuse(MSG_SIGNATURE);
        return static_cast<std::int64_t>(d);
    }
    if (v.is_string()) {
        // Blanks and a sign are accepted: " +42 " gives 42.
        auto whole = parse_whole(v.get_ref<const std::string&>());
        if (!whole) refuse(MSG_SIGNATURE);
        return *whole;
    }
    throw std::invalid_argument("latest.json: size is " + std::string(v.type_name()));
}

std::string feed_msg(const FeedRow& F, const json& m) {
    // An absent notes is hashed as empty text, so it signs the same as "notes": "".
    std::string notes = m.contains("notes") ? text_of(m, "notes") : std::string();
    std::string msg = F.tag;
    // Size enters reformatted, so 1024, 1024.0 and "1024" all sign as 1024; the list is built left
    // to right, so a bad version throws before size is read.
    for (const std::string& line :
         {text_of(m, "product"), text_only(m, "version"), text_of(m, "url"), text_of(m, "sha256"),
          std::to_string(entry_size(m)), text_of(m, "min_edition"), sha256_hex(notes)}) {
        msg += '\n';
        msg += line;
    }
    return msg;
}

json& verify(json& m) { return verify(m, running_row()); }

json& verify(json& m, const FeedRow& F) {
    if (!m.is_object()) throw std::invalid_argument("latest.json is not a JSON object");
    // The first missing field in REQUIRED's order names itself, e.g. "latest.json is missing sig".
    for (const char* field : REQUIRED)
        if (!present(m, field)) refuse(std::string(MSG_MISSING) + field);
    // Filled after the presence check so callers see a notes field; the signed text is the same
    // either way.
    if (!m.contains("notes")) m["notes"] = "";

    const json& product = m.at("product");
    // Checked before the key is read, so another program's entry is refused even in a build
    // without a key.
    if (!product.is_string() || product.get_ref<const std::string&>() != F.product)
        refuse(MSG_PRODUCT);

    auto key = ed25519_key(pubkey(F.key));
    if (!key) refuse(MSG_SIGNATURE);
    // The signature is padded standard base64, unlike the key's base64url.
    auto sig = base64_decode(text_only(m, "sig"), false);
    if (!sig) refuse(MSG_SIGNATURE);
    if (!ed25519_verify(key.get(), *sig, feed_msg(F, m))) refuse(MSG_SIGNATURE);

    // Checked only after the signature; this bounds where download_and_verify may fetch from.
    if (!inside_feed_folder(text_of(m, "url"), F)) refuse(MSG_FOLDER);
    // Upper-case hex passes, as it is lowered first; m keeps the text as signed.
    if (!is_lower_hex64(ascii_lower(text_of(m, "sha256")))) refuse(MSG_CHECKSUM);
    return m;
}

json read_entry(const HttpResponse& answer) { return parse_outside_json_or_throw(body_text(answer)); }

std::optional<json> check() {
    auto row = feed();
    if (!row) return std::nullopt;
    return check(*row);
}

std::optional<json> check(const FeedRow& F, const std::optional<std::filesystem::path>& ca_bundle) {
    // A client of its own: every check opens a fresh connection.
    HttpClient http(user_agent(), ca_bundle);
    HttpRequest req;
    req.url = F.url + "latest.json";
    // Asks caches on the way for a fresh copy, so a new release is seen at once.
    req.headers = {{"Cache-Control", "no-cache"}};
    req.timeout = 20;
    req.follow_redirects = true;
    HttpResponse r = http.send(req);
    // A missing latest.json means nothing is published; every other error status throws in
    // raise_for_status.
    if (r.status == 404) return std::nullopt;
    raise_for_status(r, req.url);
    json m = read_entry(r);
    verify(m, F);
    // Equal versions count as not newer: "1.2" and "1.2.0" give the same key.
    if (vkey(text_only(m, "version")) <= vkey(APP_VERSION)) return std::nullopt;
    return m;
}

}  // namespace kstvsync::updater
