/*
 * Runs a listing command as a child process under one deadline and turns its exit status and
 * output into displays or an error. `list_remote_displays` picks the command, `run_listing` drains
 * both pipes and judges how the child ended, and `parse_answer` reads the output of a successful
 * run. Errors carry a kind, which callers use to tell a missing grant, a timeout and a failed
 * command apart. The text helpers reduce raw error output to one line fit to show.
 */
#include "remote/probe.hpp"

#include <poll.h>
#include <unistd.h>

#include <array>

#include "base/utf8.hpp"
#include "paired/command.hpp"
#include "presence/wire.hpp"
#include "remote/ssh.hpp"
#include "remote_inventory/remote_inventory.hpp"

namespace virodada::machines::probe {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kLineLimit = 200;
// After a timeout, only this many bytes of the error output are searched for a line.
constexpr size_t kTimeoutRead = 8192;
// An answer bigger than this is not a display list; reading stops there so
// a runaway remote cannot grow our memory.
constexpr size_t kOutputLimit = 4 << 20;

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return out;
}

bool contains_any(const std::string& text, std::initializer_list<std::string_view> parts) {
    for (auto p : parts) {
        if (text.find(p) != std::string::npos) return true;
    }
    return false;
}

// The line travels in the kind, after a colon, so `command_line_of` can return it exactly. An
// empty line gives the general text but a kind ending in ":", which reads back as "".
Error command_error(std::string line) {
    std::string text = line.empty() ? std::string(kCommandFailed) : line;
    return Error(text).with_kind(std::string(kCommandKind) + ":" + line);
}

// One pipe read to its end while the child runs.
struct Drain {
    // Borrowed from the child, which must outlive the drain.
    sys::Fd* fd;
    std::string data;
    bool open = true;
};

}  // namespace

std::optional<std::string> command_line_of(const Error& e) {
    const std::string& k = e.kind();
    if (!k.starts_with(kCommandKind) || k.size() <= kCommandKind.size() || k[kCommandKind.size()] != ':') {
        return std::nullopt;
    }
    return k.substr(kCommandKind.size() + 1);
}

std::string first_nonempty_stderr_line(std::string_view bytes) { return first_line(bytes, kLineLimit); }

// Lines that do not decode as an event are passed over, so ordinary log output may surround the
// reason.
std::string needs_grant_message(std::string_view bytes) {
    std::string message;
    size_t pos = 0;
    while (pos < bytes.size()) {
        size_t end = bytes.find('\n', pos);
        if (end == std::string_view::npos) end = bytes.size();
        auto d = presence::decode_serve_to_host(bytes.substr(pos, end - pos));
        if (d.status == presence::Decoded<presence::ServeToHost>::Status::Event) {
            if (auto* g = std::get_if<presence::serve_to_host::NeedsGrant>(&*d.event)) message = g->message;
        }
        pos = end + 1;
    }
    return first_line(message, kGrantMessageLimit);
}

std::string first_line(std::string_view bytes, size_t limit) {
    std::string text = replace_invalid_utf8(bytes);
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::string_view t = trim_white_space(line);
        if (!t.empty()) {
            // Cut after `limit` characters, not bytes.
            auto cps = decode_utf8(t);
            if (cps && cps->size() > limit) {
                size_t cut = 0, n = 0;
                // The first byte of a character tells its length, so the cut never splits one.
                // With limit 2, "aé€b" advances 1 and then 2 bytes and gives "aé".
                while (n < limit && cut < t.size()) {
                    unsigned char c = t[cut];
                    cut += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
                    ++n;
                }
                return std::string(t.substr(0, cut));
            }
            return std::string(t);
        }
        pos = end + 1;
    }
    return {};
}

// The first match wins, so the order decides for a text that fits several cases: a Tailscale
// approval notice that also says "permission denied" still asks for approval. Unknown texts come
// back trimmed, which `detail_of` relies on to avoid showing them twice.
std::string unreachable_plain_words(std::string_view message) {
    std::string trimmed(trim_white_space(message));
    std::string l = lower(trimmed);
    if (l.empty()) return {};
    if (l.find("tailscale ssh requires an additional check") != std::string::npos) {
        return "Tailscale SSH needs approval. Connect with SSH in Terminal, then check again.";
    }
    if (remote_ssh::is_usage_line(trimmed)) return trimmed;
    if (contains_any(l, {"failed to look up local user", "permission denied", "account is currently not available"})) {
        return "That login name is not on this machine (check the name before the @)";
    }
    // Compared with the lowercased text, so the constant must stay all lowercase to match.
    if (l.find(remote_ssh::kNotInstalled) != std::string::npos) return std::string(remote_ssh::kNotInstalled);
    if (contains_any(l, {"connection timed out", "no route to host", "could not resolve hostname"})) {
        return "Not reachable on the network";
    }
    return trimmed;
}

