/*
 * Builds the arguments with which `ssh` starts the program on another computer. The public
 * builders for streaming and listing choose the program's arguments and pass them to
 * `ssh_virodada_argv`, which checks the login, adds the ssh options and packs the rest into one
 * quoted command string. On the other side that string starts a login shell, whose snippet finds
 * the program and replaces itself with it.
 */
#include "remote/ssh.hpp"

#include <fmt/format.h>

namespace virodada::remote_ssh {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

// A single quote cannot be escaped inside single quotes, so the string is closed, a double-quoted
// ' added, and the string reopened: it's becomes 'it'"'"'s'. Empty text gives '', which keeps its
// place as an argument.
std::string quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\"'\"'";
        else out += c;
    }
    return out + "'";
}

// The first hit wins, and an empty REMOTE_BIN is skipped. `exec` lets the program's own exit
// status through, which `run_listing` needs to see status 3. The final message must stay
// kNotInstalled, which `unreachable_plain_words` looks for.
std::string search_snippet() {
    // Where a Linux computer has the program: the path given for the
    // machine, the login's PATH, the user's own folders, /usr/local/bin.
    return std::string("for k in \"$REMOTE_BIN\" virodada \"$HOME/.local/bin/virodada\" ") +
           "\"$HOME/.local/share/virodada/dev/bin/virodada\" " +
           "/usr/local/bin/virodada; do [ -n \"$k\" ] && command -v \"$k\" >/dev/null 2>&1 && exec \"$k\" \"$@\"; "
           "done; echo \"" +
           std::string(kNotInstalled) + "\" >&2; exit 127";
}

Result<void> check_login(std::string_view login) {
    if (login.empty()) return fail("the ssh login is empty");
    if (login.front() == '-') return fail("an ssh login cannot start with \"-\"");
    // Unsigned, so bytes of UTF-8 characters do not count as negative and fail the control
    // character test.
    for (unsigned char c : login) {
        if (c < 0x20 || c == 0x7f || c == ' ') return fail("an ssh login cannot hold spaces or control characters");
    }
    return {};
}

Result<std::vector<std::string>> ssh_virodada_argv(std::string_view login, const std::optional<std::string>& remote_bin,
                                                   const std::vector<std::string>& extra,
                                                   const std::vector<std::string>& args) {
    TRY(check_login(login));
    // No X11 and no agent forwarding, whatever the user's ssh configuration
    // asks for: a forwarded DISPLAY would hide the desktop serve looks for,
    // and the agent is not the other computer's business.
    std::vector<std::string> argv = {"-o", "BatchMode=yes", "-o", "ConnectTimeout=5", "-x", "-a"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.emplace_back(login);
    argv.emplace_back("--");
    std::string command;
    if (remote_bin) {
        std::string_view bin = trim(*remote_bin);
        // A path of only white space counts as not set.
        if (!bin.empty()) command = "REMOTE_BIN=" + quote(bin) + " ";
    }
    // The remote shell splits this string again, hence the quoting of each part. The word after
    // the snippet becomes $0; without it "serve" would take that place and be missing from "$@".
    command += "sh -lc " + quote(search_snippet()) + " virodada";
    for (const auto& a : args) command += " " + quote(a);
    argv.push_back(std::move(command));
    return argv;
}

Result<std::vector<std::string>> stream_display_ssh_argv(std::string_view login,
                                                         const std::optional<std::string>& remote_bin,
                                                         uint64_t display, uint32_t fps, uint32_t owner_pid,
                                                         bool test_pattern, std::optional<MaxSize> max_size) {
    std::vector<std::string> args = {"serve",           "--display", std::to_string(display), "--fps",
                                     std::to_string(fps), "--owner-pid", std::to_string(owner_pid)};
    if (test_pattern) args.emplace_back("--test-pattern");
    if (max_size) {
        args.emplace_back("--max-size");
        args.push_back(fmt::format("{}x{}", max_size->width, max_size->height));
    }
    // With these values ssh gives up a silent connection after about 10 seconds: two unanswered
    // checks, 5 seconds apart.
    return ssh_virodada_argv(login, remote_bin,
                             {"-o", "ServerAliveInterval=5", "-o", "ServerAliveCountMax=2"}, args);
}

Result<std::vector<std::string>> list_displays_ssh_argv(std::string_view login,
                                                        const std::optional<std::string>& remote_bin) {
    return ssh_virodada_argv(login, remote_bin, {}, {"serve", "--list-displays"});
}

bool is_usage_line(std::string_view line) {
    std::string l = lower(trim(line));
    return l.find("unexpected argument") != std::string::npos || l.find("unrecognized option") != std::string::npos ||
           l.find("unknown option") != std::string::npos ||
           // Our own parser's words for an argument it does not know.
           l.find("not expected:") != std::string::npos;
}

}  // namespace virodada::remote_ssh
