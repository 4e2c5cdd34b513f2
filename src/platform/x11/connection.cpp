#include "platform/x11/connection.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/randr.h>
#include <xcb/shm.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "base/big_endian.hpp"
#include "base/lines.hpp"
#include "base/sys/net.hpp"
#include "base/sys/sys.hpp"

namespace virodada::x11 {

namespace fs = std::filesystem;

Conn::~Conn() {
    if (c) xcb_disconnect(c);
}

std::string error_text(const xcb_generic_error_t* e) {
    if (!e) return "no reply from the X server";
    return fmt::format("X error {} (request {}.{})", int(e->error_code), int(e->major_code),
                       int(e->minor_code));
}

namespace {

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
    auto cookie = xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name);
    Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(c, cookie, nullptr));
    return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
}

}  // namespace

fs::path socket_dir() {
    const char* v = std::getenv(kSocketDirEnv);
    return v && *v ? fs::path(v) : fs::path("/tmp/.X11-unix");
}

std::optional<LocalDisplay> local_display(std::string_view name) {
    if (name.starts_with("unix:")) name.remove_prefix(4);
    if (!name.starts_with(":")) return std::nullopt;
    name.remove_prefix(1);
    auto decimal = [](std::string_view s) -> std::optional<int> {
        int v = 0;
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < 0 || v > 65535) return std::nullopt;
        return v;
    };
    LocalDisplay d;
    if (size_t dot = name.find('.'); dot != std::string_view::npos) {
        auto screen = decimal(name.substr(dot + 1));
        if (!screen) return std::nullopt;
        d.screen = *screen;
        name = name.substr(0, dot);
    }
    auto n = decimal(name);
    if (!n) return std::nullopt;
    d.number = *n;
    return d;
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kCookieName = "MIT-MAGIC-COOKIE-1";
constexpr uint16_t kFamilyInternet = 0;
constexpr uint16_t kFamilyInternet6 = 6;
constexpr uint16_t kFamilyLocal = 256;
constexpr uint16_t kFamilyWild = 65535;
constexpr int kTcpPortBase = 6000;
constexpr size_t kAuthorityCap = 1 << 20;

struct Cookie {
    std::string name, data;
    fs::path file;  // where it was found
};

// Who the authority file's entries are for, as libxcb names the server it
// connected to: this computer by its host name (a local socket, or TCP to
// the loopback address), else the peer's IPv4 or IPv6 address.
struct AuthFor {
    uint16_t family = kFamilyLocal;
    std::string address;
};

// The entry libXau would pick for that server's display `number`: the
// first for it (or for any) and for that display (or for any) with a magic
// cookie.
std::optional<Cookie> cookie_in(std::string_view file, int number, const AuthFor& server) {
    size_t pos = 0;
    auto u16 = [&]() -> std::optional<uint16_t> {
        if (file.size() - pos < 2) return std::nullopt;
        const auto v = uint16_t(read_big_endian(file.data() + pos, 2));
        pos += 2;
        return v;
    };
    auto counted = [&]() -> std::optional<std::string_view> {
        auto n = u16();
        if (!n || file.size() - pos < *n) return std::nullopt;
        std::string_view v = file.substr(pos, *n);
        pos += *n;
        return v;
    };
    const std::string want = std::to_string(number);
    while (pos < file.size()) {
        auto family = u16();
        auto address = counted(), num = counted(), name = counted(), data = counted();
        if (!family || !address || !num || !name || !data) return std::nullopt;
        bool here = *family == kFamilyWild || (*family == server.family && *address == server.address);
        bool display = num->empty() || *num == want;
        if (here && display && *name == kCookieName) return Cookie{std::string(*name), std::string(*data)};
    }
    return std::nullopt;
}

