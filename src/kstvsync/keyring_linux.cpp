#include "kstvsync/keyring_linux.h"

#include <libsecret/secret.h>

#include <memory>

namespace kstvsync {

namespace {

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct TableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using TablePtr = std::unique_ptr<GHashTable, TableUnref>;

struct ValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

const SecretSchema* item_schema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "com.kestrova.sylvo.Credential";
        // Find items by their two attributes alone, whoever wrote them.
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

TablePtr item_attributes(const std::string& service, const std::string& account) {
    TablePtr table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    g_hash_table_insert(table.get(), g_strdup("service"), g_strdup(service.c_str()));
    g_hash_table_insert(table.get(), g_strdup("account"), g_strdup(account.c_str()));
    return table;
}

const char* const TIMED_OUT = "the credential store did not answer in time";

// One exchange with the store, run on a main context of its own so that it
// neither needs nor disturbs the caller's event loop. At the deadline the
// pending step is cancelled; should it still not end (a service that hangs on
// the cancellation too), the exchange is abandoned shortly after. Its context
// is then never run again, so a late completion touches nothing of ours.
class Exchange {
public:
    explicit Exchange(std::chrono::milliseconds timeout)
        : ctx_(g_main_context_new()), cancel_(g_cancellable_new()) {
        g_main_context_push_thread_default(ctx_);
        cancel_timer_ = add_timer(timeout, &Exchange::on_deadline);
        give_up_timer_ = add_timer(timeout + std::chrono::milliseconds(1000), &Exchange::on_give_up);
    }

    ~Exchange() {
        g_source_destroy(cancel_timer_);
        g_source_unref(cancel_timer_);
        g_source_destroy(give_up_timer_);
        g_source_unref(give_up_timer_);
        g_main_context_pop_thread_default(ctx_);
        g_main_context_unref(ctx_);
    }

    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    GCancellable* cancellable() const { return cancel_.get(); }

    // The completion callback of every asynchronous step; `self` is the Exchange.
    static void done(GObject*, GAsyncResult* result, gpointer self) {
        static_cast<Exchange*>(self)->result_.reset(G_ASYNC_RESULT(g_object_ref(result)));
    }

    // Runs the context until the step started last has finished.
    GAsyncResult* wait() {
        result_.reset();
        while (!result_) {
            if (gave_up_) throw CredentialStoreError(TIMED_OUT);
            g_main_context_iteration(ctx_, TRUE);
        }
        return result_.get();
    }

    // Raises the failure of a finished step.
    [[noreturn]] void fail(GError* raw) {
        ErrorPtr error(raw);
        if (timed_out_ || !error) throw CredentialStoreError(TIMED_OUT);
        throw CredentialStoreError(std::string("credential store: ") + error->message);
    }

private:
    GSource* add_timer(std::chrono::milliseconds after, GSourceFunc fn) {
        GSource* source = g_timeout_source_new(static_cast<guint>(after.count()));
        g_source_set_callback(source, fn, this, nullptr);
        g_source_attach(source, ctx_);
        return source;
    }

    static gboolean on_deadline(gpointer self) {
        auto* ex = static_cast<Exchange*>(self);
        ex->timed_out_ = true;
        g_cancellable_cancel(ex->cancel_.get());
        return G_SOURCE_REMOVE;
    }

    static gboolean on_give_up(gpointer self) {
        static_cast<Exchange*>(self)->gave_up_ = true;
        return G_SOURCE_REMOVE;
    }

    GMainContext* ctx_;
    ObjectPtr<GCancellable> cancel_;
    GSource* cancel_timer_ = nullptr;
    GSource* give_up_timer_ = nullptr;
    ObjectPtr<GAsyncResult> result_;
    bool timed_out_ = false;
    bool gave_up_ = false;
};

// A fresh connection to the service, with a session for passing secrets.
ObjectPtr<SecretService> open_service(Exchange& ex) {
    secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION,
                        ex.cancellable(), &Exchange::done, &ex);
    GError* error = nullptr;
    ObjectPtr<SecretService> service(secret_service_open_finish(ex.wait(), &error));
    if (!service) ex.fail(error);
    return service;
}

}  // namespace

std::optional<std::string> SecretServiceStore::get(const std::string& service,
                                                   const std::string& account) {
    Exchange ex(timeout_);
    auto store = open_service(ex);
    auto attributes = item_attributes(service, account);
    secret_service_lookup(store.get(), item_schema(), attributes.get(), ex.cancellable(),
                          &Exchange::done, &ex);
    GError* error = nullptr;
    ValuePtr value(secret_service_lookup_finish(store.get(), ex.wait(), &error));
    if (error) ex.fail(error);
    if (!value) return std::nullopt;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::string(bytes, length);
}

void SecretServiceStore::set(const std::string& service, const std::string& account,
                             const std::string& secret) {
    Exchange ex(timeout_);
    auto store = open_service(ex);
    auto attributes = item_attributes(service, account);
    ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()),
                                    "text/plain"));
    const std::string label = service + " (" + account + ")";
    secret_service_store(store.get(), item_schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                         label.c_str(), value.get(), ex.cancellable(), &Exchange::done, &ex);
    GError* error = nullptr;
    if (!secret_service_store_finish(store.get(), ex.wait(), &error)) ex.fail(error);
}

void SecretServiceStore::remove(const std::string& service, const std::string& account) {
    Exchange ex(timeout_);
    auto store = open_service(ex);
    auto attributes = item_attributes(service, account);
    secret_service_clear(store.get(), item_schema(), attributes.get(), ex.cancellable(),
                         &Exchange::done, &ex);
    GError* error = nullptr;
    // False without an error: there was nothing to delete.
    if (!secret_service_clear_finish(store.get(), ex.wait(), &error) && error) ex.fail(error);
}

CredentialStore& system_credential_store() {
    static SecretServiceStore store;
    return store;
}

}  // namespace kstvsync