Result<std::vector<RemoteDisplay>> parse_answer(std::string_view out) {
    std::string_view last;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string_view::npos) end = out.size();
        std::string_view line = trim_white_space(out.substr(pos, end - pos));
        if (!line.empty()) last = line;
        pos = end + 1;
    }
    auto listings = TRY_CTX(remote_inventory::read_listings(last), "read the remote display list");
    std::vector<RemoteDisplay> displays;
    for (auto& l : listings) {
        RemoteDisplay d;
        d.index = l.index;
        d.width = l.width;
        d.height = l.height;
        // A blank label would leave nothing to show, so index 2 becomes "Display 2".
        d.label = trim_white_space(l.label).empty() ? "Display " + std::to_string(l.index) : l.label;
        displays.push_back(std::move(d));
    }
    return displays;
}

Result<std::vector<RemoteDisplay>> run_listing(const std::vector<std::string>& argv,
                                               std::chrono::milliseconds deadline) {
    using sys::Stdio;
    auto child = TRY(sys::Child::start(argv, {.in = Stdio::null(), .out = Stdio::pipe(), .err = Stdio::pipe()}));
    // One end time covers both reading the pipes and waiting for the exit.
    const auto end = Clock::now() + deadline;
    std::array<Drain, 2> drains = {Drain{&child.stdout_pipe(), {}}, Drain{&child.stderr_pipe(), {}}};
    std::array<char, 65536> buf;
    bool timed_out = false;
    while (drains[0].open || drains[1].open) {
        // Rounded up, so a remaining 0.4 ms waits 1 ms instead of ending early.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
        if (left <= std::chrono::milliseconds::zero()) {
            timed_out = true;
            break;
        }
        std::array<pollfd, 2> fds{};
        int n = 0;
        // Closed pipes are left out, so slots shift: once stdout has ended, slot 0 is stderr. This
        // array leads from a slot back to its drain.
        std::array<Drain*, 2> which{};
        for (auto& d : drains) {
            if (!d.open) continue;
            fds[n] = {d.fd->get(), POLLIN, 0};
            which[n++] = &d;
        }
        int r = ::poll(fds.data(), nfds_t(n), int(left.count()));
        if (r < 0) {
            if (errno == EINTR) continue;
            return fail_errno(errno);
        }
        for (int i = 0; i < n; ++i) {
            // A hang-up can arrive without POLLIN; the read must still happen, since its 0 is what
            // marks the pipe closed.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t got = ::read(fds[i].fd, buf.data(), buf.size());
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got <= 0) {
                which[i]->open = false;
                continue;
            }
            // Past the limit, bytes are still read but dropped, so the child does not block on a
            // full pipe.
            if (which[i]->data.size() < kOutputLimit) which[i]->data.append(buf.data(), size_t(got));
        }
    }
    std::optional<sys::ExitStatus> status;
    if (!timed_out) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
        // Closed pipes do not prove that the child has exited, so it gets whatever is left of the
        // deadline.
        status = TRY(child.wait_for(std::max(left, std::chrono::milliseconds::zero())));
    }
    if (!status) {
        child.kill_and_reap();
        std::string_view err(drains[1].data);
        // A line already printed explains more than the bare timeout text, so it is reported as a
        // command error instead.
        std::string line = first_nonempty_stderr_line(err.substr(0, kTimeoutRead));
        if (!line.empty()) return std::unexpected(command_error(std::move(line)));
        return std::unexpected(Error(std::string(kTimeoutText)).with_kind(std::string(kTimeoutKind)));
    }
    // Status 3 is the needs-grant status. It also arrives over ssh, which exits with the remote
    // command's status.
    if (status->exited() && status->code == 3) {
        // serve's own reason names what is missing on that computer.
        std::string why = needs_grant_message(drains[1].data);
        if (why.empty()) why = kNeedsGrantText;
        return std::unexpected(Error(std::move(why)).with_kind(std::string(kNeedsGrantKind)));
    }
    if (!status->success()) {
        std::string line = first_nonempty_stderr_line(drains[1].data);
        if (line.empty()) line = first_nonempty_stderr_line(drains[0].data);
        return std::unexpected(command_error(std::move(line)));
    }
    return parse_answer(drains[0].data);
}

Result<std::vector<RemoteDisplay>> list_remote_displays(const config::Machine& machine,
                                                        std::chrono::milliseconds deadline) {
    // Pairing takes precedence: a machine with a paired identity is never asked over ssh, even if
    // a login is set.
    if (machine.paired) {
        return run_listing(TRY(paired_command::host_command(*machine.paired, paired_command::List{})), deadline);
    }
    auto args = TRY(remote_ssh::list_displays_ssh_argv(machine.ssh, machine.remote_bin));
    // The argument list holds only what follows the program name.
    args.insert(args.begin(), "ssh");
    return run_listing(args, deadline);
}

}  // namespace virodada::machines::probe