// The cookie for display `number` of `server`, from a file of this user's
// that is no symbolic link; none when there is no such file or entry. Its
// open never waits, and a FIFO, folder or device in its place is refused.
Result<std::optional<Cookie>> read_cookie(const std::optional<fs::path>& named, int number, const AuthFor& server) {
    fs::path file;
    if (named) {
        file = *named;
    } else if (const char* v = std::getenv("XAUTHORITY"); v && *v) {
        file = v;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        file = fs::path(home) / ".Xauthority";
    }
    if (file.empty()) return std::nullopt;
    auto fd = sys::open(file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!fd) return std::nullopt;
    auto st = sys::fstat(fd->get());
    if (!st) return std::nullopt;
    if (!S_ISREG(st->st_mode)) {
        return failf("{} is {}, not an X authority file", file.string(), sys::file_kind(st->st_mode));
    }
    if (st->st_uid != ::getuid()) return std::nullopt;
    auto bytes = sys::read_to_end(fd->get(), kAuthorityCap);
    if (!bytes) return std::nullopt;
    auto cookie = cookie_in(*bytes, number, server);
    if (cookie) cookie->file = file;
    return cookie;
}

AuthFor this_computer() {
    auto host = sys::host_name();
    return {kFamilyLocal, host ? *host : std::string()};
}

// Shuts the socket down at the deadline, which ends whatever libxcb waits
// for on it; disarmed and joined as it goes. It works on a descriptor of
// its own: libxcb closes the one it was given when the set-up fails, and by
// the deadline that number may be another thread's file.
class Watchdog {
public:
    Watchdog(int fd, Clock::time_point deadline)
        : own_(sys::dup_fd(fd).value_or(sys::Fd{})), thread_([this, deadline] {
              std::unique_lock lock(mu_);
              if (!cv_.wait_until(lock, deadline, [this] { return done_; })) {
                  fired_ = true;
                  if (own_.valid()) sys::shutdown_socket(own_.get(), SHUT_RDWR);
              }
          }) {}
    ~Watchdog() { disarm(); }
    // Whether the deadline passed first.
    bool disarm() {
        {
            std::lock_guard lock(mu_);
            done_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
        own_.reset();
        return fired_;
    }

private:
    sys::Fd own_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false, fired_ = false;
    std::thread thread_;
};

// A stream socket connected to the socket file at `path` itself (never
// the abstract name of the same text, which any user may hold, nor what a
// link there names), whose server runs as this user or root.
Result<sys::Fd> connect_socket(const fs::path& path, Clock::time_point deadline) {
    auto connected = sys::unix_connect(path, deadline);
    if (!connected) {
        const Error& e = connected.error();
        if (e.kind() == sys::kNotASocket) return failf("{} {}", path.string(), e.message());
        if (e.os_code() == ETIMEDOUT) return fail("no room to connect");
        return failf("connect: {}", e.message());
    }
    sys::Fd fd = std::move(*connected);
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
        return failf("ask who serves it: {}", Error::from_errno(errno).message());
    }
    if (peer.uid != ::getuid() && peer.uid != 0) return fail("it is served by another user");
    return fd;
}

xcb_screen_t* screen_of(xcb_connection_t* c, int number) {
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; it.rem && i < number; ++i) xcb_screen_next(&it);
    return it.rem ? it.data : nullptr;
}

// The set-up answered and one round trip made, within the deadline that
// `guard` keeps.
Result<Opened> finish(xcb_connection_t* c, int screen, const std::string& name, Watchdog& guard) {
    Opened o{c, nullptr, name};
    auto close = [&] { xcb_disconnect(c); };
    if (!xcb_connection_has_error(c)) {
        MallocPtr<xcb_get_input_focus_reply_t> focus(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }
    const bool late = guard.disarm();
    if (late) {
        close();
        return failf("the X server on {} does not answer", name);
    }
    if (int err = xcb_connection_has_error(c)) {
        close();
        if (err == XCB_CONN_CLOSED_INVALID_SCREEN) return failf("X display {} has no screen {}", name, screen);
        return failf("cannot open X display {} (connection error {})", name, err);
    }
    o.screen = screen_of(c, screen);
    if (!o.screen) {
        close();
        return failf("X display {} has no screen {}", name, screen);
    }
    return o;
}

}  // namespace

