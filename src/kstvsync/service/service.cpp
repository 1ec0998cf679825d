#include "kstvsync/service/service.h"

#include <pthread.h>

#include <cstdlib>
#include <exception>
#include <utility>

#include "kstvsync/api/files_api.h"
#include "kstvsync/api/sha256.h"
#include "kstvsync/paths.h"
#include "kstvsync/sides/cloud.h"
#include "kstvsync/sides/names.h"
#include "kstvsync/throttle.h"

namespace kstvsync {

namespace {

// How long the destructor waits for the loop; a transfer ends at its next
// stop test, a request at its own time-out.
constexpr double DESTROY_WAIT = 90;

// The account as the sign-in answer named it (name and e-mail), in a form
// no two different pairs of texts share. An answer that named nobody says
// nothing of who signed in, so such a sign-in counts as an account of its
// own, told by a digest of its token (the token itself never goes into the
// state database).
std::string account_of(const nlohmann::ordered_json& account, const std::string& token) {
    auto text = [&](const char* field) {
        auto it = account.find(field);
        return it != account.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string name = text("name"), email = text("email");
    auto named = nlohmann::json::array({name, email});
    if (name.empty() && email.empty())
        named.push_back("sign-in " + sha256_hex("kstvsync sign-in\n" + token));
    return named.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

SyncService::SyncService(Config& cfg, StatusCallback on_status, EventCallback on_event,
                         Clock& clock, Trash& trash)
    : cfg(cfg),
      state(data_dir() / "state.db", clock),
      on_status(on_status ? std::move(on_status)
                          : StatusCallback([](const std::string&, const std::string&) {})),
      on_event(on_event ? std::move(on_event)
                        : EventCallback([](const std::string&, const EventPayload&) {})),
      clock(clock),
      trash(trash) {}

SyncService::~SyncService() {
    stop();
    // The loop touches every member; it must be gone before they are. One
    // that hangs would hold the process forever, and freeing the members
    // under it would be worse than ending the process without them.
    if (!wait_stopped(DESTROY_WAIT)) std::_Exit(EXIT_FAILURE);
}

void SyncService::start() {
    if (thread.joinable()) return;  // started already
    apply_settings();
    thread = std::thread([this] {
        pthread_setname_np(pthread_self(), "kstvsync");
        _loop();
    });
    try {
        _watch();
    } catch (const std::exception&) {
        // Without a watcher, rounds still come from the timer and wake-ups.
    }
}

void SyncService::stop() {
    _stop.set();
    _wake.set();
    if (_observer) {
        try {
            _observer->stop();
        } catch (const std::exception&) {
            // Stopping is best effort; the process is on its way out.
        }
    }
}

void SyncService::sync_now() { _wake.set(); }

void SyncService::set_paused(bool p) {
    paused_ = p;
    _wake.set();
}

void SyncService::apply_settings() {
    Speed speed = cfg.speed();
    UP.set_kbps(static_cast<double>(speed.up_kbps));
    DOWN.set_kbps(static_cast<double>(speed.down_kbps));

    Client c;
    try {
        auto token = cfg.get_token();
        if (token && !token->empty()) {
            c.api = std::make_shared<FilesAPI>(cfg.server(), token, 60, clock);
            c.tree = std::make_shared<CloudTree>(cloud_api(c.api));
            c.account = account_of(cfg.account(), *token);
        }
    } catch (const std::exception&) {
        // An unreadable token file or a server address the client refuses:
        // signed out, never a client on a guess.
        c = {};
    }
    install(std::move(c));

    try {
        _watch();
    } catch (const std::exception&) {
        // Without a watcher, rounds still come from the timer and wake-ups.
    }
    _wake.set();
}

void SyncService::approve(const std::string& sub, bool ok) {
    std::optional<MassDelete> question;
    {
        std::lock_guard lock(m_);
        auto it = pending_.find(sub);
        if (it == pending_.end()) return;
        question = it->second;
        if (ok) {
            approved_.insert_or_assign(sub, *question);
            pending_.erase(it);
        }
    }
    if (!ok) {
        // The question stays until every listed row is gone, so a round sees
        // either the question or the whole refusal, never a part of it.
        try {
            std::vector<std::string> keys;
            for (const auto* list : {&question->here, &question->there})
                for (const auto& path : *list) keys.push_back(key(path));
            state.drop_bases(sub, keys);
        } catch (const std::exception&) {
            // The rows left behind make the next run stop at the guard and ask again.
        }
        std::lock_guard lock(m_);
        pending_.erase(sub);
    }
    _wake.set();
}

bool SyncService::give_up(const std::string& pair) {
    std::lock_guard lock(m_);
    pending_.erase(pair);
    approved_.erase(pair);
    given_up_.insert(pair);
    const bool in_flight = running_ == pair;
    if (in_flight) forget_running_ = true;
    return in_flight;
}

void SyncService::forget_pair(const std::string& pair) {
    try {
        // A run in flight writes rows until it stops: the loop forgets the
        // base after it. The pair stays given up until the loop forgets it
        // too, so the round that took the links before the call never runs
        // it again from an empty base.
        if (!give_up(pair)) state.forget_link(pair);
    } catch (const std::exception&) {
        // The loop forgets it before its next round.
    }
    _wake.set();
}

void SyncService::replace_links(nlohmann::ordered_json links,
                                const std::vector<std::string>& moved) {
    std::exception_ptr failed;
    std::vector<std::string> idle;
    {
        std::lock_guard lock(links_m_);
        for (const auto& pair : moved)
            if (!give_up(pair)) idle.push_back(pair);
        try {
            cfg.set("links", std::move(links));
        } catch (...) {
            failed = std::current_exception();
        }
    }
    // As in forget_pair; whatever fails here, the loop forgets before it
    // runs the end again.
    for (const auto& pair : idle) {
        try {
            state.forget_link(pair);
        } catch (const std::exception&) {
        }
    }
    _wake.set();
    if (failed) std::rethrow_exception(failed);
}

std::shared_ptr<FilesAPI> SyncService::api() const {
    std::lock_guard lock(m_);
    return client_.api;
}

std::shared_ptr<CloudTree> SyncService::tree() const {
    std::lock_guard lock(m_);
    return client_.tree;
}

std::map<std::string, MassDelete> SyncService::pending() const {
    std::lock_guard lock(m_);
    return pending_;
}

std::vector<std::string> SyncService::pending_keys() const {
    std::lock_guard lock(m_);
    std::vector<std::string> keys;
    for (const auto& [pair, question] : pending_) keys.push_back(pair);
    return keys;
}

std::set<std::string> SyncService::approved() const {
    std::lock_guard lock(m_);
    std::set<std::string> pairs;
    for (const auto& [pair, question] : approved_) pairs.insert(pair);
    return pairs;
}

std::map<std::string, std::vector<std::string>> SyncService::last_errors() const {
    std::lock_guard lock(m_);
    return last_errors_;
}

std::vector<std::string> SyncService::last_warnings() const {
    std::lock_guard lock(m_);
    return last_warnings_;
}

void SyncService::_status(const std::string& key, const std::string& text) {
    on_status(key, text);
}

void SyncService::_event(const std::string& kind, const EventPayload& payload) {
    on_event(kind, payload);
}

SyncService::Client SyncService::client() const {
    std::lock_guard lock(m_);
    return client_;
}

void SyncService::install(Client c) {
    std::lock_guard lock(m_);
    client_ = std::move(c);
}

bool SyncService::sign_out(const std::shared_ptr<FilesAPI>& rejected) {
    {
        std::lock_guard lock(m_);
        // A newer sign-in installed another client: the refusal is old news.
        if (client_.api != rejected) return false;
        client_.api.reset();
    }
    // A token stored since the request went out (the user signed in again
    // and the settings are not applied yet) is not the one refused, and one
    // that cannot be read is left as it is; the client is gone either way.
    try {
        if (cfg.get_token() == rejected->token()) cfg.set_token(std::nullopt);
    } catch (const std::exception&) {
    }
    return true;
}

}  // namespace kstvsync
