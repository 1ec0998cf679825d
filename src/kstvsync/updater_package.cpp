#include "kstvsync/updater_package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <QProcess>
#include <QString>
#include <QStringList>

#include <openssl/evp.h>

#include "kstvsync/api/http.h"
#include "kstvsync/paths.h"
#include "kstvsync/updater.h"

namespace kstvsync::updater {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fs_fail(const char* what, const fs::path& p) {
    throw fs::filesystem_error(what, p, std::error_code(errno, std::generic_category()));
}

std::string lower_hex(const unsigned char* md, unsigned int len) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 0xF];
    }
    return out;
}

std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

struct PackageFile::Hash {
    struct Free {
        void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx{EVP_MD_CTX_new()};

    Hash() {
        if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
            throw std::runtime_error("SHA-256 is not available");
    }
    void add(std::string_view bytes) { EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()); }
    std::string hex() {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx.get(), md, &len);
        return lower_hex(md, len);
    }
};

PackageFile::PackageFile(fs::path parent, std::string name, std::int64_t size,
                         std::string sha256, Progress progress)
    : parent_(std::move(parent)), name_(std::move(name)), size_(size),
      sha256_(std::move(sha256)), progress_(std::move(progress)),
      hash_(std::make_unique<Hash>()) {}

PackageFile::~PackageFile() {
    if (!done_) discard();
}

void PackageFile::open() {
    if (!dir_.empty()) return;
    // The shared temp folder is open to every user: a folder of our own keeps
    // others from planting a link at the package's name or swapping the file
    // between its check and its hand-over.
    std::string tmpl = (parent_ / "kstvsync-update-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) fs_fail("cannot make a private folder", parent_);
    dir_ = tmpl;
    fs::path part = dir_ / (name_ + ".part");
    fd_ = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        int err = errno;
        std::error_code ignored;
        fs::remove(dir_, ignored);
        dir_.clear();
        throw fs::filesystem_error("cannot create file", part,
                                   std::error_code(err, std::generic_category()));
    }
}

void PackageFile::write(std::string_view piece) {
    open();
    // A body longer than signed can only be refused: stop at once rather than
    // let the server fill the disk.
    if (size_ < 0 || piece.size() > static_cast<std::uint64_t>(size_ - count_)) {
        discard();
        done_ = true;
        throw UpdateError(std::string(MSG_MISMATCH));
    }
    for (std::string_view rest = piece; !rest.empty();) {
        ssize_t n = ::write(fd_, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            fs_fail("cannot write file", dir_ / (name_ + ".part"));
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    hash_->add(piece);
    count_ += static_cast<std::int64_t>(piece.size());
    if (progress_) progress_(static_cast<std::int64_t>(piece.size()));
}

fs::path PackageFile::finish() {
    open();
    fs::path part = dir_ / (name_ + ".part");
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) fs_fail("cannot write file", part);
    if (hash_->hex() != ascii_lower(sha256_) || count_ != size_) {
        // Removing the file must succeed before the refusal is reported.
        fs::remove(part);
        std::error_code ignored;
        fs::remove(dir_, ignored);
        done_ = true;
        throw UpdateError(std::string(MSG_MISMATCH));
    }
    fs::path package = dir_ / name_;
    fs::rename(part, package);
    done_ = true;
    return package;
}

void PackageFile::discard() noexcept {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (dir_.empty()) return;
    std::error_code ignored;
    fs::remove(dir_ / (name_ + ".part"), ignored);
    fs::remove(dir_, ignored);
    dir_.clear();
}

fs::path download_and_verify(const nlohmann::json& m, const Progress& progress) {
    auto row = feed();
    if (!row) throw std::logic_error("this system has no update feed");
    return download_and_verify(m, *row, progress, fs::temp_directory_path());
}

fs::path download_and_verify(const nlohmann::json& entry, const FeedRow& F,
                             const Progress& progress, const fs::path& parent,
                             const std::optional<fs::path>& ca_bundle) {
    // Whatever happened to the entry since it was checked, nothing is fetched
    // unless it still verifies.
    nlohmann::json m = entry;
    verify(m, F);
    // verify admitted only a url directly in the feed folder, so its last
    // component is a plain file name.
    const std::string url = m.at("url").get<std::string>();
    PackageFile file(parent, url.substr(url.rfind('/') + 1), entry_size(m),
                     m.at("sha256").get<std::string>(), progress);

    // No headers of the program's own, not even its User-Agent.
    HttpClient http("", ca_bundle);
    HttpRequest req;
    req.url = url;
    req.timeout = 60;
    req.follow_redirects = true;
    req.piece_size = 1048576;
    // An error answer never reaches the file; its body is read as an answer.
    req.stream_if = [](const HttpResponse& head) { return head.status < 400; };
    req.on_piece = [&file](std::string_view piece) { file.write(piece); };
    HttpResponse r = http.send(req);
    raise_for_status(r, url);
    return file.finish();
}

void ProgramOpener::open(const fs::path& package) {
    // By absolute path only: a search through PATH could be steered to
    // another program by whoever can change this process's environment.
    if (!program_.is_absolute())
        throw std::invalid_argument("the opener must be given by absolute path");
    if (!QProcess::startDetached(QString::fromStdString(program_.string()),
                                 {QString::fromStdString(package.string())}))
        throw std::runtime_error("cannot start " + program_.string());
}

Opener& system_opener() {
    static ProgramOpener opener(IS_MAC ? "/usr/bin/open" : "/usr/bin/xdg-open");
    return opener;
}

void run_installer(const fs::path& path, Opener& opener) { opener.open(path); }

}  // namespace kstvsync::updater
