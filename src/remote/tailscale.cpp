/*
 * Runs the tailscale command-line tool and turns its JSON status into a sorted list of machine
 * entries. spawn_tailscale_suggestions starts a detached thread that gets the text from
 * tailscale_status_json, hands it to parse_tailscale_peer_suggestions and sends a single list into
 * the channel whose receiving end the caller holds. A tool that fails and a status that cannot be
 * used both end as an empty list, so the caller cannot tell them apart.
 */
#include "remote/tailscale.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <thread>

#include "base/json_strict.hpp"
#include "base/sys/child.hpp"
#include "base/sys/sys.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"

namespace virodada::machines::tailscale {

namespace {

using namespace std::chrono_literals;
constexpr auto kToolLimit = 3s;
constexpr auto kPoll = 20ms;

// Changes ASCII letters only, whatever the locale; the bytes of longer UTF-8 characters pass
// through as they are.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return out;
}

std::string host_of(const std::string& text) {
    std::string h(trim_white_space(text));
    while (!h.empty() && h.back() == '.') h.pop_back();
    return h;
}

std::string text_field(const nlohmann::json& peer, const char* key) {
    auto it = peer.find(key);
    return it != peer.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// One program's answer: its whole output, read while it runs.
std::optional<std::string> run_tool(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    using sys::Stdio;
    auto child = sys::Child::start(argv, {.in = Stdio::null(), .out = Stdio::pipe(), .err = Stdio::null()});
    if (!child) return std::nullopt;
    auto text = std::make_shared<std::string>();
    // The pipe is drained while the tool runs: a tool that fills it would otherwise block on
    // writing and run into the time limit.
    std::thread reader([fd = std::move(child->stdout_pipe()), text]() mutable {
        std::vector<std::byte> buf(65536);
        for (;;) {
            auto got = sys::read(fd.get(), buf);
            if (!got || *got == 0) break;
            text->append(reinterpret_cast<const char*>(buf.data()), *got);
        }
    });
    const auto end = std::chrono::steady_clock::now() + kToolLimit;
    std::optional<sys::ExitStatus> status;
    while (std::chrono::steady_clock::now() < end) {
        auto st = child->try_wait();
        // A failed wait leaves `status` empty, so it is handled like a timeout.
        if (!st) break;
        if ((status = *st)) break;
        std::this_thread::sleep_for(kPoll);
    }
    // The kill comes before the join, since the reader ends only when the pipe closes or a read
    // fails.
    if (!status) child->kill_and_reap();
    reader.join();
    if (!status || !status->success()) return std::nullopt;
    // An empty string, unlike none, counts as an answer, so tailscale_status_json does not go on
    // to the next path.
    if (!is_valid_utf8(*text)) return std::string();
    return *text;
}

}  // namespace

std::string default_login() {
    const char* u = std::getenv("USER");
    if (!u || !is_valid_utf8(u)) return "user";
    std::string t(trim_white_space(u));
    return t.empty() ? "user" : t;
}

std::optional<std::string> tailscale_status_json(const std::vector<std::string>& args) {
    // The search path first; then where Linux packages put the tool, for a
    // session whose PATH leaves those out.
    for (const char* program : {"tailscale", "/usr/bin/tailscale", "/usr/sbin/tailscale"}) {
        // Each path gets a time limit of its own, so three hanging tools take about 9 s.
        if (auto out = run_tool(program, args)) return out;
    }
    return std::nullopt;
}

std::vector<MachineSuggestion> parse_tailscale_peer_suggestions(std::string_view status, std::string_view login) {
    std::vector<MachineSuggestion> out;
    nlohmann::json doc;
    try {
        std::optional<std::string> duplicate;
        doc = json::parse_noting_duplicates(status, duplicate);
        if (duplicate) return out;
    } catch (const nlohmann::json::exception&) {
        return out;
    }
    const std::string user(trim_white_space(login));
    if (!doc.is_object() || user.empty()) return out;
    auto peers = doc.find("Peer");
    if (peers == doc.end() || !peers->is_object()) return out;
    std::set<std::string> taken;
    for (const auto& [key, peer] : peers->items()) {
        (void)key;
        // A peer that is not an object voids the whole list, entries already collected included; a
        // peer without a true "Online" is only skipped.
        if (!peer.is_object()) return {};
        auto online = peer.find("Online");
        if (online == peer.end() || !online->is_boolean() || !online->get<bool>()) continue;
        const std::string os = lower(text_field(peer, "OS"));
        if (os == "android" || os == "ios") continue;
        std::string host = host_of(text_field(peer, "DNSName"));
        if (host.empty()) host = host_of(text_field(peer, "HostName"));
        // Hosts that differ only in case count as one, and the first met is kept with its own
        // spelling.
        if (host.empty() || !taken.insert(lower(host)).second) continue;
        out.push_back({host.substr(0, host.find('.')), user + "@" + host});
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        return std::tie(a.name, a.ssh) < std::tie(b.name, b.ssh);
    });
    return out;
}

std::optional<Suggestions::Receiver> spawn_tailscale_suggestions(std::string login) {
    auto [tx, rx] = Suggestions::make();
    try {
        std::thread t = spawn_named("virodada-tailscale", [tx = std::move(tx), login = std::move(login)] {
            auto json = tailscale_status_json({"status", "--json"});
            (void)tx.try_send(json ? parse_tailscale_peer_suggestions(*json, login) : std::vector<MachineSuggestion>{});
        });
        t.detach();
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    // `rx` is a structured binding, which a return does not move from by itself.
    return std::move(rx);
}

}  // namespace virodada::machines::tailscale