namespace {

// A display reached over TCP, named as libxcb reads it: "[tcp/]host:N[.S]",
// an IPv6 host in brackets.
struct NetworkDisplay {
    std::string host;
    LocalDisplay number;
};

std::optional<NetworkDisplay> network_display(std::string_view name) {
    if (size_t slash = name.rfind('/'); slash != std::string_view::npos) {
        const std::string_view protocol = name.substr(0, slash);
        if (protocol != "tcp" && protocol != "inet" && protocol != "inet6") return std::nullopt;
        name.remove_prefix(slash + 1);
    }
    const size_t colon = name.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    NetworkDisplay d;
    d.host = std::string(name.substr(0, colon));
    if (d.host == "unix") return std::nullopt;
    auto number = local_display(name.substr(colon));
    if (!number || kTcpPortBase + number->number > 65535) return std::nullopt;
    d.number = *number;
    if (d.host.size() > 2 && d.host.front() == '[' && d.host.back() == ']') {
        d.host = d.host.substr(1, d.host.size() - 2);
    }
    return d;
}

// The first of the host's addresses that accepts within the deadline.
Result<sys::Fd> connect_tcp(const NetworkDisplay& d, Clock::time_point deadline) {
    const auto addresses = TRY(sys::resolve_tcp(d.host, uint16_t(kTcpPortBase + d.number.number)));
    Result<sys::Fd> last = fail("the name has no address");
    for (const sys::SocketAddress& a : addresses) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return fail("no answer in time");
        last = sys::tcp_connect(a, left);
        if (last) return last;
    }
    return last;
}

// The server at the other end as libxcb names it for its cookie: the
// loopback address is this computer.
AuthFor peer_of(int fd) {
    auto peer = sys::peer_address(fd);
    if (!peer) return this_computer();
    const auto* storage = &peer->storage;
    auto v4 = [](const in_addr& a) -> AuthFor {
        if (a.s_addr == htonl(INADDR_LOOPBACK)) return this_computer();
        return {kFamilyInternet, std::string(reinterpret_cast<const char*>(&a), sizeof a)};
    };
    if (storage->ss_family == AF_INET) return v4(reinterpret_cast<const sockaddr_in*>(storage)->sin_addr);
    if (storage->ss_family == AF_INET6) {
        const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(storage)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&a)) {
            in_addr mapped{};
            std::memcpy(&mapped, a.s6_addr + 12, sizeof mapped);
            return v4(mapped);
        }
        if (IN6_IS_ADDR_LOOPBACK(&a)) return this_computer();
        return {kFamilyInternet6, std::string(reinterpret_cast<const char*>(a.s6_addr), sizeof a.s6_addr)};
    }
    return this_computer();
}

// How much of a server's reason for a refusal is quoted.
constexpr size_t kReasonCap = 200;

// The server's answer to the connection set-up: the whole reply when it
// lets us in, else its reason.
struct SetupAnswer {
    bool accepted = false;
    size_t request_size = 0;  // of the request that was answered
    std::string reply;   // header and body, as libxcb reads them
    std::string reason;  // of a refusal
};

// Waits for `fd` to be readable until `deadline`; false past it.
bool readable_by(int fd, Clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int n = ::poll(&p, 1, int(left));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return true;  // the read says what is wrong
    }
}

Result<void> read_exactly(int fd, char* out, size_t n, Clock::time_point deadline) {
    size_t done = 0;
    while (done < n) {
        ssize_t got = ::recv(fd, out + done, n - done, 0);
        if (got > 0) {
            done += size_t(got);
            continue;
        }
        if (got == 0) return fail("the server closed the connection");
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return fail_errno(errno);
        if (!readable_by(fd, deadline)) return fail_errno(ETIMEDOUT);
    }
    return {};
}

