#include "platform/user_desktop/user_desktop.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>

#include "base/sys/child.hpp"
#include "base/sys/net.hpp"
#include "base/sys/sys.hpp"
#include "base/utf8.hpp"
#include "platform/x11/x11.hpp"

namespace virodada::user_desktop {

namespace {

using namespace std::chrono_literals;

// Each tool answers at once or not at all; the host waits for the whole
// listing only a few seconds.
constexpr auto kToolDeadline = 2s;
constexpr size_t kToolOutputCap = 1 << 20;
// How much of the reasons a refusal quotes.
constexpr size_t kReasonsLimit = 160;
constexpr std::string_view kWaylandPrefix = "wayland-";
// A compositor that listens takes a connection at once.
constexpr auto kListenDeadline = 1s;

std::string env_or(const char* name, std::string fallback = {}) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : std::move(fallback);
}

std::optional<uint64_t> decimal(std::string_view s) {
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        out.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

// The value as the shell would read it: plain, or $'…' with C escapes.
std::optional<std::string> unquote(std::string_view v) {
    if (!v.starts_with("$'")) return std::string(v);
    if (v.size() < 3 || v.back() != '\'') return std::nullopt;
    std::string_view body = v.substr(2, v.size() - 3);
    std::string out;
    for (size_t i = 0; i < body.size(); ++i) {
        if (body[i] != '\\') {
            out += body[i];
            continue;
        }
        if (++i == body.size()) return std::nullopt;
        switch (body[i]) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '\\': out += '\\'; break;
        case '\'': out += '\''; break;
        case '"': out += '"'; break;
        case 'x': {
            if (i + 2 >= body.size()) return std::nullopt;
            auto hex = body.substr(i + 1, 2);
            unsigned byte = 0;
            auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), byte, 16);
            if (ec != std::errc() || end != hex.data() + hex.size()) return std::nullopt;
            out += char(byte);
            i += 2;
            break;
        }
        default: return std::nullopt;
        }
    }
    return out;
}

std::map<std::string, std::string> key_values(std::string_view text, bool shell_quoted) {
    std::map<std::string, std::string> out;
    for (std::string_view line : lines_of(text)) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        size_t eq = line.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        std::string_view value = line.substr(eq + 1);
        if (!shell_quoted) {
            out[std::string(line.substr(0, eq))] = std::string(value);
        } else if (auto v = unquote(value)) {
            out[std::string(line.substr(0, eq))] = std::move(*v);
        }
    }
    return out;
}

// One display to try, with the authority files that may open it.
struct Candidate {
    std::string display;
    std::vector<std::optional<fs::path>> authorities;
    std::string source;
};

struct Tier {
    std::string name;
    std::vector<Candidate> candidates;
};

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : std::string(sep)) + p;
    return out;
}

Error refusal(std::string_view kind, std::string text) { return Error(std::move(text)).with_kind(std::string(kind)); }

}  // namespace

Account Account::current() {
    Account a;
    a.uid = ::getuid();
    std::string pw_name, pw_dir;
    std::vector<char> buf(16384);
    passwd pw{}, *got = nullptr;
    if (::getpwuid_r(a.uid, &pw, buf.data(), buf.size(), &got) == 0 && got) {
        pw_name = got->pw_name ? got->pw_name : "";
        pw_dir = got->pw_dir ? got->pw_dir : "";
    }
    a.name = !pw_name.empty() ? pw_name : env_or("USER", std::to_string(a.uid));
    a.home = env_or("HOME", pw_dir);
    a.runtime_dir = env_or("XDG_RUNTIME_DIR", "/run/user/" + std::to_string(a.uid));
    char host[256] = {};
    if (auto own = env_or("XAUTHORITY"); !own.empty()) a.authority = own;
    if (auto named = env_or("DISPLAY"); !named.empty()) a.display = named;
    if (auto named = env_or("WAYLAND_DISPLAY"); !named.empty()) a.wayland_display = named;
    if (auto type = env_or("XDG_SESSION_TYPE"); !type.empty()) a.session_type = type;
    // "disabled:" is what the program sets where no bus was found, so that
    // no library starts one: no address of the user's.
    if (auto bus = env_or("DBUS_SESSION_BUS_ADDRESS"); !bus.empty() && bus != "disabled:") a.bus_address = bus;
    a.host = ::gethostname(host, sizeof host - 1) == 0 && host[0] ? host : "this computer";
    return a;
}

