// An in-memory credential store whose operations can be made to fail, as a
// missing, locked or refusing system store does.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "kstvsync/keyring.h"

namespace kstvsync::testing {

class FakeCredentialStore : public CredentialStore {
public:
    using Key = std::pair<std::string, std::string>;  // service, account

    // Each switch makes that operation throw CredentialStoreError.
    bool fail_get = false;
    bool fail_set = false;
    bool fail_remove = false;
    // No store at all: every operation fails.
    void fail_all(bool on = true) { fail_get = fail_set = fail_remove = on; }

    std::optional<std::string> get(const std::string& service,
                                   const std::string& account) override {
        std::lock_guard g(m_);
        if (fail_get) throw CredentialStoreError("store unavailable");
        auto it = items.find({service, account});
        if (it == items.end()) return std::nullopt;
        return it->second;
    }

    void set(const std::string& service, const std::string& account,
             const std::string& secret) override {
        std::lock_guard g(m_);
        if (fail_set) throw CredentialStoreError("store refused");
        items[{service, account}] = secret;
    }

    void remove(const std::string& service, const std::string& account) override {
        std::lock_guard g(m_);
        if (fail_remove) throw CredentialStoreError("store refused");
        items.erase({service, account});
    }

    std::map<Key, std::string> items;

private:
    std::mutex m_;
};

}  // namespace kstvsync::testing