// The set-up request libxcb would send (the X protocol 11.0 in this
// machine's byte order, with the cookie), and the server's answer to it.
Result<SetupAnswer> ask_setup(int fd, const xcb_auth_info_t* auth, Clock::time_point deadline) {
    xcb_setup_request_t request{};
    request.byte_order = std::endian::native == std::endian::big ? 0x42 : 0x6c;
    request.protocol_major_version = X_PROTOCOL;
    request.protocol_minor_version = X_PROTOCOL_REVISION;
    std::string out(reinterpret_cast<const char*>(&request), sizeof request);
    auto padded = [&](const char* data, int len) {
        out.append(data, size_t(len));
        out.append(size_t(-len & 3), '\0');
    };
    if (auth) {
        reinterpret_cast<xcb_setup_request_t*>(out.data())->authorization_protocol_name_len = uint16_t(auth->namelen);
        reinterpret_cast<xcb_setup_request_t*>(out.data())->authorization_protocol_data_len = uint16_t(auth->datalen);
        padded(auth->name, auth->namelen);
        padded(auth->data, auth->datalen);
    }
    for (size_t sent = 0; sent < out.size();) {
        ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n >= 0) {
            sent += size_t(n);
        } else if (errno != EINTR) {
            // A fresh connection takes the few bytes of a request at once.
            return fail_errno(errno);
        }
    }
    SetupAnswer answer;
    answer.request_size = out.size();
    // Every answer opens as a refusal's header does: the status, then the
    // length of the rest in 4-byte words at the same place.
    answer.reply.resize(sizeof(xcb_setup_failed_t));
    TRY(read_exactly(fd, answer.reply.data(), answer.reply.size(), deadline));
    xcb_setup_failed_t head{};
    std::memcpy(&head, answer.reply.data(), sizeof head);
    answer.reply.resize(sizeof head + size_t(head.length) * 4);
    TRY(read_exactly(fd, answer.reply.data() + sizeof head, size_t(head.length) * 4, deadline));
    // 0: failed, the reason's length in the header; 2: more
    // authentication asked, its text the whole body; 1: accepted.
    answer.accepted = head.status == 1;
    if (head.status == 0) {
        answer.reason = answer.reply.substr(sizeof head, head.reason_len);
    } else if (head.status != 1) {
        answer.reason = answer.reply.substr(sizeof head);
    }
    while (!answer.reason.empty() && (answer.reason.back() == '\n' || answer.reason.back() == '\0' ||
                                      answer.reason.back() == ' ')) {
        answer.reason.pop_back();
    }
    return answer;
}

// An xcb connection on `fd` whose set-up the server has already accepted
// with `reply`. libxcb insists on speaking the set-up itself, so it speaks
// it over a socket pair that answers as a server does: the reply only once
// the whole request (`request_size` bytes) has come, since libxcb reads
// what it finds while it writes and would take an early reply for events.
// Then the server's socket takes the pair's place under the connection's
// descriptor. libxcb reads exactly the reply's bytes, so nothing of the
// server's is left behind in the pair.
Result<xcb_connection_t*> connection_over(sys::Fd fd, const std::string& reply, size_t request_size,
                                          xcb_auth_info_t* auth, Clock::time_point deadline) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return fail_errno(errno);
    sys::Fd ours(pair[1]);
    std::thread feed([&] {
        std::string request(request_size, '\0');
        for (size_t got = 0; got < request.size();) {
            // A request shorter than ours would leave libxcb waiting: the
            // pair's end at the deadline ends that wait.
            if (!readable_by(ours.get(), deadline)) {
                sys::shutdown_socket(ours.get(), SHUT_RDWR);
                return;
            }
            ssize_t n = ::recv(ours.get(), request.data() + got, request.size() - got, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (n > 0) {
                got += size_t(n);
            } else if (n == 0 || errno != EINTR) {
                return;  // libxcb gave up and closed its end
            }
        }
        for (size_t sent = 0; sent < reply.size();) {
            ssize_t n = ::send(ours.get(), reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += size_t(n);
            } else if (n < 0 && errno != EINTR) {
                return;
            }
        }
    });
    xcb_connection_t* c = xcb_connect_to_fd(pair[0], auth);
    feed.join();
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return fail("libxcb did not take the set-up");
    }
    TRY(sys::set_nonblocking(fd.get()));
    if (::dup3(fd.get(), xcb_get_file_descriptor(c), O_CLOEXEC) < 0) {
        const int err = errno;
        xcb_disconnect(c);
        return fail_errno(err);
    }
    return c;
}

