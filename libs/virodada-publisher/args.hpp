/*
 * Defines what parsing the command line yields: settings with their defaults, a help request, or a
 * refusal carrying its message.
 */
#pragma once
// The publisher's command line.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace virodada_publisher::args {

struct Args {
    std::string url;
    int32_t key_from_fd = -1;
    std::chrono::milliseconds max_queue{2000};
    // Empty means never give up; a parsed value is at least one second.
    std::optional<std::chrono::seconds> give_up_after;
    std::optional<std::string> ca_file;
};

struct Help {};
struct Refusal {
    std::string text;
};

using Parsed = std::variant<Args, Help, Refusal>;

// The arguments after the program name.
Parsed parse(const std::vector<std::string>& argv);

extern const char* const kHelpText;

}  // namespace virodada_publisher::args
