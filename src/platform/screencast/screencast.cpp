/*
 * Obtains shared monitors from the desktop portal over the session bus and opens the PipeWire
 * connection that carries their pictures. A session is built in a fixed order: the portal's
 * version and capabilities are read, then a session is created, sources are selected and sharing
 * is started, each of these steps needing the one before it. The portal answers those three steps
 * by a signal, so signal handlers put the answers into a map under a mutex while the calling
 * thread waits on a condition variable. The same lock guards the closed state, which the desktop
 * can set at any moment. The functions at the end keep the restore token in a small file between
 * runs.
 */
#include "platform/screencast/screencast.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>

#include "base/fsio/fsio.hpp"
#include "base/lines.hpp"
#include "base/sys/small_file.hpp"
#include "platform/dbus/bus.hpp"

namespace virodada::screencast {

namespace {

using platform::dbus::from_gerror;
using platform::dbus::VariantPtr;
using Steady = std::chrono::steady_clock;

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
constexpr const char* kSessionInterface = "org.freedesktop.portal.Session";
// A bit of the portal's source-type mask: it is tested in AvailableSourceTypes and sent back as
// the wanted type.
constexpr uint32_t kSourceMonitor = 1;
constexpr uint32_t kPersistUntilRevoked = 2;
constexpr uint32_t kCursorModesSince = 2;   // the interface version that added cursor modes
constexpr uint32_t kPersistSince = 4;       // … and restore tokens
// The cancel callback cannot wake the condition variable, so a waiting step wakes at least this
// often to ask it. A cancel is therefore noticed about a tenth of a second late at worst, plus the
// time the callback takes.
constexpr auto kWaitSlice = 100ms;
// Bounds how long a Close call, and so the destruction of a session, can block on a portal that
// does not answer.
constexpr auto kCloseLimit = 5s;
// The bus daemon answers a question about its names at once.
constexpr auto kBusQueryLimit = 2s;
constexpr size_t kTokenFileLimit = 4096;

// The kind lets a caller tell a refusal from a timeout or a missing portal without parsing the
// message.
std::unexpected<Error> fail_kind(std::string_view kind, std::string message) {
    return std::unexpected(Error(std::move(message)).with_kind(std::string(kind)));
}

using Answer = platform::dbus::PortalResponse;

// The "&s" format borrows the text from the dictionary, so it is copied to outlive the reply. A
// missing key and a value of another type both give nullopt.
std::optional<std::string> lookup_string(GVariant* dict, const char* key) {
    const gchar* s = nullptr;
    if (!g_variant_lookup(dict, key, "&s", &s) || !s) return std::nullopt;
    return std::string(s);
}

}  // namespace

// Takes the first mode of the list whose bit is set, so the order of the list is the order of
// preference: a mask with Metadata and Hidden but not Embedded gives Metadata. A mask with none of
// the three bits gives nullopt.
std::optional<CursorMode> choose_cursor_mode(uint32_t available) {
    for (CursorMode m : {CursorMode::Embedded, CursorMode::Metadata, CursorMode::Hidden}) {
        if (available & uint32_t(m)) return m;
    }
    return std::nullopt;
}

// The state shared with the signal handlers, which hold a raw pointer to it; it must stay at one
// address until the bus has stopped. `mu` guards answers, session_path, closed and on_closed. The
// streams, cursor and restore token are written by start before the session is handed out and not
// changed afterwards, which is why their getters take no lock.
struct Session::Impl {
    std::unique_ptr<platform::dbus::Bus> bus;
    // Zero means not subscribed, which the destructor checks before it unsubscribes.
    guint response_sub = 0;
    guint closed_sub = 0;
    std::string sender;  // our unique name as the portal writes it in paths

    mutable std::mutex mu;
    std::condition_variable cv;
    // A Response can arrive before the method call that caused it has returned its path; kept
    // here, it is found as soon as the wait begins.
    std::map<std::string, Answer> answers;  // request path → its Response
    // Empty until CreateSession has been answered; the destructor then has no session to close.
    std::string session_path;
    bool closed = false;
    std::function<void()> on_closed;

    std::vector<SharedStream> streams;
    CursorMode cursor = CursorMode::Hidden;
    std::optional<std::string> restore_token;