// The refusal of a server in our words, the server's own reason quoted.
std::string refusal_text(const std::optional<Cookie>& cookie, const std::string& reason) {
    std::string said = reason.size() > kReasonCap ? reason.substr(0, kReasonCap) + "…" : reason;
    said = said.empty() ? std::string() : fmt::format(" (it said \"{}\")", printable(said));
    if (!cookie) {
        return fmt::format("its server lets in only clients with its cookie, and no authority file of this user's "
                           "holds one for it{}",
                           said);
    }
    return fmt::format("its server refused the cookie from {}{}", printable(cookie->file.string()), said);
}

// The set-up of a connected socket, with the cookie for `server`.
Result<Opened> set_up(sys::Fd fd, const Server& server, int number, int screen, const AuthFor& peer,
                      const std::string& name, Clock::time_point deadline) {
    std::optional<Cookie> cookie;
    if (!server.authority || !server.authority->empty()) {
        auto read = read_cookie(server.authority, number, peer);
        if (!read) return failf("cannot open X display {}: {}", name, read.error().to_string());
        cookie = std::move(*read);
    }
    xcb_auth_info_t auth{};
    if (cookie) {
        auth.namelen = int(cookie->name.size());
        auth.name = cookie->name.data();
        auth.datalen = int(cookie->data.size());
        auth.data = cookie->data.data();
    }
    Watchdog guard(fd.get(), deadline);
    // libxcb would write a refusal's reason on standard error itself, as a
    // line of no program's: the set-up is asked here, and its refusal said
    // in the error.
    auto answer = ask_setup(fd.get(), cookie ? &auth : nullptr, deadline);
    if (!answer || !answer->accepted) {
        const bool late = guard.disarm();
        if (late || (!answer && answer.error().os_code() == ETIMEDOUT)) {
            return failf("the X server on {} does not answer", name);
        }
        if (!answer) return failf("cannot open X display {}: {}", name, answer.error().to_string());
        return failf("cannot open X display {}: {}", name, refusal_text(cookie, answer->reason));
    }
    auto c = connection_over(std::move(fd), answer->reply, answer->request_size, cookie ? &auth : nullptr, deadline);
    if (!c) {
        guard.disarm();
        return failf("cannot open X display {}: {}", name, c.error().to_string());
    }
    return finish(*c, screen, name, guard);
}

// One connection to the display `name`; `key` names its server for the
// connection kept open beside it.
Result<Opened> open_once(const Server& server, const std::string& name, std::string& key) {
    const auto deadline = Clock::now() + kAnswerDeadline;
    if (auto local = local_display(name)) {
        const fs::path path = server.socket_folder.value_or(socket_dir()) / ("X" + std::to_string(local->number));
        key = path.string();
        auto fd = connect_socket(path, deadline);
        if (!fd) return failf("cannot open X display {}: {}", name, fd.error().to_string());
        return set_up(std::move(*fd), server, local->number, local->screen, this_computer(), name, deadline);
    }
    // A display over the network: the connect and the set-up under the
    // same deadline.
    auto remote = network_display(name);
    if (!remote) return failf("cannot open X display {}: not a display name", name);
    key = fmt::format("{}:{}", remote->host, remote->number.number);
    auto fd = connect_tcp(*remote, deadline);
    if (!fd) return failf("cannot open X display {}: {}", name, fd.error().to_string());
    const AuthFor peer = peer_of(fd->get());
    return set_up(std::move(*fd), server, remote->number.number, remote->number.screen, peer, name, deadline);
}

