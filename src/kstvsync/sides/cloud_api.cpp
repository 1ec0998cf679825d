// FilesAPI behind the cloud side's seam. Kept apart from cloud.cpp so code
// that only scans snapshots does not pull in the HTTPS client.
#include <utility>

#include "kstvsync/sides/cloud.h"

namespace kstvsync {

namespace {

// Adapts a FilesAPI client to the CloudApi seam by passing each call straight through with the
// same stop test and progress. The shared pointer keeps the client alive as long as this object.
class FilesCloudApi final : public CloudApi {
public:
    explicit FilesCloudApi(std::shared_ptr<FilesAPI> api) : api_(std::move(api)) {}

    nlohmann::json tree(const std::string& if_etag, const StopTest& stop) override {
        return api_->tree(if_etag, stop);
    }

    std::optional<std::string> file_hash(std::int64_t fid, const StopTest& stop) override {
        // Only the sha256 field of the client's answer is kept; nullopt means the server has no
        // checksum yet.
        return api_->file_hash(fid, stop).sha256;
    }

    std::int64_t mkdir(std::optional<std::int64_t> parent_id, const std::string& name,
                       const StopTest& stop) override {
        // Only the new folder's id is taken from the client's answer.
        return api_->mkdir(parent_id, name, stop).id;
    }

    CloudFile upload_new(const std::filesystem::path& src, const std::string& sha,
                         std::int64_t size, std::optional<std::int64_t> folder_id,
                         const std::string& name, const StopTest& stop,
                         const Progress& progress) override {
        // One client upload serves both kinds. A new file gives a folder and name, and leaves the
        // replace id and base checksum empty. The client takes progress before stop, the reverse
        // of this interface.
        return api_->upload(src, sha, size, folder_id, name, std::nullopt, std::nullopt, progress,
                            stop);
    }

    CloudFile upload_replace(const std::filesystem::path& src, const std::string& sha,
                             std::int64_t size, std::int64_t replace_id,
                             const std::string& base_sha, const StopTest& stop,
                             const Progress& progress) override {
        // A replacement gives no folder or name, but the file to replace and the content it must
        // still have, so the server can refuse it as "conflict".
        return api_->upload(src, sha, size, std::nullopt, std::nullopt, replace_id, base_sha,
                            progress, stop);
    }

    nlohmann::json trash_file(std::int64_t fid, const std::optional<std::string>& expect_sha,
                              const StopTest& stop) override {
        return api_->trash_file(fid, expect_sha, stop);
    }

    nlohmann::json trash_folder(std::int64_t id, const StopTest& stop) override {
        return api_->trash_folder(id, stop);
    }

    std::string download(std::int64_t fid, const std::filesystem::path& dest,
                         const std::optional<std::string>& expect_sha, const Progress& progress,
                         const StopTest& stop) override {
        return api_->download(fid, dest, expect_sha, progress, stop);
    }

private:
    std::shared_ptr<FilesAPI> api_;
};

}  // namespace

// The class sits in an anonymous namespace, so this is the only way to build it from other files.
std::shared_ptr<CloudApi> cloud_api(std::shared_ptr<FilesAPI> api) {
    return std::make_shared<FilesCloudApi>(std::move(api));
}

}  // namespace kstvsync
