// File contents to and from the cloud service: the resumable download and
// the chunked resumable upload. Both stream, so memory stays at one piece
// whatever the file's size, and both pay the process-wide speed limits.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <system_error>
#include <utility>

#include "kstvsync/api/files_api.h"
#include "kstvsync/api/sha256.h"
#include "kstvsync/throttle.h"

namespace kstvsync {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr int DOWNLOAD_ATTEMPTS = 5;
constexpr std::size_t DOWNLOAD_PIECE = 262144;
// Failed chunk sends in a row before the upload gives up.
constexpr int UPLOAD_FAILURES = 5;
// Answers in a row that leave the upload where it was: a server that never
// moves the offset must not keep us sending the same chunk forever.
constexpr int UPLOAD_STALLS = 5;
constexpr double CHUNK_TIMEOUT = 300;

const char* const DOWNLOAD_OFFLINE = "Download kept failing; will retry later.";
const char* const DOWNLOAD_CHECKSUM = "Downloaded file did not match its checksum; will retry.";
const char* const UPLOAD_OFFLINE = "Upload kept failing; will retry later.";
const char* const UPLOAD_CHANGED = "The file got shorter while uploading; will retry.";
const char* const UPLOAD_REWRITTEN = "The file changed while uploading; will retry.";

[[noreturn]] void fs_fail(const char* what, const fs::path& p, int err = errno) {
    throw fs::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

// The download's destination, open for one attempt. Never written through a
// link put in its place: appended to only as the file it is, else made anew.
class DestFile {
public:
    DestFile(const fs::path& path, bool append) : path_(path) {
        if (append) {
            // Also a FIFO, or another name of a file, put there since the
            // size was read is refused at once.
            fd_ = open_regular(path, O_WRONLY | O_APPEND);
            struct stat st {};
            if (fd_ >= 0 && (::fstat(fd_, &st) != 0 || !own_single_file(st))) {
                ::close(fd_);
                fd_ = NOT_REGULAR;
            }
            if (fd_ == NOT_REGULAR) {
                fd_ = -1;
                fs_fail("cannot open file", path_, EINVAL);
            }
        } else {
            if (::unlink(path.c_str()) != 0 && errno != ENOENT) fs_fail("cannot delete file", path_);
            fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        }
        if (fd_ < 0) fs_fail("cannot open file", path_);
    }
    ~DestFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    DestFile(const DestFile&) = delete;
    DestFile& operator=(const DestFile&) = delete;

    void write(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                fs_fail("cannot write file", path_);
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // Closing can be where a late write error shows.
    void close() {
        if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR)
            fs_fail("cannot write file", path_);
    }

private:
    fs::path path_;
    int fd_ = -1;
};

// The upload's source, open for the whole chunk loop.
class SourceFile {
public:
    explicit SourceFile(const fs::path& path) : path_(path) {
        fd_ = open_regular(path);
        if (fd_ == NOT_REGULAR) throw ApiError(0, "changed", NOT_A_FILE);
        if (fd_ < 0) fs_fail("cannot open file", path_);
    }
    ~SourceFile() { ::close(fd_); }
    SourceFile(const SourceFile&) = delete;
    SourceFile& operator=(const SourceFile&) = delete;

    // Up to max bytes from offset; fewer only at the end of the file.
    std::size_t read_at(std::int64_t offset, char* buffer, std::size_t max) const {
        std::size_t got = 0;
        while (got < max) {
            ssize_t n = ::pread(fd_, buffer + got, max - got, offset + static_cast<off_t>(got));
            if (n < 0) {
                if (errno == EINTR) continue;
                fs_fail("cannot read file", path_);
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        return got;
    }

private:
    fs::path path_;
    int fd_ = -1;
};

// The SHA-256 of the bytes the service holds, [0, upto), as they were sent:
// a file rewritten while its chunks go out then shows as a wrong checksum
// instead of landing as a mix of two versions.
class SentHash {
public:
    // Makes the hash cover exactly [0, offset) before a chunk goes there.
    // Within the last chunk the bytes sent are replayed; a jump the service
    // makes elsewhere is covered by reading the file.
    void seek(std::int64_t offset, const SourceFile& in) {
        if (offset == upto_) return;
        if (offset >= last_at_ && offset < upto_) {
            hash_ = before_last_;
            hash_.update(std::string_view(last_).substr(0, static_cast<std::size_t>(offset - last_at_)));
        } else {
            if (offset < upto_) {
                hash_ = Sha256();
                upto_ = 0;
            }
            std::string piece;
            for (std::int64_t at = upto_; at < offset; at += static_cast<std::int64_t>(piece.size())) {
                piece.resize(static_cast<std::size_t>(std::min<std::int64_t>(offset - at, 1 << 20)));
                piece.resize(in.read_at(at, piece.data(), piece.size()));
                if (piece.empty()) throw ApiError(0, "changed", UPLOAD_CHANGED);
                hash_.update(piece);
            }
        }
        upto_ = offset;
        last_at_ = upto_;
        last_.clear();
        before_last_ = hash_;
    }
    // The chunk about to be sent at the offset last sought; returns its bytes.
    const std::string& add(std::string bytes) {
        before_last_ = hash_;
        last_at_ = upto_;
        last_ = std::move(bytes);
        hash_.update(last_);
        upto_ += static_cast<std::int64_t>(last_.size());
        return last_;
    }
    std::string hex() const { return hash_.hex(); }

private:
    Sha256 hash_;
    std::int64_t upto_ = 0;
    std::string last_;           // the last chunk's bytes...
    std::int64_t last_at_ = 0;   // ...where they start...
    Sha256 before_last_;         // ...and the hash before them
};

// An id as it travels in a query: text as it is, a number in decimal.
std::string query_text(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    return v.dump();
}

// The first byte a partial answer says it carries; none when its
// Content-Range cannot be read.
std::optional<std::int64_t> range_start(const std::string& content_range) {
    std::string_view s = content_range;
    if (!s.starts_with("bytes ")) return std::nullopt;
    s.remove_prefix(6);
    std::int64_t start = 0;
    auto [end, err] = std::from_chars(s.data(), s.data() + s.size(), start);
    if (err != std::errc() || end == s.data() || end == s.data() + s.size() || *end != '-')
        return std::nullopt;
    return start;
}

// Whether a partial answer continues the bytes we have. One without a
// Content-Range is taken at its word; one that starts elsewhere is not.
bool continues_at(const HttpResponse& head, std::int64_t offset) {
    auto range = head.header("Content-Range");
    return !range || range_start(*range) == offset;
}

// The bytes a download continues from: the size of a regular file of ours
// at dest. Anything else there (a link, a FIFO, another name of a file) is
// removed, and the download starts from 0 on a fresh file.
std::int64_t bytes_on_disk(const fs::path& dest) {
    struct stat st {};
    if (::lstat(dest.c_str(), &st) != 0) {
        if (errno == ENOENT) return 0;
        fs_fail("cannot read file status", dest);
    }
    if (own_single_file(st)) return st.st_size;
    if (::unlink(dest.c_str()) != 0 && errno != ENOENT) fs_fail("cannot delete file", dest);
    return 0;
}

void remove_dest(const fs::path& dest) {
    if (!fs::remove(dest))
        fs_fail("cannot delete file", dest, static_cast<int>(std::errc::no_such_file_or_directory));
}

}  // namespace

std::string FilesAPI::download(std::int64_t fid, const fs::path& dest,
                               const std::optional<std::string>& expect_sha,
                               const Progress& progress, const StopTest& stop,
                               const json& version_id) const {
    const bool old_version = json_truthy(version_id);
    HttpQuery query{{"op", old_version ? "download_version" : "download"},
                    {"id", std::to_string(fid)}};
    if (old_version) query.emplace_back("version_id", query_text(version_id));

    std::optional<std::string> header_sha;
    bool finished = false;
    for (int attempt = 0; attempt < DOWNLOAD_ATTEMPTS && !finished; ++attempt) {
        // An old version is never resumed: the bytes on disk may be another version's.
        const std::int64_t on_disk = old_version ? 0 : bytes_on_disk(dest);

        HttpRequest req;
        req.method = "GET";
        req.url = url_;
        req.query = query;
        req.headers = _h();
        if (on_disk > 0) req.headers.emplace_back("Range", "bytes=" + std::to_string(on_disk) + "-");
        req.timeout = timeout_;
        req.piece_size = DOWNLOAD_PIECE;
        req.stop = stop;

        std::optional<DestFile> out;
        // 416 and error answers are read as JSON, bounded like any other.
        int error_status = 0;
        std::string error_body;
        req.stream_if = [&](const HttpResponse& head) {
            if (head.status >= 400) {
                error_status = head.status;
                return true;
            }
            const bool append = on_disk > 0 && head.status == 206 && continues_at(head, on_disk);
            out.emplace(dest, append);
            return true;
        };
        req.on_piece = [&](std::string_view piece) {
            if (!out) return add_answer_piece(error_body, piece, error_status);
            check_stop(stop);
            const auto n = static_cast<std::int64_t>(piece.size());
            DOWN.take_all(n, stop);
            out->write(piece);
            if (progress) progress(n);
        };

        HttpResponse answer;
        try {
            answer = s_.send(req);
        } catch (const TransportError& e) {
            if (!e.retryable() && !e.cut_short()) throw;
            out.reset();  // what arrived stays for the next attempt
            retry_sleep(2.0 * (attempt + 1), stop);
            continue;
        }
        answer.body = std::move(error_body);
        if (answer.status == 416) {
            out.reset();
            remove_dest(dest);
            continue;
        }
        if (answer.status >= 400) _check(answer);  // raises for every error status
        if (out) out->close();
        header_sha = answer.header("X-KSTV-SHA256");
        finished = true;
    }
    if (!finished) throw ApiError(0, "offline", DOWNLOAD_OFFLINE);

    const std::string got = sha256_file(dest, stop);
    std::string expected = expect_sha && !expect_sha->empty() ? *expect_sha : header_sha.value_or("");
    if (!expected.empty() && expected != got) {
        remove_dest(dest);
        throw ApiError(0, "checksum", DOWNLOAD_CHECKSUM);
    }
    return got;
}

CloudFile FilesAPI::upload(const fs::path& src, const std::string& sha, std::int64_t size,
                           std::optional<std::int64_t> folder_id,
                           const std::optional<std::string>& name,
                           std::optional<std::int64_t> replace_id,
                           const std::optional<std::string>& base_sha, const Progress& progress,
                           const StopTest& stop) const {
    ordered_json start_body = {{"size", size}, {"sha256", sha}};
    if (replace_id) {
        start_body["replace_file_id"] = *replace_id;
        start_body["base_sha256"] = base_sha ? ordered_json(*base_sha) : ordered_json(nullptr);
    } else {
        start_body["folder_id"] = folder_id ? ordered_json(*folder_id) : ordered_json(nullptr);
        start_body["name"] = name ? ordered_json(*name) : ordered_json(nullptr);
    }
    // A new version must be what was sent; a new file is checked by its caller.
    auto landed = [&](CloudFile file) {
        if (replace_id && file.sha256 != sha) throw ApiError(409, "conflict", "changed on the server");
        return file;
    };
    const Answer started = call_answer("upload_start", "POST", start_body, {}, 3, stop);
    const UploadStartAnswer start =
        UploadStartAnswer::from_json(started.body, chunk_size_, started.status);
    if (start.file) return landed(*start.file);

    const std::string uid = query_text(start.upload);
    const std::int64_t chunk = start.chunk_size;

    {
        const SourceFile in(src);
        SentHash sent;
        std::int64_t offset = 0;
        int failures = 0;
        int stalls = 0;
        while (offset < size) {
            check_stop(stop);
            sent.seek(offset, in);
            // A file that shrank sends what it still has; the service then
            // points past its end and the next round fails here.
            std::string bytes(static_cast<std::size_t>(std::min(chunk, size - offset)), '\0');
            bytes.resize(in.read_at(offset, bytes.data(), bytes.size()));
            if (bytes.empty()) throw ApiError(0, "changed", UPLOAD_CHANGED);
            const std::string& body = sent.add(std::move(bytes));
            const auto len = static_cast<std::int64_t>(body.size());
            UP.take_all(len, stop);

            HttpRequest req;
            req.method = "PUT";
            req.url = url_;
            req.query = {{"op", "upload_chunk"}, {"upload", uid}, {"offset", std::to_string(offset)}};
            req.headers = _h();
            req.headers.emplace_back("Content-Type", "application/octet-stream");
            req.timeout = std::max(timeout_, CHUNK_TIMEOUT);
            req.stop = stop;
            req.body_size = len;
            req.body_source = [&body](std::int64_t pos, char* buffer, std::size_t max) {
                const std::size_t n = std::min(max, body.size() - static_cast<std::size_t>(pos));
                std::copy_n(body.data() + pos, n, buffer);
                return n;
            };

            HttpResponse answer;
            try {
                answer = send_for_json(req);
            } catch (const TransportError& e) {
                if (!e.retryable()) throw;
                if (++failures > UPLOAD_FAILURES) throw ApiError(0, "offline", UPLOAD_OFFLINE);
                retry_sleep(2.0 * failures, stop);
                try {
                    const Answer st = call_answer("upload_status", "GET", std::nullopt,
                                                  {{"upload", uid}}, 3, stop);
                    offset = upload_received(field(st, "received"), size, st.status);
                } catch (const ApiError&) {
                    // Unknown where the service stands: send the same chunk again.
                }
                continue;
            }

            const std::int64_t before = offset;
            offset = next_offset(answer, size);
            if (answer.status != 416) {
                failures = 0;
                if (progress) progress(len);
            }
            stalls = offset == before ? stalls + 1 : 0;
            if (stalls >= UPLOAD_STALLS) throw ApiError(0, "offline", UPLOAD_OFFLINE);
        }
        sent.seek(size, in);
        // Bytes that do not give the scanned checksum are never made a version.
        if (sent.hex() != sha) throw ApiError(0, "changed", UPLOAD_REWRITTEN);
    }

    const Answer fin =
        call_answer("upload_finish", "POST", ordered_json{{"upload", start.upload}}, {}, 3, stop);
    return landed(CloudFile::from_json(field(fin, "file"), fin.status));
}

}  // namespace kstvsync