// A bare X server (Xvfb, or Xorg without a display manager) resets when its
// last client goes, and closes a connection being set up at that moment. So
// from the first connection to a server on, one more stays open for the
// life of the process: the server never sees its last client of ours go
// between two of our connections.
void keep_server_open(const std::string& key, const Server& server, const std::string& name) {
    static std::mutex mu;
    // Never destroyed: the connections stay open until the process ends.
    static auto* kept = new std::map<std::string, xcb_connection_t*>;
    {
        std::lock_guard lock(mu);
        if (auto it = kept->find(key); it != kept->end()) {
            // Nothing is asked on it, but MappingNotify reaches every client;
            // reading it away also shows a server that went.
            while (xcb_generic_event_t* e = xcb_poll_for_event(it->second)) std::free(e);
            if (!xcb_connection_has_error(it->second)) return;
            xcb_disconnect(it->second);
            kept->erase(it);
        }
    }
    std::string again;
    auto held = open_once(server, name, again);
    if (!held) return;
    std::lock_guard lock(mu);
    if (!kept->emplace(key, held->c).second) xcb_disconnect(held->c);
}

}  // namespace

Result<Opened> open_connection(const Server& server) {
    const char* env = std::getenv("DISPLAY");
    const std::string name = server.display ? *server.display : (env ? env : "");
    if (name.empty()) return fail("no X display is set (DISPLAY is empty)");
    std::string key;
    Opened o = TRY(open_once(server, name, key));
    keep_server_open(key, server, name);
    return o;
}

Result<std::shared_ptr<Conn>> connect(const Server& server) {
    Opened o = TRY(open_connection(server));
    auto conn = std::make_shared<Conn>();
    conn->c = o.c;
    conn->screen = o.screen;
    conn->name = o.name;
    conn->net_wm_name = intern(conn->c, "_NET_WM_NAME");
    conn->utf8_string = intern(conn->c, "UTF8_STRING");
    conn->wm_state = intern(conn->c, "WM_STATE");
    conn->net_wm_pid = intern(conn->c, "_NET_WM_PID");
    return conn;
}

Result<void> check_shm(Conn& conn) {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn.c, &xcb_shm_id);
    if (!ext || !ext->present) {
        return failf("X display {} has no MIT-SHM extension", conn.name);
    }
    // A local segment proves the server shares memory with us (a remote
    // display or a separate IPC namespace cannot).
    int shmid = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    if (shmid < 0) return failf("create shared memory: {}", Error::from_errno(errno).message());
    void* addr = shmat(shmid, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
        int e = errno;
        shmctl(shmid, IPC_RMID, nullptr);
        return failf("attach shared memory: {}", Error::from_errno(e).message());
    }
    xcb_shm_seg_t seg = xcb_generate_id(conn.c);
    xcb_generic_error_t* err = xcb_request_check(conn.c, xcb_shm_attach_checked(conn.c, seg, shmid, 0));
    shmctl(shmid, IPC_RMID, nullptr);
    Result<void> result;
    if (err) {
        result = failf("X display {} cannot share memory with this process: {}", conn.name,
                       error_text(err));
        std::free(err);
    } else {
        xcb_shm_detach(conn.c, seg);
        xcb_flush(conn.c);
    }
    shmdt(addr);
    return result;
}

std::optional<std::string> property(Conn& conn, xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) {
    if (prop == XCB_ATOM_NONE) return std::nullopt;
    auto cookie = xcb_get_property(conn.c, 0, w, prop, type, 0, 4096);
    Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(conn.c, cookie, nullptr));
    if (!r || r->type == XCB_ATOM_NONE) return std::nullopt;
    int len = xcb_get_property_value_length(r.get());
    auto* data = static_cast<const char*>(xcb_get_property_value(r.get()));
    return std::string(data, data + len);
}