    // Runs for a finished session as well as for a start that failed halfway, so each part may be
    // absent; without a bus nothing was subscribed or created.
    ~Impl() {
        if (!bus) return;
        std::string path;
        {
            // Marking the session closed and dropping the handler first keeps the Closed signal
            // from reporting an end that the owner itself asked for. A session the desktop has
            // already closed leaves the path empty and is not closed again.
            std::lock_guard lock(mu);
            if (!closed) path = session_path;
            closed = true;
            on_closed = nullptr;
        }
        // The call blocks, so it is made after the lock is released; the signal handlers need that
        // lock.
        if (!path.empty()) close_quietly(path, kSessionInterface);
        // The handlers must be gone before the members are destroyed, since they lock `mu` through
        // the raw pointer.
        bus->stop([this](GDBusConnection* c) {
            if (response_sub) g_dbus_connection_signal_unsubscribe(c, response_sub);
            if (closed_sub) g_dbus_connection_signal_unsubscribe(c, closed_sub);
        });
    }

    // Closes the portal's session or request at `path`; one already gone
    // needs nothing more.
    void close_quietly(const std::string& path, const char* interface) {
        GError* error = nullptr;
        // Without the no-auto-start flag, closing something on a portal that has exited would
        // start the portal again just for this call.
        GVariant* r = g_dbus_connection_call_sync(bus->connection(), kPortal, path.c_str(), interface, "Close", nullptr,
                                                  nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                  int(std::chrono::milliseconds(kCloseLimit).count()), nullptr, &error);
        if (r) g_variant_unref(r);
        if (error) g_error_free(error);
    }

    static void on_response(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
                            GVariant* params, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        auto answer = platform::dbus::portal_response(params);
        // A malformed Response is dropped; its waiter then ends by its own limit or by a cancel.
        if (!answer) return;
        {
            std::lock_guard lock(self->mu);
            self->answers[path] = std::move(*answer);
        }
        self->cv.notify_all();
    }

    static void on_session_closed(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
                                  GVariant*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        std::function<void()> handler;
        {
            std::lock_guard lock(self->mu);
            // The subscription is not bound to one path, so signals about other sessions are
            // filtered out here, as is a second Closed for this one.
            if (self->closed || self->session_path != path) return;
            self->closed = true;
            // Moved out under the lock and run after it is released: the handler runs at most
            // once, and it may call closed() without deadlocking.
            handler = std::move(self->on_closed);
        }
        self->cv.notify_all();
        if (handler) handler();
    }

    std::string token() { return platform::dbus::portal_token(); }

    std::string request_path(const std::string& token) const {
        return fmt::format("{}/request/{}/{}", kPortalPath, sender, token);
    }

    // A reply that does not match `reply_type` comes back as an error, so callers can unpack a
    // successful reply without checking its outer shape. `limit` covers this one round trip, not a
    // dialog the method may open.
    Result<VariantPtr> call(const char* interface, const char* path, const char* method, GVariant* args,
                            const char* reply_type, std::chrono::milliseconds limit, GUnixFDList** fds = nullptr) {
        GError* error = nullptr;
        // The portal is started on demand by the bus, as desktops install it.
        GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
            bus->connection(), kPortal, path, interface, method, args, reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
            G_DBUS_CALL_FLAGS_NONE, int(limit.count()), nullptr, fds, nullptr, &error);
        if (!reply) return std::unexpected(from_gerror(error).add_context(fmt::format("portal {}", method)));
        return VariantPtr(reply);
    }

    // Waits for the Response of the request at `path`. A dialog step can be
    // given up by the caller; then the request is withdrawn.
    Result<VariantPtr> await(const std::string& path, std::string_view step, std::chrono::milliseconds limit,
                             const std::function<bool()>& cancelled) {
        // The deadline is fixed once on the steady clock, so neither the repeated slices nor a
        // change of the system time lengthens the wait.
        const auto deadline = Steady::now() + limit;
        for (;;) {
            {
                std::unique_lock lock(mu);
                cv.wait_for(lock, kWaitSlice, [&] { return answers.contains(path) || closed; });
                // The answer is looked for before the closed flag, the cancel and the deadline, so
                // one that has already arrived wins over all three.
                if (auto it = answers.find(path); it != answers.end()) {
                    Answer a = std::move(it->second);
                    // Each request has its own path, so an answer is used once; erasing it keeps
                    // the map from growing.
                    answers.erase(it);
                    lock.unlock();
                    // The portal's codes: 0 is success, 1 means the user cancelled, and other
                    // values mean the interaction ended in some other way.
                    switch (a.code) {
                    case 0:
                        return std::move(a.results);
                    case 1:
                        return fail_kind(kCancelled, fmt::format("the screen-sharing dialog was cancelled ({})", step));
                    default:
                        // The backend failed (wlroots answers so when it cannot capture); no dialog is implied.
                        return fail_kind(kRefused, fmt::format("the desktop's portal could not share the screen ({})", step));
                    }
                }
                if (closed && !session_path.empty()) {
                    return fail_kind(kRefused, fmt::format("the desktop closed the screen-sharing session ({})", step));
                }
            }
            // Asked once per round and with the lock released, so a slow callback does not hold up
            // the signal handlers. When the cancel and the deadline fall together, the cancel
            // decides the error.
            bool gave_up = cancelled && cancelled();
            if (gave_up || Steady::now() >= deadline) {
                close_quietly(path, kRequest);
                if (gave_up) return fail_kind(kStopped, fmt::format("screen sharing was not started ({})", step));
                return fail_kind(kTimedOut,
                                 fmt::format("the desktop did not answer within {} s ({})",
                                             std::chrono::duration_cast<std::chrono::seconds>(limit).count(), step));
            }
        }
    }

