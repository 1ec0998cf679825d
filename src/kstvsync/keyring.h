// The system credential store: generic secrets keyed by (service, account).
// Each platform has one back-end; tests use an in-memory store.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

namespace kstvsync {

// Any failure of the store: none answering, a locked or refused store, a
// time-out. Callers treat every kind alike.
class CredentialStoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // The secret of (service, account), or nullopt when there is no such item.
    virtual std::optional<std::string> get(const std::string& service,
                                           const std::string& account) = 0;
    // Creates or replaces the item.
    virtual void set(const std::string& service, const std::string& account,
                     const std::string& secret) = 0;
    // Deletes the item; an item that is not there is no error.
    virtual void remove(const std::string& service, const std::string& account) = 0;
};

// How long one call may wait on the store before it counts as failed: a locked
// store can otherwise sit on an unlock prompt that nobody will ever answer.
inline constexpr std::chrono::milliseconds CREDENTIAL_STORE_TIMEOUT{3000};

// The platform's store, shared by the whole process. Every call reaches the
// store afresh; nothing is cached.
CredentialStore& system_credential_store();

}  // namespace kstvsync