namespace {

std::string atom_name(Conn& conn, xcb_atom_t a) {
    Reply<xcb_get_atom_name_reply_t> r(
        xcb_get_atom_name_reply(conn.c, xcb_get_atom_name(conn.c, a), nullptr));
    if (!r) return {};
    return std::string(xcb_get_atom_name_name(r.get()), size_t(xcb_get_atom_name_name_length(r.get())));
}

std::string output_name(Conn& conn, xcb_randr_output_t out) {
    Reply<xcb_randr_get_output_info_reply_t> r(xcb_randr_get_output_info_reply(
        conn.c, xcb_randr_get_output_info(conn.c, out, XCB_CURRENT_TIME), nullptr));
    if (!r) return {};
    return std::string(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(r.get())),
                       size_t(xcb_randr_get_output_info_name_length(r.get())));
}

// The monitor's EDID block as the driver sets it on the output; empty when
// the server gives none (Xvfb, XWayland).
std::string output_edid(Conn& conn, xcb_atom_t edid, xcb_randr_output_t out) {
    if (edid == XCB_ATOM_NONE) return {};
    // 32768 units of 4 bytes: far beyond the largest EDID with extensions.
    Reply<xcb_randr_get_output_property_reply_t> r(xcb_randr_get_output_property_reply(
        conn.c, xcb_randr_get_output_property(conn.c, out, edid, XCB_GET_PROPERTY_TYPE_ANY, 0, 32768, 0, 0),
        nullptr));
    if (!r || r->type == XCB_ATOM_NONE || r->format != 8) return {};
    auto* data = reinterpret_cast<const char*>(xcb_randr_get_output_property_data(r.get()));
    return std::string(data, size_t(xcb_randr_get_output_property_data_length(r.get())));
}

xcb_atom_t existing_atom(Conn& conn, const char* name) {
    Reply<xcb_intern_atom_reply_t> r(
        xcb_intern_atom_reply(conn.c, xcb_intern_atom(conn.c, 1, uint16_t(std::strlen(name)), name), nullptr));
    return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
}

}  // namespace

Result<std::vector<Monitor>> list_monitors(Conn& conn) {
    std::vector<Monitor> out;
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn.c, &xcb_randr_id);
    if (ext && ext->present) {
        Reply<xcb_randr_query_version_reply_t> ver(xcb_randr_query_version_reply(
            conn.c, xcb_randr_query_version(conn.c, 1, 5), nullptr));
        if (ver && (ver->major_version > 1 || ver->minor_version >= 5)) {
            Reply<xcb_randr_get_monitors_reply_t> mons(xcb_randr_get_monitors_reply(
                conn.c, xcb_randr_get_monitors(conn.c, conn.root(), 1), nullptr));
            if (mons) {
                const xcb_atom_t edid = existing_atom(conn, "EDID");
                for (auto it = xcb_randr_get_monitors_monitors_iterator(mons.get()); it.rem;
                     xcb_randr_monitor_info_next(&it)) {
                    const xcb_randr_monitor_info_t* m = it.data;
                    Monitor mon;
                    mon.x = m->x;
                    mon.y = m->y;
                    mon.width = m->width;
                    mon.height = m->height;
                    mon.primary = m->primary != 0;
                    int n = xcb_randr_monitor_info_outputs_length(m);
                    if (n > 0) {
                        xcb_randr_output_t first = xcb_randr_monitor_info_outputs(m)[0];
                        mon.id = std::to_string(first);
                        mon.name = output_name(conn, first);
                        mon.edid = output_edid(conn, edid, first);
                    } else {
                        // A monitor made with no output (xrandr --setmonitor): its
                        // name atom is the only stable handle it has.
                        mon.id = std::to_string(m->name);
                    }
                    if (mon.name.empty()) mon.name = atom_name(conn, m->name);
                    out.push_back(std::move(mon));
                }
            }
        }
    }
    if (out.empty()) {
        // No RandR monitors: the whole screen is one display.
        Monitor mon;
        mon.id = "0";
        mon.name = "screen";
        mon.width = conn.screen->width_in_pixels;
        mon.height = conn.screen->height_in_pixels;
        mon.primary = true;
        out.push_back(std::move(mon));
    }
    return out;
}