    // Calls a request method whose answer comes as a Response signal.
    Result<VariantPtr> request(const char* method, GVariant* args, std::string_view step,
                               std::chrono::milliseconds limit, const Options& options, bool dialog) {
        // Two limits apply: step_limit for the call, which returns just the request's path, and
        // `limit` for the Response that follows. The cancel callback is passed on for dialog steps
        // alone; other steps run to their answer or limit.
        VariantPtr handle = TRY(call(kScreenCast, kPortalPath, method, args, "(o)", options.step_limit));
        const gchar* path = nullptr;
        // "&o" points into `handle`, which must therefore stay alive while `path` is in use.
        g_variant_get(handle.get(), "(&o)", &path);
        return await(path, step, limit, dialog ? options.cancelled : std::function<bool()>{});
    }

    // Reads a property with a plain call; its value is in the reply itself, so no Response is
    // awaited.
    Result<uint32_t> property_u(const char* name, std::chrono::milliseconds limit) {
        VariantPtr v = TRY(call("org.freedesktop.DBus.Properties", kPortalPath, "Get",
                                g_variant_new("(ss)", kScreenCast, name), "(v)", limit));
        GVariant* inner = nullptr;
        // Unpacking "v" yields a new reference, which `held` releases on each way out.
        g_variant_get(v.get(), "(v)", &inner);
        VariantPtr held(inner);
        // g_variant_get_uint32 may be called only on a value of that type, and the "(v)" reply
        // says nothing about what is inside.
        if (!g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) return failf("portal property {} is not a number", name);
        return g_variant_get_uint32(inner);
    }
};

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Session::~Session() = default;

const std::vector<SharedStream>& Session::streams() const { return impl_->streams; }
CursorMode Session::cursor_mode() const { return impl_->cursor; }
const std::optional<std::string>& Session::restore_token() const { return impl_->restore_token; }

bool Session::closed() const {
    std::lock_guard lock(impl_->mu);
    return impl_->closed;
}

// If the session has already ended, the handler runs at once on the caller's thread; otherwise it
// is stored, replacing an earlier one, and runs from the Closed signal. Checking and storing under
// one lock means an end that falls in between is not lost.
void Session::on_closed(std::function<void()> handler) {
    {
        std::lock_guard lock(impl_->mu);
        if (!impl_->closed) {
            impl_->on_closed = std::move(handler);
            return;
        }
    }
    if (handler) handler();
}

Result<bool> Session::bus_name_owned(const std::string& name) {
    return TRY_CTX(impl_->bus->name_has_owner(name, int(std::chrono::milliseconds(kBusQueryLimit).count())),
                   "ask whether {} runs", name);
}

// Gives a descriptor that the caller owns. The session has to be started first, because the call
// names it by its path.
Result<sys::Fd> Session::open_pipewire_remote() {
    Impl& s = *impl_;
    GUnixFDList* fds = nullptr;
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    VariantPtr reply = TRY(s.call(kScreenCast, kPortalPath, "OpenPipeWireRemote",
                                  g_variant_new("(oa{sv})", s.session_path.c_str(), &b), "(h)",
                                  std::chrono::milliseconds(30s), &fds));
    // An "h" value is an index into the descriptor list sent with the message, not a descriptor
    // itself.
    int32_t index = -1;
    g_variant_get(reply.get(), "(h)", &index);
    if (!fds) return fail("the portal sent no PipeWire connection");
    GError* error = nullptr;
    int fd = g_unix_fd_list_get(fds, index, &error);  // a duplicate, ours to close
    // Dropping the list closes the descriptors it holds; the duplicate taken above stays open.
    g_object_unref(fds);
    if (fd < 0) return std::unexpected(from_gerror(error).add_context("take the PipeWire connection"));
    return sys::Fd(fd);
}