SystemSources::SystemSources(Account account, fs::path socket_dir)
    : account_(std::move(account)), socket_dir_(std::move(socket_dir)) {}

fs::path SystemSources::default_socket_dir() { return x11::socket_dir(); }

std::optional<std::string> SystemSources::tool_output(const std::vector<std::string>& argv) {
    using sys::Stdio;
    // systemctl finds the user manager through the runtime folder, which a
    // login without PAM's session set-up does not name.
    auto child = sys::Child::start(argv, {.in = Stdio::null(), .out = Stdio::pipe(), .err = Stdio::null(),
                                          .env = {{"XDG_RUNTIME_DIR", account_.runtime_dir.string()}}});
    if (!child) return std::nullopt;
    sys::CollectOptions how;
    how.out.cap = kToolOutputCap;
    how.deadline = std::chrono::steady_clock::now() + kToolDeadline;
    auto got = sys::collect(*child, how);
    if (!got || got->stopped != sys::Stopped::no || !got->status || !got->status->success()) return std::nullopt;
    return std::move(got->out);
}

std::vector<XSocket> SystemSources::x_sockets() {
    std::vector<XSocket> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(socket_dir_, ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("X")) continue;
        auto number = decimal(std::string_view(name).substr(1));
        if (!number || *number > 65535) continue;
        // The entry itself: a link there may name any socket, another
        // user's own or a server that was never this display.
        auto st = sys::lstat(entry.path());
        if (!st || !(S_ISSOCK(st->st_mode) || S_ISLNK(st->st_mode))) continue;
        out.push_back({int(*number), st->st_uid, S_ISLNK(st->st_mode), entry.path()});
    }
    std::sort(out.begin(), out.end(), [](const XSocket& a, const XSocket& b) { return a.number < b.number; });
    return out;
}

std::optional<uid_t> SystemSources::file_owner(const fs::path& path) {
    auto st = sys::stat(path);
    if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
    return st->st_uid;
}

std::optional<uid_t> SystemSources::socket_owner(const fs::path& path) {
    auto st = sys::lstat(path);
    if (!st || !S_ISSOCK(st->st_mode)) return std::nullopt;
    return st->st_uid;
}

Result<void> SystemSources::listening(const fs::path& path) {
    auto connected = sys::unix_connect(path, std::chrono::steady_clock::now() + kListenDeadline);
    if (connected) return {};
    const Error& e = connected.error();
    if (e.os_code() == ECONNREFUSED) return fail("nothing listens on it");
    if (e.os_code() == ETIMEDOUT) return fail("it does not answer");
    return std::unexpected(e);
}

std::vector<std::string> SystemSources::wayland_sockets() {
    std::vector<std::pair<uint64_t, std::string>> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(account_.runtime_dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(kWaylandPrefix)) continue;
        auto number = decimal(std::string_view(name).substr(kWaylandPrefix.size()));
        if (!number) continue;
        // "wayland-0.lock" beside it is no socket and has no number.
        if (!socket_owner(entry.path())) continue;
        found.emplace_back(*number, name);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
}

