#include "kstvsync/ui/foundation.h"

#include <array>
#include <charconv>
#include <exception>

#include <QMessageBox>
#include <QMetaObject>
#include <QPixmap>
#include <QPointer>
#include <QThreadPool>

#include "kstvsync/kstvsync.h"

// The images are compiled into this static library; its resources have to be
// registered by hand, from the global namespace.
static int register_kstvsync_assets() {
    Q_INIT_RESOURCE(assets);
    return 0;
}
[[maybe_unused]] static const int kstvsync_assets_registered = register_kstvsync_assets();

namespace kstvsync::ui {

QString asset(const QString& name) { return QString::fromLatin1(ASSETS) + "/" + name; }

const std::map<QString, QString> STATUS_COLORS{
    {"ok", "#34d399"},        {"syncing", "#5ab4ff"}, {"paused", "#fbbf24"},
    {"offline", "#fbbf24"},   {"attention", "#f87171"}, {"error", "#f87171"},
    {"signin", "#f87171"},    {"idle", "#9db2cc"},
};

QString status_color(const QString& key) {
    auto it = STATUS_COLORS.find(key);
    return it == STATUS_COLORS.end() ? QStringLiteral("#e8eef7") : it->second;
}

StatusCallback emit_status(Bridge& bridge) {
    return [b = &bridge](const std::string& key, const std::string& text) {
        emit b->status(qstr(key), qstr(text));
    };
}

EventCallback emit_event(Bridge& bridge) {
    return [b = &bridge](const std::string& kind, const EventPayload& p) {
        emit b->event(qstr(kind), QVariant::fromValue(p));
    };
}

// ---- background jobs ----

namespace {

// The jobs started and not yet released; GUI thread only. Owning the signal
// object keeps it, and the handlers connected to it, alive until release.
std::vector<std::unique_ptr<detail::Sig>>& jobs() {
    static std::vector<std::unique_ptr<detail::Sig>> list;
    return list;
}

void release(detail::Sig* s) {
    auto& list = jobs();
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->get() == s) {
            // Inside one of its own signals: delete it once that has returned.
            it->release()->deleteLater();
            list.erase(it);
            return;
        }
    }
}

// Runs a handler; what it throws goes to the warning box, not the event loop.
template <class F>
void guarded(F&& f) {
    try {
        f();
    } catch (...) {
        detail::warn_box(detail::error_text(std::current_exception()));
    }
}

}  // namespace

namespace detail {

QString error_text(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return QString::fromUtf8(ex.what());
    } catch (...) {
        return QStringLiteral("Unexpected error");
    }
}

void warn_box(const QString& text) {
    try {
        QMessageBox box(QMessageBox::Warning, qstr(APP_NAME), text, QMessageBox::Ok);
        box.setTextFormat(Qt::PlainText);
        box.exec();
    } catch (...) {
        // Nothing is left to tell the user with.
    }
}

void Job::run() {
    std::any value;
    QString error;
    bool failed = false;
    try {
        value = fn();
    } catch (...) {
        failed = true;
        error = error_text(std::current_exception());
    }
    // Posting hands the result to the GUI thread, which may delete the signal
    // object as soon as it is posted: nothing here touches it afterwards.
    Sig* sig = s;
    if (failed) {
        QMetaObject::invokeMethod(
            sig, [sig, error] { emit sig->fail(error); }, Qt::QueuedConnection);
    } else {
        QMetaObject::invokeMethod(
            sig, [sig, value = std::move(value)] { emit sig->done(value); },
            Qt::QueuedConnection);
    }
}

void start_job(std::function<std::any()> fn, std::function<void(const std::any&)> ok,
               std::function<void(const QString&)> err, QObject* context) {
    auto owned = std::make_unique<Sig>();
    Sig* s = owned.get();
    const bool has_context = context != nullptr;
    QPointer<QObject> ctx(context);
    auto alive = [has_context, ctx] { return !has_context || !ctx.isNull(); };

    if (ok) {
        QObject::connect(s, &Sig::done, s, [ok = std::move(ok), alive](const std::any& v) {
            if (alive()) guarded([&] { ok(v); });
        });
    }
    QObject::connect(s, &Sig::fail, s, [err = std::move(err), alive](const QString& text) {
        if (!alive()) return;
        if (err) {
            guarded([&] { err(text); });
        } else {
            warn_box(text);
        }
    });
    jobs().push_back(std::move(owned));
    // Connected after the handlers, so they run first.
    QObject::connect(s, &Sig::done, s, [s] { release(s); });
    QObject::connect(s, &Sig::fail, s, [s] { release(s); });

    auto* job = new Job(std::move(fn), s);  // the pool deletes it after run
    QThreadPool::globalInstance()->start(job);
}

}  // namespace detail

void bg(std::function<void()> fn, std::function<void()> ok, std::function<void(QString)> err,
        QObject* context) {
    std::function<void(const std::any&)> on_ok;
    if (ok) on_ok = [ok = std::move(ok)](const std::any&) { ok(); };
    std::function<void(const QString&)> on_err;
    if (err) on_err = [err = std::move(err)](const QString& t) { err(t); };
    detail::start_job(
        [fn = std::move(fn)]() -> std::any {
            fn();
            return {};
        },
        std::move(on_ok), std::move(on_err), context);
}

std::size_t pending_job_count() { return jobs().size(); }

// ---- small widget helpers ----

QString human(double n) {
    static constexpr std::array<const char*, 5> units{"B", "KB", "MB", "GB", "TB"};
    // Locale-free fixed notation; the standard rounds halves to even.
    auto fixed = [](double v, int decimals) {
        std::array<char, 512> buf{};
        auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v,
                                       std::chars_format::fixed, decimals);
        if (ec != std::errc()) return QStringLiteral("?");
        return QString::fromLatin1(buf.data(), end - buf.data());
    };
    for (std::size_t i = 0; i < units.size(); ++i) {
        if (n < 1024) return fixed(n, i == 0 ? 0 : 1) + " " + units[i];
        n /= 1024;
    }
    return fixed(n, 1) + " PB";
}

QPushButton* flat(QPushButton* btn) {
    btn->setProperty("flat", "true");
    return btn;
}

QLabel* logo_label(int height) { return detail::image_label(asset("files-logo.png"), height); }

namespace detail {

QLabel* image_label(const QString& file, int height) {
    auto* label = new QLabel;
    QPixmap pix(file);
    if (!pix.isNull()) label->setPixmap(pix.scaledToHeight(height, Qt::SmoothTransformation));
    label->setAlignment(Qt::AlignCenter);
    return label;
}

}  // namespace detail

}  // namespace kstvsync::ui