namespace {
// GDBus calls the signal handlers from its C code: nothing may leave them.
constexpr char kPortalSignal[] = "the desktop portal's signal";
}  // namespace

// Blocks until the desktop has shared at least one monitor or a step failed. Every early return
// destroys `impl`, which closes a session already created and ends the subscriptions, so the steps
// need no cleanup of their own.
Result<std::unique_ptr<Session>> Session::start(const Options& options) {
    auto impl = std::make_unique<Impl>();
    Impl* raw = impl.get();
    auto bus = platform::dbus::Bus::open("vd-screencast", [raw](GDBusConnection* c) -> Result<void> {
        // Subscribed while the bus is being opened, before the first request, so that a quick
        // Response is not missed. No path is given because request paths are not known until the
        // portal returns them; the handlers sort signals by path instead.
        raw->response_sub = g_dbus_connection_signal_subscribe(
            c, nullptr, kRequest, "Response", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            Shielded<kPortalSignal, Impl::on_response>::call, raw, nullptr);
        raw->closed_sub = g_dbus_connection_signal_subscribe(
            c, nullptr, kSessionInterface, "Closed", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            Shielded<kPortalSignal, Impl::on_session_closed>::call, raw, nullptr);
        return {};
    });
    if (!bus) {
        // A missing bus, a missing portal and a portal without monitors share one kind: in each
        // case this way of capturing is not available here.
        return fail_kind(kNoPortal, fmt::format("no session bus to reach the desktop portal: {:#}", bus.error()));
    }
    impl->bus = std::move(*bus);
    std::string unique = g_dbus_connection_get_unique_name(impl->bus->connection());
    if (!unique.empty() && unique.front() == ':') unique.erase(0, 1);
    for (char& ch : unique) {
        if (ch == '.') ch = '_';
    }
    impl->sender = unique;

    // Which portal this desktop has, and what it offers.
    auto version = impl->property_u("version", options.step_limit);
    if (!version) {
        return fail_kind(kNoPortal, fmt::format("this desktop has no screen-sharing portal ({})",
                                                fmt::format("{:#}", version.error())));
    }
    auto types = impl->property_u("AvailableSourceTypes", options.step_limit);
    if (!types) return fail_kind(kNoPortal, fmt::format("the screen-sharing portal lists no sources: {:#}", types.error()));
    // A bit test, because the portal may offer several types: a mask of 3 (monitors and windows)
    // passes, 2 (windows alone) does not.
    if (!(*types & kSourceMonitor)) return fail_kind(kNoPortal, "the screen-sharing portal cannot share monitors");
    std::optional<CursorMode> cursor;
    // Tells apart two reasons for an empty `cursor`: version 1 has no such property and ends as
    // Embedded, while version 2 with a mask of 0 was asked, offered nothing and ends as Hidden.
    bool cursor_known = false;
    if (*version >= kCursorModesSince) {
        auto modes = TRY_CTX(impl->property_u("AvailableCursorModes", options.step_limit), "portal cursor modes");
        cursor = choose_cursor_mode(modes);
        cursor_known = true;
    }

    // The session.
    {
        // Each request gets a fresh token, which the portal makes part of the request's path; the
        // session token does the same for the session's path.
        const std::string handle = impl->token();
        const std::string session_token = impl->token();
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(handle.c_str()));
        g_variant_builder_add(&b, "{sv}", "session_handle_token", g_variant_new_string(session_token.c_str()));
        VariantPtr results = TRY(impl->request("CreateSession", g_variant_new("(a{sv})", &b), "create session",
                                               options.step_limit, options, false));
        auto path = lookup_string(results.get(), "session_handle");
        if (!path) return fail("the portal created no session");
        // The signal handler compares against this path, so it is written under the lock. From
        // here on the destructor has a session to close.
        std::lock_guard lock(impl->mu);
        impl->session_path = *path;
    }

    // The monitors, asked for once and kept where the desktop can.
    {
        const std::string handle = impl->token();
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(handle.c_str()));
        g_variant_builder_add(&b, "{sv}", "types", g_variant_new_uint32(kSourceMonitor));
        // Lets the user pick more than one monitor, which is why the answer to Start is read as a
        // list.
        g_variant_builder_add(&b, "{sv}", "multiple", g_variant_new_boolean(TRUE));
        if (cursor) g_variant_builder_add(&b, "{sv}", "cursor_mode", g_variant_new_uint32(uint32_t(*cursor)));
        // Older portals do not know these options, so a stored token is left unused there and the
        // user is asked again.
        if (*version >= kPersistSince) {
            g_variant_builder_add(&b, "{sv}", "persist_mode", g_variant_new_uint32(kPersistUntilRevoked));
            if (options.restore_token) {
                g_variant_builder_add(&b, "{sv}", "restore_token",
                                      g_variant_new_string(options.restore_token->c_str()));
            }
        }
        // Some desktops show their picker at this step already, hence the dialog limit and the
        // cancel. The answer's content is not needed, just its success.
        TRY(impl->request("SelectSources", g_variant_new("(oa{sv})", impl->session_path.c_str(), &b),
                          "choose monitors", options.dialog_limit, options, true));
    }
    // Before cursor modes the desktop painted the cursor in; a desktop that
    // offers none sends it the way it likes, so it is not drawn a second time.
    impl->cursor = cursor.value_or(cursor_known ? CursorMode::Hidden : CursorMode::Embedded);

    // The start, where most desktops show their dialog.
    {
        const std::string handle = impl->token();
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(handle.c_str()));
        VariantPtr results = TRY(impl->request("Start", g_variant_new("(osa{sv})", impl->session_path.c_str(), "", &b),
                                               "start sharing", options.dialog_limit, options, true));
        // A restore token serves once, so the one in this answer has to take the place of the one
        // sent. Without one, the value becomes nullopt.
        impl->restore_token = lookup_string(results.get(), "restore_token");
        // Gives null both when the key is missing and when its type differs; an empty list passes
        // here and is refused after the loop.
        GVariant* streams = g_variant_lookup_value(results.get(), "streams", G_VARIANT_TYPE("a(ua{sv})"));
        if (!streams) return fail_kind(kRefused, "the desktop shared no monitor");
        VariantPtr held(streams);
        GVariantIter it;
        g_variant_iter_init(&it, streams);
        uint32_t node = 0;
        GVariant* props = nullptr;
        while (g_variant_iter_next(&it, "(u@a{sv})", &node, &props)) {
            // "@a{sv}" hands out a new reference in every round, which has to be released each
            // time.
            VariantPtr p(props);
            SharedStream s;
            s.node_id = node;
            int32_t a = 0, b2 = 0;
            // Position, size and source type are optional in the portal's answer; a lookup that
            // fails leaves the field at its default.
            if (g_variant_lookup(props, "position", "(ii)", &a, &b2)) s.position = {a, b2};
            if (g_variant_lookup(props, "size", "(ii)", &a, &b2)) s.size = {a, b2};
            uint32_t type = 0;
            if (g_variant_lookup(props, "source_type", "u", &type)) s.source_type = type;
            impl->streams.push_back(s);
        }
        if (impl->streams.empty()) return fail_kind(kRefused, "the desktop shared no monitor");
    }
    return std::unique_ptr<Session>(new Session(std::move(impl)));
}

