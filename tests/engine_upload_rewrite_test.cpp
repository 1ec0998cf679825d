// A file rewritten on this computer while its chunks go to the cloud: the
// run fails that file instead of landing a mix of both versions, and the
// next run sends what the file holds then.
#include <gtest/gtest.h>

#include "cloud_link_fixture.h"

namespace kstvsync {
namespace {

using Strings = std::vector<std::string>;
using testing::Account;
using testing::Fault;

// Three chunks of the server's size, different in every byte pattern.
std::string three_chunks(char seed) {
    std::string s(3 * 65536, '\0');
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(seed + i * 7 + i / 251);
    return s;
}

class UploadRewrite : public testing::CloudLinkTest {
protected:
    UploadRewrite() {
        server.with_account([](Account& a) { a.chunk_size = 65536; });
    }
    // The next chunk's arrival rewrites the file before the following one is read.
    void rewrite_during_upload(const std::string& rel, const std::string& bytes) {
        Fault f;
        f.on_use = [this, rel, bytes] { here(rel, bytes); };
        server.fail("upload_chunk", f);
    }
};

TEST_F(UploadRewrite, NoTornVersionReachesTheCloudAndTheNextRunSendsTheNewContent) {
    const std::string first = three_chunks('a');
    const std::string second = three_chunks('b');
    const std::string third = three_chunks('c');
    const std::string failed = "big.bin: The file changed while uploading; will retry.";

    // A new file.
    here("big.bin", first);
    rewrite_during_upload("big.bin", second);
    Report r = run();
    EXPECT_EQ(r.uploaded, 0);
    EXPECT_EQ(r.errors, Strings{failed});
    EXPECT_FALSE(cloud_file("big.bin"));
    EXPECT_TRUE(server.requests("upload_finish").empty());
    EXPECT_TRUE(state.base(id).empty());
    EXPECT_EQ(run().uploaded, 1);
    EXPECT_EQ(cloud("big.bin"), second);

    // A new version of it.
    here("big.bin", first);
    rewrite_during_upload("big.bin", third);
    r = run();
    EXPECT_EQ(r.uploaded, 0);
    EXPECT_EQ(r.errors, Strings{failed});
    EXPECT_EQ(cloud("big.bin"), second);
    EXPECT_EQ(r.conflicts, 0);
    EXPECT_EQ(run().uploaded, 1);
    EXPECT_EQ(cloud("big.bin"), third);
    EXPECT_EQ(here("big.bin"), third);
}

}  // namespace
}  // namespace kstvsync
