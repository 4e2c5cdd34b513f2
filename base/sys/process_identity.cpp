/*
 * Identifies a process by machine id, boot id, process id and start time, and later checks such an
 * identity against the running system. still_running goes from the widest part to the narrowest:
 * another machine is an error, another boot means the process has ended, and only then is the
 * start time of the process id compared. The ids and the status are read afresh on each call,
 * through read_small_file and its size limits.
 */
#include "base/sys/process_identity.hpp"

#include <charconv>

#include <fmt/format.h>

#include "base/sys/small_file.hpp"
#include "base/utf8.hpp"

namespace virodada::sys {

namespace {

constexpr size_t kIdLimit = 256;
constexpr size_t kStatLimit = 4096;
// After the command name in /proc/PID/stat, the start time is the 20th field.
constexpr int kStartField = 20;

Result<std::string> id_file(const char* path) {
    const std::string text = TRY(read_small_file(path, kIdLimit));
    // The files end in a newline, which must not become part of an id that is compared for
    // equality.
    std::string id(trim_white_space(text));
    if (id.empty()) return failf("{} is empty", path);
    return id;
}

}  // namespace

Result<std::string> machine_id() {
    auto id = id_file("/etc/machine-id");
    if (id) return id;
    // Systems without systemd keep it where D-Bus does.
    if (auto dbus = id_file("/var/lib/dbus/machine-id")) return dbus;
    // When both files fail, the error told is that of the first, the usual place.
    return std::unexpected(std::move(id.error()).add_context("read the machine id"));
}

Result<std::string> boot_id() {
    return context(id_file("/proc/sys/kernel/random/boot_id"), "read the boot id");
}

Result<std::optional<uint64_t>> process_start_ticks(int pid) {
    if (pid <= 0) return std::optional<uint64_t>{};
    const std::string path = fmt::format("/proc/{}/stat", pid);
    auto text = read_small_file(path, kStatLimit);
    if (!text) {
        // ENOENT: no such process. ESRCH: it ended between the open and the read.
        if (text.error().os_code() == ENOENT || text.error().os_code() == ESRCH) return std::optional<uint64_t>{};
        return std::unexpected(std::move(text.error()));
    }
    // The command name is in parentheses and may hold either; the fields
    // after the last one are plain numbers and letters.
    const size_t close = text->rfind(')');
    if (close == std::string::npos) return failf("{} is not a process status", path);
    // From "42 (a) b) S 1 ..." this leaves " S 1 ...", though the name itself holds a parenthesis.
    std::string_view rest = std::string_view(*text).substr(close + 1);
    std::string_view field;
    // Each pass leaves its field in `field`: n = 0 is the state, n = 19 the start time, which is
    // what remains after the loop.
    for (int n = 0; n < kStartField; ++n) {
        const size_t begin = rest.find_first_not_of(' ');
        if (begin == std::string_view::npos) return failf("{} is not a process status", path);
        rest.remove_prefix(begin);
        // The last field has no space after it; min turns npos into the length of the rest.
        const size_t end = std::min(rest.find(' '), rest.size());
        field = rest.substr(0, end);
        rest.remove_prefix(end);
        // The first field is the state: a zombie or a dead process has ended.
        if (n == 0 && (field == "Z" || field == "X" || field == "x")) return std::optional<uint64_t>{};
    }
    uint64_t ticks = 0;
    auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), ticks);
    // The number must fill the whole field: "12x" is refused, not read as 12.
    if (ec != std::errc{} || ptr != field.data() + field.size()) return failf("{} is not a process status", path);
    return std::optional<uint64_t>(ticks);
}

Result<ProcessIdentity> this_process() {
    ProcessIdentity me;
    me.machine = TRY(machine_id());
    me.boot = TRY(boot_id());
    me.pid = current_pid();
    auto ticks = TRY(process_start_ticks(me.pid));
    if (!ticks) return fail("this process has no status to read");
    me.start_ticks = *ticks;
    return me;
}

Result<bool> still_running(const ProcessIdentity& who) {
    const std::string machine = TRY(machine_id());
    if (who.machine != machine) return fail("the process ran on another machine");
    const std::string boot = TRY(boot_id());
    if (who.boot != boot) return false;
    auto ticks = TRY(process_start_ticks(who.pid));
    // A process with the same id but another start time is a later one that reused the id.
    return ticks && *ticks == who.start_ticks;
}

}  // namespace virodada::sys