std::vector<fs::path> SystemSources::runtime_files(std::string_view prefix) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(account_.runtime_dir, ec)) {
        if (!entry.path().filename().string().starts_with(prefix)) continue;
        auto st = sys::lstat(entry.path());
        if (st && S_ISREG(st->st_mode)) out.push_back(entry.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

Result<void> SystemSources::try_display(const std::string& display, const std::optional<fs::path>& authority) {
    auto n = display_number(display);
    if (!n) return failf("{} is not a display of this computer", display);
    // The folder the sockets were looked for in is the one connected through.
    return x11::check_capture_access({display, authority ? *authority : fs::path(), socket_dir_});
}

std::map<std::string, std::string> parse_environment(std::string_view text) { return key_values(text, true); }

std::map<std::string, std::string> parse_properties(std::string_view text) { return key_values(text, false); }

std::vector<Session> parse_sessions(std::string_view text) {
    std::vector<Session> out;
    for (std::string_view line : lines_of(text)) {
        std::vector<std::string_view> words;
        size_t pos = 0;
        while (pos < line.size()) {
            size_t start = line.find_first_not_of(" \t\r", pos);
            if (start == std::string_view::npos) break;
            size_t end = line.find_first_of(" \t\r", start);
            if (end == std::string_view::npos) end = line.size();
            words.push_back(line.substr(start, end - start));
            pos = end;
        }
        // The heading and the "N sessions listed." line have no uid there.
        if (words.size() < 3) continue;
        auto uid = decimal(words[1]);
        if (!uid) continue;
        out.push_back({std::string(words[0]), uid_t(*uid), std::string(words[2])});
    }
    return out;
}

std::optional<int> display_number(std::string_view display) {
    auto d = x11::local_display(display);
    if (!d) return std::nullopt;
    return d->number;
}

Error wayland_only(const Account& me) {
    return refusal(kWaylandOnly,
                   fmt::format("{} is signed in to a Wayland desktop on {}, and this build shares X11 desktops only. "
                               "Sign in there with an X11 (Xorg) session, then check again.",
                               me.name, me.host));
}

namespace {

// What a search looks for: the X desktop `serve` shares, or any desktop a
// take can record.
enum class Want { X11, Any };

std::string reasons_text(const std::vector<std::string>& reasons) {
    std::string why = joined(reasons, "; ");
    if (why.size() > kReasonsLimit) {
        size_t cut = kReasonsLimit;
        while (cut > 0 && (static_cast<unsigned char>(why[cut]) & 0xC0) == 0x80) --cut;
        why = why.substr(0, cut) + "…";
    }
    return why;
}

// `notes` gathers what was left alone on the way.
Result<Desktop> search_with(Sources& sources, Want want, std::vector<std::string>& notes) {
    const Account& me = sources.account();

    std::vector<std::optional<fs::path>> usual;
    auto add_authority = [&](std::vector<std::optional<fs::path>>& list, const fs::path& p) {
        if (p.empty() || !p.is_absolute()) return;
        for (const auto& have : list) {
            if (have == p) return;
        }
        // Another user's file (or a link to one) is never read.
        if (sources.file_owner(p) == me.uid) list.push_back(p);
    };
    if (me.authority) add_authority(usual, *me.authority);
    add_authority(usual, me.runtime_dir / "gdm" / "Xauthority");
    // mutter writes XWayland's cookie there, under a name of its choosing.
    for (const fs::path& p : sources.runtime_files(".mutter-Xwaylandauth.")) add_authority(usual, p);
    add_authority(usual, me.home / ".Xauthority");
    auto authorities_for = [&](const std::optional<fs::path>& named) {
        std::vector<std::optional<fs::path>> list;
        if (named) add_authority(list, *named);
        for (const auto& u : usual) add_authority(list, *u);
        // An X server without access control needs no cookie.
        if (list.empty()) list.push_back(std::nullopt);
        return list;
    };
    auto x11 = [](Found f) {
        Desktop d;
        d.source = f.source;
        d.x = std::move(f);
        return d;
    };

    std::vector<std::string> tried, reasons;
    auto reason = [&](std::string why) {
        if (std::find(reasons.begin(), reasons.end(), why) == reasons.end()) reasons.push_back(std::move(why));
    };
    // The socket folder's servers. A link there is no server's, whoever
    // made it: following it could send a display's cookie to another
    // server, and two such links would make any desktop ambiguous.
    auto x_servers = [&] {
        std::vector<XSocket> out;
        for (XSocket& s : sources.x_sockets()) {
            if (!s.link) {
                out.push_back(std::move(s));
                continue;
            }
            std::string note = fmt::format("{} is a link, not an X server's socket: left alone", s.path.string());
            if (std::find(notes.begin(), notes.end(), note) == notes.end()) notes.push_back(note);
            reason(std::move(note));
        }
        return out;
    };
    // The tier's one display that lets us in, or a refusal; nullopt when none
    // does and the search goes on.
    auto decide = [&](const Tier& tier) -> std::optional<Result<Desktop>> {
        std::vector<Found> accepted;
        for (const Candidate& c : tier.candidates) {
            if (std::find(tried.begin(), tried.end(), c.display) != tried.end()) continue;
            tried.push_back(c.display);
            std::string why;
            bool in = false;
            for (const auto& auth : c.authorities) {
                auto r = sources.try_display(c.display, auth);
                if (r) {
                    accepted.push_back({c.display, auth, c.source});
                    in = true;
                    break;
                }
                why = r.error().to_string();
            }
            if (!in) reason(why);
        }
        if (accepted.size() == 1) return x11(accepted.front());
        if (accepted.size() > 1) {
            std::vector<std::string> names;
            for (const auto& a : accepted) names.push_back(a.display);
            return std::unexpected(refusal(
                kSeveral, fmt::format("{} has several X11 desktops on {} ({}, found in {}). Choose the one to share "
                                      "with a line such as export DISPLAY={} in ~/.profile there, then check again.",
                                      me.name, me.host, joined(names, ", "), tier.name, names.front())));
        }
        return std::nullopt;
    };

    // A DISPLAY of the user's own is tried first, with the same cookies.
    if (me.display) {
        if (auto n = display_number(*me.display)) {
            Tier t{std::string(kFromDisplay), {{":" + std::to_string(*n), authorities_for(std::nullopt), std::string(kFromDisplay)}}};
            if (auto r = decide(t)) return std::move(*r);
        } else {
            reason(fmt::format("DISPLAY {} is not a display of this computer", *me.display));
        }
    }

    std::vector<Tier> tiers;
    const auto env = sources.tool_output({"systemctl", "--user", "show-environment"});
    const auto user_env = env ? parse_environment(*env) : std::map<std::string, std::string>{};
    auto user_var = [&](const char* name) -> std::string {
        auto it = user_env.find(name);
        return it == user_env.end() ? std::string() : it->second;
    };
    {
        Tier t{"the systemd user environment", {}};
        if (auto n = display_number(user_var("DISPLAY"))) {
            std::optional<fs::path> named;
            if (auto a = user_var("XAUTHORITY"); !a.empty()) named = fs::path(a);
            t.candidates.push_back({":" + std::to_string(*n), authorities_for(named), t.name});
        }
        tiers.push_back(std::move(t));
    }

    bool x11_session = false, wayland_session = false;
    const auto listed = sources.tool_output({"loginctl", "list-sessions", "--no-legend"});
    {
        Tier t{"the logind sessions", {}};
        if (listed) {
            for (const Session& s : parse_sessions(*listed)) {
                if (s.uid != me.uid) continue;
                auto shown = sources.tool_output({"loginctl", "show-session", s.id, "-p", "Type", "-p", "Display"});
                if (!shown) continue;
                auto props = parse_properties(*shown);
                if (props["Type"] == "wayland") wayland_session = true;
                if (props["Type"] != "x11") continue;
                x11_session = true;
                if (auto n = display_number(props["Display"])) {
                    t.candidates.push_back({":" + std::to_string(*n), authorities_for(std::nullopt),
                                            "logind session " + s.id});
                }
            }
        }
        tiers.push_back(std::move(t));
    }

    // A compositor's socket of this user's in the runtime folder (or at the
    // full path a name may be).
    auto own_socket = [&](const std::string& name) -> bool {
        const fs::path p = fs::path(name).is_absolute() ? fs::path(name) : me.runtime_dir / name;
        auto owner = sources.socket_owner(p);
        if (!owner) {
            reason(fmt::format("{} is no socket", p.string()));
            return false;
        }
        if (*owner != me.uid) {
            reason(fmt::format("{} is not {}'s", p.string(), me.name));
            return false;
        }
        // A compositor that crashed leaves its socket behind.
        if (auto live = sources.listening(p); !live) {
            reason(fmt::format("{}: {}", p.string(), live.error().message()));
            return false;
        }
        return true;
    };
    // The Wayland session found in `source` on `socket`: its session bus,
    // and XWayland's display when one of this user's lets us in.
    auto wayland_desktop = [&](const std::string& socket, std::string source) -> Result<Desktop> {
        Desktop d;
        d.wayland_display = socket;
        d.source = std::move(source);
        const fs::path bus = me.runtime_dir / "bus";
        if (sources.socket_owner(bus) == me.uid) {
            d.bus = bus;
        } else if (!me.bus_address) {
            return std::unexpected(refusal(
                kNoBus, fmt::format("{} is signed in to a Wayland desktop on {} (found in {}), but its session bus {} "
                                    "is missing or not {}'s, so its screen-sharing portal cannot be asked. Set "
                                    "DBUS_SESSION_BUS_ADDRESS to the desktop's session bus, then start again.",
                                    me.name, me.host, d.source, bus.string(), me.name)));
        }
        std::vector<Candidate> xs;
        if (auto n = display_number(user_var("DISPLAY"))) {
            std::optional<fs::path> named;
            if (auto a = user_var("XAUTHORITY"); !a.empty()) named = fs::path(a);
            xs.push_back({":" + std::to_string(*n), authorities_for(named), "the systemd user environment"});
        }
        // XWayland runs as the user; root's X server is another desktop.
        for (const XSocket& s : x_servers()) {
            if (s.owner != me.uid) continue;
            const std::string name = ":" + std::to_string(s.number);
            if (!xs.empty() && xs.front().display == name) continue;
            xs.push_back({name, authorities_for(std::nullopt), "the X server sockets"});
        }
        std::vector<Found> in;
        std::vector<std::string> why;
        for (const Candidate& c : xs) {
            for (const auto& auth : c.authorities) {
                auto r = sources.try_display(c.display, auth);
                if (r) {
                    in.push_back({c.display, auth, c.source});
                    break;
                }
                if (&auth == &c.authorities.back()) why.push_back(r.error().to_string());
            }
            // The display the user manager names is the session's own.
            if (!in.empty() && in.front().source == "the systemd user environment") break;
        }
        if (in.size() == 1 || (!in.empty() && in.front().source == "the systemd user environment")) {
            d.x = in.front();
        } else if (in.size() > 1) {
            std::vector<std::string> names;
            for (const auto& f : in) names.push_back(f.display);
            d.no_x = fmt::format("several X displays of {} let Virodada in ({})", me.name, joined(names, ", "));
        } else if (xs.empty()) {
            d.no_x = fmt::format("no X display (XWayland) of {} is running", me.name);
        } else {
            d.no_x = fmt::format("no X display (XWayland) of {} lets Virodada in ({})", me.name, reasons_text(why));
        }
        return d;
    };
    // The one wayland-N socket of this user's in the runtime folder; none:
    // nullopt; several are refused as ambiguous.
    auto runtime_socket = [&](const std::string& source) -> std::optional<Result<Desktop>> {
        std::vector<std::string> own;
        for (const std::string& name : sources.wayland_sockets()) {
            if (own_socket(name)) own.push_back(name);
        }
        if (own.empty()) return std::nullopt;
        if (own.size() > 1) {
            return std::unexpected(refusal(
                kSeveral, fmt::format("{} has several Wayland desktops on {} ({}, found in {}). Choose the one to "
                                      "record with a line such as export WAYLAND_DISPLAY={} in ~/.profile there, "
                                      "then start again.",
                                      me.name, me.host, joined(own, ", "), me.runtime_dir.string(), own.front())));
        }
        return wayland_desktop(own.front(), source);
    };

    // Without logind, a Wayland compositor's name in the user environment
    // is the sign of a Wayland desktop.
    const std::string compositor = user_var("WAYLAND_DISPLAY");
    bool wayland = listed ? wayland_session && !x11_session : !compositor.empty();
    // For a take the user manager's word is enough where logind names no
    // X11 session: its DISPLAY is then XWayland's.
    if (want == Want::Any && !x11_session && (!compositor.empty() || user_var("XDG_SESSION_TYPE") == "wayland")) {
        wayland = true;
    }
    if (wayland) {
        if (want == Want::X11) return std::unexpected(wayland_only(me));
        // The socket the user manager names, else the runtime folder's.
        if (!compositor.empty() && own_socket(compositor)) return wayland_desktop(compositor, tiers[0].name);
        const std::string source = listed && wayland_session ? tiers[1].name : tiers[0].name;
        if (auto r = runtime_socket(source)) return std::move(*r);
        return std::unexpected(refusal(
            kNoDesktop, fmt::format("{} is signed in to a Wayland desktop on {} (found in {}), but no socket of its "
                                    "compositor is in {} ({}). Start the take from a terminal of that desktop, or "
                                    "set WAYLAND_DISPLAY, then start again.",
                                    me.name, me.host, source, me.runtime_dir.string(),
                                    reasons.empty() ? std::string("no wayland-N socket") : reasons_text(reasons))));
    }

    for (const Tier& tier : tiers) {
        if (auto r = decide(tier)) return std::move(*r);
    }
    // A compositor's socket comes before the X server's: beside Wayland
    // that is XWayland, which shows only the X11 windows.
    if (want == Want::Any) {
        if (auto r = runtime_socket("the Wayland sockets in " + me.runtime_dir.string())) return std::move(*r);
    }
    {
        Tier t{"the X server sockets", {}};
        for (const XSocket& s : x_servers()) {
            // Root's server may be this user's desktop; another user's never is.
            if (s.owner != me.uid && s.owner != 0) continue;
            t.candidates.push_back({":" + std::to_string(s.number), authorities_for(std::nullopt), t.name});
        }
        if (auto r = decide(t)) return std::move(*r);
    }
    if (reasons.empty()) {
        if (want == Want::Any) {
            return std::unexpected(refusal(kNoDesktop, fmt::format("No desktop of {} is running on {}: no Wayland "
                                                                   "compositor and no X server of theirs was found. "
                                                                   "Sign in to the desktop, then start again.",
                                                                   me.name, me.host)));
        }
        return std::unexpected(refusal(kNoDesktop, fmt::format("No X11 desktop of {} is running on {}. Sign in to its "
                                                               "desktop (an X11 session), then check again.",
                                                               me.name, me.host)));
    }
    if (want == Want::Any) {
        return std::unexpected(refusal(
            kNoDesktop, fmt::format("No desktop of {} on {} lets Virodada in ({}). Sign in to its desktop, or set "
                                    "WAYLAND_DISPLAY or DISPLAY and XAUTHORITY there, then start again.",
                                    me.name, me.host, reasons_text(reasons))));
    }
    return std::unexpected(refusal(
        kNoDesktop, fmt::format("No X11 desktop of {} on {} lets Virodada in ({}). Sign in to its desktop (an X11 "
                                "session), or set DISPLAY and XAUTHORITY there, then check again.",
                                me.name, me.host, reasons_text(reasons))));
}

Result<Desktop> search(Sources& sources, Want want) {
    std::vector<std::string> notes;
    auto found = search_with(sources, want, notes);
    if (found) found->notes = std::move(notes);
    return found;
}

}  // namespace

Result<Found> find(Sources& sources) {
    Desktop d = TRY(search(sources, Want::X11));
    Found f = std::move(*d.x);
    f.notes = std::move(d.notes);
    return f;
}

Result<Desktop> find_desktop(Sources& sources) { return search(sources, Want::Any); }

}  // namespace virodada::user_desktop
