// A tree answer through the cloud tree and cloud scans of it: the whole
// account and a link root inside it. Input: the body of the tree answer.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "kstvsync/api/files_api.h"
#include "kstvsync/sides/cloud.h"
#include "kstvsync/sides/names.h"

namespace {

using namespace kstvsync;
using fuzz::require;
using nlohmann::json;

// The client as the tree sees it, answering from memory: the tree request
// gets the fuzzed body through the same _check as a real answer; checksum
// requests get one of the three answers a server can give. The scan never
// writes, so every write refuses.
class BodyCloud final : public CloudApi {
public:
    explicit BodyCloud(std::string body) : body_(std::move(body)) {}

    json tree(const std::string&, const StopTest&) override {
        static const FilesAPI api("https://127.0.0.1");
        HttpResponse answer;
        answer.status = 200;
        answer.body = body_;
        return api._check(answer);
    }
    std::optional<std::string> file_hash(std::int64_t fid, const StopTest&) override {
        if (fid % 7 == 5) throw ApiError(0, "offline", "Can't reach the server.");
        if (fid % 3 == 0) return std::nullopt;
        return std::string(64, 'a');
    }
    std::int64_t mkdir(std::optional<std::int64_t>, const std::string&, const StopTest&) override {
        refuse();
    }
    CloudFile upload_new(const std::filesystem::path&, const std::string&, std::int64_t,
                         std::optional<std::int64_t>, const std::string&, const StopTest&,
                         const Progress&) override {
        refuse();
    }
    CloudFile upload_replace(const std::filesystem::path&, const std::string&, std::int64_t,
                             std::int64_t, const std::string&, const StopTest&,
                             const Progress&) override {
        refuse();
    }
    json trash_file(std::int64_t, const std::optional<std::string>&, const StopTest&) override {
        refuse();
    }
    json trash_folder(std::int64_t, const StopTest&) override { refuse(); }
    std::string download(std::int64_t, const std::filesystem::path&,
                         const std::optional<std::string>&, const Progress&,
                         const StopTest&) override {
        refuse();
    }

private:
    [[noreturn]] static void refuse() { require(false, "a scan never writes to the cloud"); std::abort(); }
    std::string body_;
};

// Every place a scan lists is made of names this computer can hold, so no
// cloud name can reach outside the link folder.
void check_path(const std::string& path, std::string_view what) {
    require(!path.empty(), what);
    std::size_t start = 0;
    while (true) {
        std::size_t slash = path.find('/', start);
        std::string name = path.substr(start, slash == std::string::npos ? slash : slash - start);
        require(!bad_for_disk(name) && !ignored(name) && nfc(name) == name, what);
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
}

void scan(const std::shared_ptr<CloudApi>& api, const std::shared_ptr<CloudTree>& tree,
          std::optional<std::int64_t> root) {
    CloudSide side(api, tree, root);
    if (!side.available()) return;
    ScanResult found;
    try {
        found = side.scan();
    } catch (const ApiError& e) {
        require(e.kind == "offline", "a scan fails only by a failed checksum request");
        return;
    }
    for (const auto& [k, e] : found.files) {
        require(k == key(e.path), "a file is listed under its path's key");
        check_path(e.path, "a file's path is made of names this computer can hold");
        require(e.rid.has_value(), "a cloud file has its id");
        require(e.busy == !e.sha.has_value(), "a file without a checksum is busy");
        require(e.size >= 0, "a file's size is not negative");
    }
    for (const auto& [k, f] : found.folders) {
        require(k == key(f.path), "a folder is listed under its path's key");
        check_path(f.path, "a folder's path is made of names this computer can hold");
        auto id = side.dir_ids.find(k);
        require(id != side.dir_ids.end() && id->second == f.rid,
                "the folder cache knows every listed folder");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto api = std::make_shared<BodyCloud>(std::string(fuzz::bytes(data, size)));
    auto tree = std::make_shared<CloudTree>(api);
    try {
        if (!tree->refresh()) return 0;
    } catch (const ApiError&) {
        return 0;  // refused whole; the old snapshot stays
    }
    scan(api, tree, std::nullopt);
    if (!tree->folders().empty()) {
        scan(api, tree, tree->folders().front().id);
        scan(api, tree, tree->folders().back().id);
    }
    return 0;
}