namespace {

bool has_wm_state(Conn& conn, xcb_window_t w) {
    return property(conn, w, conn.wm_state, XCB_GET_PROPERTY_TYPE_ANY).has_value();
}

// The window that carries the application's properties: the top-level
// itself, or (under a reparenting window manager) the descendant with
// WM_STATE.
xcb_window_t client_of(Conn& conn, xcb_window_t w, int depth) {
    if (has_wm_state(conn, w)) return w;
    if (depth == 0) return XCB_WINDOW_NONE;
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(conn.c, xcb_query_tree(conn.c, w), nullptr));
    if (!tree) return XCB_WINDOW_NONE;
    xcb_window_t* kids = xcb_query_tree_children(tree.get());
    for (int i = 0, n = xcb_query_tree_children_length(tree.get()); i < n; ++i) {
        if (xcb_window_t found = client_of(conn, kids[i], depth - 1)) return found;
    }
    return XCB_WINDOW_NONE;
}

}  // namespace

Result<std::vector<Window>> list_windows(Conn& conn) {
    Reply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(conn.c, xcb_query_tree(conn.c, conn.root()), nullptr));
    if (!tree) return failf("cannot list the windows of X display {}", conn.name);
    xcb_window_t* kids = xcb_query_tree_children(tree.get());
    int n = xcb_query_tree_children_length(tree.get());
    std::vector<xcb_get_window_attributes_cookie_t> attr_cookies;
    std::vector<xcb_get_geometry_cookie_t> geo_cookies;
    for (int i = 0; i < n; ++i) {
        attr_cookies.push_back(xcb_get_window_attributes(conn.c, kids[i]));
        geo_cookies.push_back(xcb_get_geometry(conn.c, kids[i]));
    }
    std::vector<Window> out;
    for (int i = 0; i < n; ++i) {
        Reply<xcb_get_window_attributes_reply_t> attr(
            xcb_get_window_attributes_reply(conn.c, attr_cookies[i], nullptr));
        Reply<xcb_get_geometry_reply_t> geo(xcb_get_geometry_reply(conn.c, geo_cookies[i], nullptr));
        if (!attr || !geo) continue;  // gone meanwhile
        if (attr->_class == XCB_WINDOW_CLASS_INPUT_ONLY) continue;
        Window w;
        w.toplevel = kids[i];
        xcb_window_t client = client_of(conn, kids[i], 3);
        w.id = client ? client : kids[i];
        w.viewable = attr->map_state == XCB_MAP_STATE_VIEWABLE;
        double bw = geo->border_width;
        w.frame = {double(geo->x), double(geo->y), geo->width + 2 * bw, geo->height + 2 * bw};
        w.title = property(conn, w.id, conn.net_wm_name, conn.utf8_string);
        if (!w.title) w.title = property(conn, w.id, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY);
        if (auto cls = property(conn, w.id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING)) {
            // "instance\0class\0"
            auto nul = cls->find('\0');
            if (nul != std::string::npos) {
                std::string klass = cls->substr(nul + 1);
                if (auto end = klass.find('\0'); end != std::string::npos) klass.resize(end);
                w.app_id = klass;
            }
        }
        if (auto pid = property(conn, w.id, conn.net_wm_pid, XCB_ATOM_CARDINAL); pid && pid->size() >= 4) {
            uint32_t v = 0;
            std::memcpy(&v, pid->data(), 4);
            w.pid = int(v);
        }
        out.push_back(std::move(w));
    }
    return out;
}

}  // namespace virodada::x11
