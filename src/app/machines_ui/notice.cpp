#include "app/machines_ui/notice.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "remote/probe.hpp"
#include "remote/ssh.hpp"

namespace virodada::app::machines::notice {

namespace {

std::string older_version(std::string_view label) {
    return fmt::format("Virodada on {} is an older version than this one. Update it there, then check again.", label);
}

std::string detail_of(std::string_view label, std::string_view failure) {
    if (remote_ssh::is_usage_line(failure)) return older_version(label);
    return ::virodada::machines::probe::unreachable_plain_words(failure);
}

MachineNotice from_detail(std::string label, std::string key, const std::string& detail) {
    std::string text;
    if (detail == older_version(label))
        text = fmt::format("Not connected to {}: update Virodada there, then check again.", label);
    else if (!detail.empty())
        text = fmt::format("Not connected to {}: {}", label, detail);
    else
        text = fmt::format("Not connected to {}", label);
    return {std::move(label), std::move(key), std::move(text)};
}

bool starts_with_drop(std::string_view& s, std::string_view prefix) {
    if (!s.starts_with(prefix)) return false;
    s = trim_white_space(s.substr(prefix.size()));
    return true;
}

}  // namespace

MachineNotice MachineNotice::not_connected(std::string label, std::string key, std::string_view failure) {
    const std::string detail = detail_of(label, failure);
    return from_detail(std::move(label), std::move(key), detail);
}

MachineNotice MachineNotice::remote_failure(std::string label, std::string key, std::string_view message) {
    std::string_view rest = trim_white_space(message);
    if (rest.size() > 20) starts_with_drop(rest, "Remote switch failed:");
    // What serve said stands alone: whether it failed or found no desktop
    // to share, the notice already names the machine. Its reason for not
    // reaching a desktop is its own words, never taken for an ssh login
    // failure (it may well say "permission denied" about an X server).
    std::string detail;
    if (starts_with_drop(rest, fmt::format("Remote stream from {} failed:", label))) {
        detail = detail_of(label, rest);
    } else if (starts_with_drop(rest, fmt::format("Remote stream from {} needs grant:", label))) {
        detail = std::string(rest);
    } else {
        detail = detail_of(label, rest);
    }
    // The older-version and plain-word texts pass the second conversion as
    // they are: the detail is built only once.
    return from_detail(std::move(label), std::move(key), detail);
}

bool offers_screen_recording_help(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower.find("finalize recording:") != std::string::npos) return false;
    return lower.find("screen recording") != std::string::npos || lower.find("tcc") != std::string::npos;
}

}  // namespace virodada::app::machines::notice
