// The Secret Service (GNOME Keyring, KWallet and others) over D-Bus.
#pragma once

#include <chrono>

#include "kstvsync/keyring.h"

namespace kstvsync {

// Items carry the attributes "service" and "account" and go to the default
// collection. Every call opens its own connection to the service and gives up
// after `timeout`, so a locked collection's unlock prompt never blocks it.
class SecretServiceStore : public CredentialStore {
public:
    explicit SecretServiceStore(std::chrono::milliseconds timeout = CREDENTIAL_STORE_TIMEOUT)
        : timeout_(timeout) {}

    std::optional<std::string> get(const std::string& service,
                                   const std::string& account) override;
    void set(const std::string& service, const std::string& account,
             const std::string& secret) override;
    void remove(const std::string& service, const std::string& account) override;

private:
    std::chrono::milliseconds timeout_;
};

}  // namespace kstvsync
