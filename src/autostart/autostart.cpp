/*
 * Brings the desktop entry on disk into line with the login setting, touching it only when the two
 * differ. apply resolves the running program and hands it to apply_at, which reads the entry
 * through status, lets action_for choose a step, then writes entry_text's content or removes the
 * file. No state is kept between calls: the entry is read afresh each time. Errors travel up as
 * Result values as far as apply, which prints them.
 */
#include "autostart/autostart.hpp"

#include <cstdio>
#include <sstream>

#include "base/fsio/fsio.hpp"
#include "base/lines.hpp"
#include "base/sys/small_file.hpp"
#include "base/utf8.hpp"
#include "chrome/chrome.hpp"
#include "paths/paths.hpp"

namespace virodada::autostart {

// A Disabled entry matches neither setting: with enabled true it is written anew, with enabled
// false it is removed.
Action action_for(bool enabled, Status status) {
    if (enabled) return status == Status::Enabled ? Action::nothing : Action::register_item;
    return status == Status::NotRegistered ? Action::nothing : Action::unregister_item;
}

namespace linux {

namespace {

constexpr size_t kMaxEntryBytes = 64 * 1024;

// Characters that make an Exec argument need quotes.
bool plain_char(char c) {
    // Bytes of a multi-byte UTF-8 character match none of these, so such a path is quoted.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("/._+-,:@=").find(c) != std::string_view::npos;
}

// Works in two layers, quoting first and string escaping second. For /opt/a$b the first gives
// "/opt/a\$b" and the second "/opt/a\\$b"; /opt/50% becomes "/opt/50%%".
Result<std::string> exec_argument(const std::string& arg) {
    if (!is_valid_utf8(arg)) return fail("the program's path is not UTF-8");
    // Read as unsigned char because a signed one would make bytes from 0x80 up negative, below
    // 0x20, and refuse non-ASCII paths.
    for (unsigned char c : arg) {
        if (c < 0x20 || c == 0x7f) return fail("the program's path holds a control character");
    }
    // An empty argument is not plain: it has to be written as "" to exist at all.
    bool plain = !arg.empty();
    for (char c : arg) plain = plain && plain_char(c);
    std::string quoted;
    if (plain) {
        quoted = arg;
    } else {
        quoted = "\"";
        for (char c : arg) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
            quoted += c;
        }
        quoted += '"';
    }
    // The value is then a string of the entry: its backslashes are escaped
    // once more, and a literal percent sign is doubled for the field codes.
    std::string out;
    // Runs over the quoted text, not over arg, so that the backslashes added by the quoting are
    // doubled too.
    for (char c : quoted) {
        if (c == '\\') out += '\\';
        if (c == '%') out += '%';
        out += c;
    }
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

}  // namespace

fs::path entry_path() { return paths::config_home() / "autostart" / "virodada.desktop"; }

Result<std::string> entry_text(const fs::path& program) {
    const std::string exec = TRY(exec_argument(program.string()));
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Virodada\n"
           "Comment=Screen recorder\n"
           "Exec=" + exec + "\n"
           "Icon=" + std::string(chrome::kAppId) + "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

// A missing entry is a state, while another read failure is an error, which stops apply_at before
// it changes anything. An entry without a disabling key counts as Enabled, even when empty.
Result<Status> status(const fs::path& entry) {
    auto text = sys::read_small_file(entry, kMaxEntryBytes);
    if (!text) {
        if (text.error().is_not_found()) return Status::NotRegistered;
        return std::unexpected(std::move(text).error().add_context("read " + entry.string()));
    }
    // Only the main group counts; later groups are actions.
    std::istringstream lines(*text);
    std::string line;
    bool main_group = false;
    while (std::getline(lines, line)) {
        const std::string_view l = trim(line);
        if (l.starts_with("[")) {
            // Assigned at each header, so a later group's keys stop counting as soon as that group
            // opens.
            main_group = l == "[Desktop Entry]";
            continue;
        }
        if (!main_group) continue;
        const auto eq = l.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = trim(l.substr(0, eq)), value = trim(l.substr(eq + 1));
        // The first disabling key settles it; a later Hidden=false does not undo it.
        if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false")) {
            return Status::Disabled;
        }
    }
    return Status::Enabled;
}

Result<void> apply_at(bool enabled, const fs::path& entry, const fs::path& program) {
    switch (action_for(enabled, TRY(linux::status(entry)))) {
        case Action::nothing:
            return {};
        case Action::register_item:
            TRY_CTX(transcript::fsio::write_atomic(entry, TRY(entry_text(program))), "write {}", entry.string());
            return {};
        case Action::unregister_item:
            TRY_CTX(transcript::fsio::remove_if_exists(entry), "remove {}", entry.string());
            return {};
    }
    return {};
}

void apply(bool enabled) {
    // This link leads to the running binary itself, so the result depends on neither argv[0] nor
    // PATH.
    auto program = sys::realpath("/proc/self/exe");
    Result<void> done = program ? apply_at(enabled, entry_path(), *program)
                                : Result<void>(std::unexpected(std::move(program).error().add_context(
                                      "find the running program")));
    if (!done) linef("virodada: autostart entry: {}", fmt::format("{:#}", done.error()));
}

}  // namespace linux

}  // namespace virodada::autostart
