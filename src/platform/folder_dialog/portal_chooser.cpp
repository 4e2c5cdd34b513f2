/*
 * Asks the desktop portal for a file chooser over D-Bus and hands its answer to a polling caller.
 * PortalChooser::ask subscribes to the Response signal and then sends OpenFile; on_reply records
 * the Request's path or the failure, and on_response records each answer under the path it came
 * from. poll matches the two under the mutex and turns the result into a path, a cancel or an
 * error. Destroying the chooser cancels a pending call and closes a Request that is still open.
 */
#include "platform/folder_dialog/portal_chooser.hpp"

#include <gio/gio.h>

#include <chrono>
#include <map>
#include <mutex>

#include "base/lines.hpp"
#include "platform/dbus/bus.hpp"

namespace virodada::platform {

namespace {

using dbus::from_gerror;
using dbus::VariantPtr;

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kFileChooser = "org.freedesktop.portal.FileChooser";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
constexpr uint32_t kAnswerChosen = 0, kAnswerCancelled = 1;
constexpr uint32_t kGlobPattern = 0;  // a filter entry's kind, as the portal numbers it

// Gives the error the kind that makes FolderDialog::poll go on to the dialog programs; errors made
// with fail or failf here lack it and are final there.
std::unexpected<Error> unavailable(std::string message) {
    return std::unexpected(Error(std::move(message)).with_kind(std::string(kPortalUnavailable)));
}

using Answer = dbus::PortalResponse;

// A named array, because a string literal cannot be a template argument itself.
constexpr char kPortalSignal[] = "the file chooser's signal";

}  // namespace

// Shared by the bus thread, which runs the callbacks, and the thread that polls. The callbacks
// hold its raw address, so it lives on the heap and does not move when its owner does.
struct PortalChooser::Impl {
    std::unique_ptr<dbus::Bus> bus;
    GCancellable* cancellable = g_cancellable_new();
    guint response_sub = 0;

    std::chrono::milliseconds answer_limit{};

    // Guards the fields below, which the callbacks write and poll reads.
    std::mutex mu;
    std::optional<std::string> handle;    // the Request's path, once the call returned
    std::optional<Error> call_failed;
    bool timed_out = false;  // the call had no answer within `answer_limit`
    // A map, because the Response may be served before the reply that tells which path is ours,
    // and Responses of other Requests can land here too.
    std::map<std::string, Answer> answers;  // by the Request's path
    // Set once poll has given its final answer; the destructor then has nothing to close.
    bool answered = false;

    ~Impl() {
        if (bus) {
            bus->stop([this](GDBusConnection* c) {
                // Makes a pending call finish as cancelled, and on_reply returns in that case
                // before it touches this object.
                g_cancellable_cancel(cancellable);
                std::optional<std::string> open;
                {
                    // The path is copied out so that the mutex is not held during the D-Bus calls
                    // below.
                    std::lock_guard lock(mu);
                    if (!answered && handle && !answers.contains(*handle)) open = handle;
                }
                // Closing the Request closes its dialog; the portal would
                // also close it once our connection goes.
                if (open) {
                    g_dbus_connection_call(c, kPortal, open->c_str(), kRequest, "Close", nullptr, nullptr,
                                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
                    // The Close call is only queued and its reply ignored; flushing sends it
                    // before the connection goes.
                    g_dbus_connection_flush_sync(c, nullptr, nullptr);
                }
                if (response_sub) g_dbus_connection_signal_unsubscribe(c, response_sub);
            });
        }
        // Comes after the stop above, whose function still uses the cancellable.
        g_object_unref(cancellable);
    }

    static void on_response(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
                            GVariant* params, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        auto answer = dbus::portal_response(params);
        if (!answer) return;
        std::lock_guard lock(self->mu);
        self->answers[path] = std::move(*answer);
    }

    static void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        // Tested before data is used, since after a cancel the Impl it points to may be gone.
        if (!reply && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            g_error_free(error);
            return;  // dropped: nobody waits any more
        }
        auto* self = static_cast<Impl*>(data);
        std::lock_guard lock(self->mu);
        if (!reply) {
            // A portal started on demand that waits on a backend which
            // never answers takes the request late, or never.
            self->timed_out = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
            self->call_failed = from_gerror(error);
            return;
        }
        const gchar* path = nullptr;
        g_variant_get(reply, "(&o)", &path);
        // "&o" only borrows the string from reply, so it is copied before the unref below.
        self->handle = path;
        g_variant_unref(reply);
    }
};

namespace {

// Returns a floating variant that g_dbus_connection_call takes over, so the caller frees nothing.
GVariant* open_file_args(const PortalAsk& ask, const std::string& token) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(TRUE));
    // A portal that does not know it leaves it out (xdg-desktop-portal took
    // it for OpenFile only after 1.16).
    if (ask.start)
        g_variant_builder_add(&options, "{sv}", "current_folder", g_variant_new_bytestring(ask.start->c_str()));
    if (ask.directory) {
        g_variant_builder_add(&options, "{sv}", "directory", g_variant_new_boolean(TRUE));
    } else if (!ask.extensions.empty()) {
        // Builds a list of one filter. For the name "Audio" and the extensions wav and flac it is
        // [("Audio", [(0, "*.wav"), (0, "*.flac")])].
        GVariantBuilder patterns;
        g_variant_builder_init(&patterns, G_VARIANT_TYPE("a(us)"));
        for (const std::string& e : ask.extensions)
            g_variant_builder_add(&patterns, "(us)", kGlobPattern, ("*." + e).c_str());
        GVariantBuilder filters;
        g_variant_builder_init(&filters, G_VARIANT_TYPE("a(sa(us))"));
        // Adding a builder to another ends and consumes it, so patterns needs no clearing of its
        // own.
        g_variant_builder_add(&filters, "(sa(us))", ask.filter.empty() ? "Files" : ask.filter.c_str(), &patterns);
        g_variant_builder_add(&options, "{sv}", "filters", g_variant_builder_end(&filters));
    }
    return g_variant_new("(ssa{sv})", ask.parent_window.c_str(), ask.title.c_str(), &options);
}

}  // namespace

