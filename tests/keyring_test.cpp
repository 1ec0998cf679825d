// The Secret Service back-end: it fails fast without a session bus, and works
// against a real keyring daemon on a private bus when one can be started.
#include "kstvsync/keyring_linux.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "kstvsync/config.h"
#include "temp_env.h"

extern char** environ;

namespace kstvsync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;

const std::string SERVICE(KEYRING_SERVICE);

template <class F>
std::chrono::milliseconds time_of(F&& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
}

TEST(SecretServiceStore, WithoutASessionBusEveryCallFailsAtOnce) {
    ScopedEnv env;
    env.set("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    SecretServiceStore store;
    auto took = time_of([&] {
        EXPECT_THROW(store.get(SERVICE, "https://a.example"), CredentialStoreError);
        EXPECT_THROW(store.set(SERVICE, "https://a.example", "tok"), CredentialStoreError);
        EXPECT_THROW(store.remove(SERVICE, "https://a.example"), CredentialStoreError);
    });
    EXPECT_LT(took, 2s);
}

TEST(SecretServiceStore, ConfigFallsBackToThePrivateFileWithoutASessionBus) {
    ScopedEnv env;
    env.set("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    TempDir tmp;
    Config cfg(tmp.path(), system_credential_store());
    cfg.set_token("tok");
    EXPECT_TRUE(fs::exists(tmp / "token.dat"));
    EXPECT_EQ(cfg.get_token(), "tok");
    cfg.set_token(std::nullopt);
    EXPECT_FALSE(fs::exists(tmp / "token.dat"));
}

// --- against a real keyring daemon --------------------------------------------
// The outer test starts a private session bus with gnome-keyring on it and runs
// the inner tests of this binary there; on their own the inner tests skip.

const char* const INSIDE = "KSTV_INSIDE_SECRET_SERVICE";

bool on_path(const std::string& tool) {
    std::string cmd = "command -v " + tool + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Runs the script with `sh -c` on a fresh session bus; returns its exit status.
int run_on_private_bus(const std::string& bus_option, const std::string& script,
                       const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"timeout", "100",  "dbus-run-session", bus_option, "--",
                                     "sh",      "-c",   script,             "sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "timeout", nullptr, nullptr, raw.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A session bus of our own whose only activatable service is a system
// prompter that never answers, so an unlock prompt waits for ever.
void write_private_bus_config(const fs::path& dir) {
    testing::write_file(dir / "bus.conf", R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=)" + dir.string() + R"(</listen>
  <servicedir>)" + (dir / "services").string() + R"(</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
    // It lives exactly as long as the bus that started it.
    testing::write_file(dir / "services" / "org.gnome.keyring.SystemPrompter.service",
                        "[D-BUS Service]\n"
                        "Name=org.gnome.keyring.SystemPrompter\n"
                        "Exec=/bin/sh -c 'while kill -0 $PPID 2>/dev/null; do sleep 0.2; done'\n");
}

TEST(SecretServiceStore, WorksAgainstARealKeyringDaemon) {
    if (std::getenv(INSIDE)) GTEST_SKIP() << "this is the outer test";
    if (!on_path("dbus-run-session") || !on_path("gnome-keyring-daemon") || !on_path("dbus-send"))
        GTEST_SKIP() << "no Secret Service can be started here: needs dbus-run-session, "
                        "dbus-send and gnome-keyring-daemon";
    TempDir tmp;
    fs::create_directories(tmp / "data");
    fs::create_directories(tmp / "run");
    fs::permissions(tmp / "run", fs::perms::owner_all);
    write_private_bus_config(tmp.path());
    ScopedEnv env;
    env.set("XDG_DATA_HOME", (tmp / "data").string());
    env.set("XDG_RUNTIME_DIR", (tmp / "run").string());
    env.set(INSIDE, "1");
    env.set("DISPLAY", std::nullopt);
    env.set("WAYLAND_DISPLAY", std::nullopt);
    // 97: the daemon did not start. Otherwise: the inner tests' own status.
    // The daemon's start returns before it owns its name on the bus, and a
    // call made sooner fails: the inner tests wait for the name, 20 s at most.
    const std::string script = R"(
        printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 97
        tries=0
        until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
                org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
              grep -q 'boolean true'; do
            tries=$((tries + 1))
            [ "$tries" -lt 400 ] || exit 97
            sleep 0.05
        done
        "$1" --gtest_filter='SecretServiceInside.Unlocked*' || exit $?
        dbus-send --session --print-reply --dest=org.freedesktop.secrets \
            /org/freedesktop/secrets org.freedesktop.Secret.Service.Lock \
            array:objpath:/org/freedesktop/secrets/aliases/default >/dev/null || exit 98
        "$1" --gtest_filter='SecretServiceInside.Locked*'
    )";
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    int rc = run_on_private_bus("--config-file=" + (tmp / "bus.conf").string(), script, {self});
    if (rc == 97) GTEST_SKIP() << "gnome-keyring-daemon could not be started on a private bus";
    EXPECT_EQ(rc, 0) << "the inner tests failed; their output is above";
}

class SecretServiceInside : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv(INSIDE)) GTEST_SKIP() << "runs inside WorksAgainstARealKeyringDaemon";
    }
};

TEST_F(SecretServiceInside, UnlockedStoresReadsReplacesAndDeletesPerAccount) {
    SecretServiceStore store;
    const std::string a = "https://a.example", b = "https://b.example";
    EXPECT_EQ(store.get(SERVICE, a), std::nullopt);
    store.set(SERVICE, a, "one");
    store.set(SERVICE, b, "two");
    store.set(SERVICE, a, "th\xC3\xA9ree");
    EXPECT_EQ(store.get(SERVICE, a), "th\xC3\xA9ree");
    EXPECT_EQ(store.get(SERVICE, b), "two");
    EXPECT_EQ(store.get("another service", a), std::nullopt);
    store.remove(SERVICE, a);
    EXPECT_EQ(store.get(SERVICE, a), std::nullopt);
    EXPECT_NO_THROW(store.remove(SERVICE, a));
    EXPECT_EQ(store.get(SERVICE, b), "two");

    TempDir tmp;
    Config cfg(tmp.path(), store);
    cfg.set_token("tok");
    EXPECT_FALSE(fs::exists(tmp / "token.dat"));
    EXPECT_EQ(store.get(SERVICE, cfg.server()), "tok");
    EXPECT_EQ(cfg.get_token(), "tok");
    cfg.set_token(std::nullopt);
    EXPECT_EQ(cfg.get_token(), std::nullopt);
}

// A locked collection asks for an unlock prompt that never comes; no call may
// wait on it much past its time-out (libsecret does not always end a cancelled
// prompt, hence the give-up), and the token still gets stored.
TEST_F(SecretServiceInside, LockedCollectionNeverHangs) {
    SecretServiceStore store(500ms);
    auto took = time_of([&] {
        EXPECT_THROW(store.get(SERVICE, "https://b.example"), CredentialStoreError);
    });
    EXPECT_GE(took, 500ms);
    EXPECT_LT(took, 3s);
    // The daemon may not outlive the dismissed prompt: any outcome but a hang.
    took = time_of([&] {
        try {
            store.set(SERVICE, "https://c.example", "tok");
        } catch (const CredentialStoreError&) {
        }
    });
    EXPECT_LT(took, 3s);

    TempDir tmp;
    Config cfg(tmp.path(), store);
    took = time_of([&] {
        cfg.set_token("tok");
        EXPECT_EQ(cfg.get_token(), "tok");
    });
    EXPECT_LT(took, 6s);
}

}  // namespace
}  // namespace kstvsync