// Having no file is a success without a token, as before a first run; a file that cannot be read
// or holds something else is an error.
Result<std::optional<std::string>> load_restore_token(const std::filesystem::path& file) {
    auto text = sys::read_small_file(file, kTokenFileLimit);
    if (!text) {
        if (text.error().is_not_found()) return std::optional<std::string>{};
        return std::unexpected(std::move(text).error());
    }
    std::string t = *text;
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
    // The frontend refuses any other token outright, which would fail every
    // take until the file went.
    if (!is_uuid(t)) return fail_kind(kBadToken, fmt::format("{} holds no screen-share token", file.string()));
    return std::optional<std::string>(std::move(t));
}

// Checks the form alone: 36 characters, hexadecimal in either case, in groups of 8, 4, 4, 4 and
// 12. The version digits are not looked at, and surrounding blanks or line ends make it fail, so
// the loader strips line ends first.
bool is_uuid(std::string_view text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); i++) {
        const char ch = text[i];
        // The hyphens follow from the group lengths: 8, then 8+1+4 = 13, 13+1+4 = 18 and 18+1+4 =
        // 23.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (ch != '-') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(ch))) {
            return false;
        }
    }
    return true;
}

// No token removes the file, so that a used one is not offered again. The newline added here is
// stripped again on loading.
Result<void> save_restore_token(const std::filesystem::path& file, const std::optional<std::string>& token) {
    if (!token) return transcript::fsio::remove_if_exists(file);
    return transcript::fsio::write_atomic(file, *token + "\n");
}

}  // namespace virodada::screencast