PortalChooser::PortalChooser(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PortalChooser::~PortalChooser() = default;

Result<std::unique_ptr<PortalChooser>> PortalChooser::ask(const PortalAsk& ask) {
    auto impl = std::make_unique<Impl>();
    impl->answer_limit = ask.answer_limit;
    Impl* raw = impl.get();
    const std::string token = dbus::portal_token();
    // Set up with the bus thread's context current, so the signal and the
    // reply are both served there.
    auto bus = dbus::Bus::open("vd-chooser", [&](GDBusConnection* c) -> Result<void> {
        // The path is left open because it is known only from the reply, so every Request's
        // Response is taken and poll picks ours by handle.
        raw->response_sub = g_dbus_connection_signal_subscribe(
            c, nullptr, kRequest, "Response", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            Shielded<kPortalSignal, Impl::on_response>::call, raw, nullptr);
        // The limit covers only the reply that carries the handle, not the time the user takes.
        // The "(o)" type turns a reply of another shape into an error, so on_reply can unpack it
        // without a check.
        g_dbus_connection_call(c, kPortal, kPortalPath, kFileChooser, "OpenFile", open_file_args(ask, token),
                               G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, int(ask.answer_limit.count()), raw->cancellable,
                               Shielded<kPortalSignal, Impl::on_reply>::call, raw);
        return {};
    });
    // Only a failure to set up the bus shows here; a refused or unanswered OpenFile call comes out
    // of poll later.
    if (!bus) return unavailable(fmt::format("no desktop portal: {:#}", bus.error()));
    impl->bus = std::move(*bus);
    return std::unique_ptr<PortalChooser>(new PortalChooser(std::move(impl)));
}

std::optional<Result<std::optional<std::filesystem::path>>> PortalChooser::poll() {
    Impl& s = *impl_;
    // Declared outside the lock so that the result is unpacked after the mutex is released.
    Answer a;
    {
        std::lock_guard lock(s.mu);
        if (s.answered) return std::nullopt;
        if (s.call_failed) {
            s.answered = true;
            if (s.timed_out) {
                // Rounded up to whole seconds, so a limit of 1500 ms reads as 2 s and a short one
                // never as 0 s.
                return unavailable(fmt::format("the desktop's folder chooser did not answer within {} s",
                                               std::chrono::ceil<std::chrono::seconds>(s.answer_limit).count()));
            }
            return unavailable(fmt::format("the desktop portal has no file chooser: {}", s.call_failed->message()));
        }
        // No reply yet, so it is not known which stored answer is ours.
        if (!s.handle) return std::nullopt;
        auto it = s.answers.find(*s.handle);
        if (it == s.answers.end()) return std::nullopt;
        a = std::move(it->second);
        s.answers.erase(it);
        s.answered = true;
    }
    if (a.code == kAnswerCancelled) return std::optional<std::filesystem::path>();
    if (a.code != kAnswerChosen) {
        // The portal answers so when its backend failed or the dialog was
        // ended some other way: no choice was made.
        return unavailable(fmt::format("the desktop portal's file chooser ended without a choice (answer {})", a.code));
    }
    const gchar** uris = nullptr;
    // "^a&s" allocates only the array and borrows the strings from a.results, so g_free on the
    // array is enough. An empty list is refused like a missing one.
    if (!g_variant_lookup(a.results.get(), "uris", "^a&s", &uris) || !uris || !uris[0]) {
        g_free(uris);
        return fail("the file chooser gave no folder");
    }
    // Only the first URI counts, and it is copied before the array is freed.
    const std::string first = uris[0];
    g_free(uris);
    auto path = path_of_file_uri(first);
    if (!path) return failf("the file chooser gave {}, which is not a place on this computer", first);
    return std::optional<std::filesystem::path>(std::move(*path));
}

std::optional<std::filesystem::path> path_of_file_uri(std::string_view uri) {
    // A string_view need not end in a null byte, which the C call requires.
    const std::string text(uri);
    GError* error = nullptr;
    gchar* host = nullptr;
    gchar* path = g_filename_from_uri(text.c_str(), &host, &error);
    if (error) g_error_free(error);
    // Worked out before host is freed; the refusal itself waits until path has been freed too.
    const bool local = !host || std::string_view(host) == "localhost";
    g_free(host);
    if (!path) return std::nullopt;
    std::filesystem::path out(path);
    g_free(path);
    if (!local) return std::nullopt;
    return out;
}

}  // namespace virodada::platform
