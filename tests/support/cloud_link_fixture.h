// A link end between this computer's folder and the folder "Sync" of an
// account on the test cloud server, run the way a sync round runs it: the
// tree snapshot refreshed first, then a fresh cloud side over it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud_server.h"
#include "kstvsync/api/files_api.h"
#include "kstvsync/sides/cloud.h"
#include "link_fixture.h"

namespace kstvsync::testing {

class CloudLinkTest : public LinkTest {
protected:
    CloudServer server;
    FakeClock api_clock;  // the client's retries wait on it, never for real
    std::shared_ptr<FilesAPI> client =
        std::make_shared<FilesAPI>(server.base_url(), server.add_token(), 60, api_clock);
    std::shared_ptr<CloudApi> api = cloud_api(client);
    std::shared_ptr<CloudTree> tree = std::make_shared<CloudTree>(api);
    std::int64_t root = server.add_folder(std::nullopt, "Sync");
    // Runs between the round's tree refresh and the run: a change the
    // snapshot does not know of.
    std::function<void()> after_refresh;

    CloudLinkTest() { id = "L1:cloud"; }

    Report run() override {
        tree->refresh();
        if (after_refresh) std::exchange(after_refresh, nullptr)();
        DiskSide local(here_root, state, "This computer", trash, clock);
        CloudSide cloud(api, tree, root);
        LinkSync link(id, local, cloud, mode, state, stop_test(), progress_callback(), approve,
                      clock);
        return link.run();
    }

    // The live folder at a relative path below "Sync", made when asked to.
    std::optional<std::int64_t> cloud_folder(const std::string& rel, bool make = false) {
        std::optional<std::int64_t> at = root;
        std::size_t start = 0;
        while (at && start < rel.size()) {
            std::size_t end = std::min(rel.find('/', start), rel.size());
            std::string name = rel.substr(start, end - start);
            start = end + 1;
            auto found = server.with_account([&](Account& a) -> std::optional<std::int64_t> {
                for (const auto& [fid, f] : a.folders)
                    if (!f.trashed && f.parent_id == at && f.name == name) return fid;
                return std::nullopt;
            });
            if (!found && make) found = server.add_folder(at, name);
            at = found;
        }
        return at;
    }
    // The live file at a relative path, or nullopt.
    std::optional<std::int64_t> cloud_file(const std::string& rel) {
        auto slash = rel.rfind('/');
        auto folder = cloud_folder(slash == std::string::npos ? "" : rel.substr(0, slash));
        if (!folder) return std::nullopt;
        std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
        return server.with_account([&](Account& a) -> std::optional<std::int64_t> {
            for (const auto& [fid, f] : a.files)
                if (!f.trashed && f.folder_id == folder && f.name == name) return fid;
            return std::nullopt;
        });
    }

    // Writes a file in the cloud: a new version when it is there, else a new file.
    void cloud(const std::string& rel, const std::string& content) {
        if (auto fid = cloud_file(rel)) return server.add_version(*fid, content);
        auto slash = rel.rfind('/');
        auto folder = cloud_folder(slash == std::string::npos ? "" : rel.substr(0, slash), true);
        server.add_file(folder, slash == std::string::npos ? rel : rel.substr(slash + 1), content);
    }
    std::string cloud(const std::string& rel) {
        auto fid = cloud_file(rel);
        if (!fid) return "<missing " + rel + ">";
        return server.with_account([&](Account& a) { return a.files.at(*fid).current().content; });
    }
    bool cloud_has(const std::string& rel) { return cloud_file(rel).has_value(); }

    // Moves a file or folder to the cloud trash, as a user on the web would.
    void cloud_trash(const std::string& rel, bool folder = false) {
        auto id_of = folder ? cloud_folder(rel) : cloud_file(rel);
        ASSERT_TRUE(id_of) << rel;
        server.with_account([&](Account& a) {
            if (folder) a.folders.at(*id_of).trashed = true;
            else a.files.at(*id_of).trashed = true;
            a.touch();
        });
    }
    // Content of the trashed files that lay at rel.
    std::vector<std::string> cloud_trashed(const std::string& rel) {
        auto slash = rel.rfind('/');
        auto folder = cloud_folder(slash == std::string::npos ? "" : rel.substr(0, slash));
        std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
        return server.with_account([&](Account& a) {
            std::vector<std::string> out;
            for (const auto& [fid, f] : a.files)
                if (f.trashed && f.folder_id == folder && f.name == name)
                    out.push_back(f.current().content);
            return out;
        });
    }
    // The operations the client sent, in order, without the tree questions.
    std::vector<std::string> cloud_ops() {
        std::vector<std::string> out;
        for (const auto& rq : server.requests())
            if (rq.op() != "tree" && rq.op() != "hash") out.push_back(rq.op());
        server.clear_requests();
        return out;
    }
};

}  // namespace kstvsync::testing
