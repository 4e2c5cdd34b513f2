#pragma once
// What a host asks of a paired computer, and the first message of every
// paired command connection. Both travel as compact JSON, read strictly:
// a member the record does not know is refused, as is anything after it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace virodada::paired_command {

struct List {
    bool operator==(const List&) const = default;
};
struct Stream {
    uint64_t display = 0;
    uint32_t fps = 0;
    // The largest picture the host wants, [width, height] in pixels.
    std::optional<std::pair<uint32_t, uint32_t>> max_size;
    bool operator==(const Stream&) const = default;
};
using Request = std::variant<List, Stream>;

Result<Request> read_request(std::string_view text);
std::string write_request(const Request& request);

// This program's own executable as `paired-pipe` towards the peer with
// `identity`, asking `request`; not started.
Result<std::vector<std::string>> host_command(std::string_view identity, const Request& request);

// The running executable.
Result<std::filesystem::path> own_program();

}  // namespace virodada::paired_command

namespace virodada::paired {

inline constexpr uint32_t kChannelMajor = 1;

struct Hello {
    uint32_t major = kChannelMajor;
    paired_command::Request request;
    bool operator==(const Hello&) const = default;
};

Result<Hello> read_hello(std::string_view text);
std::string write_hello(const Hello& hello);

}  // namespace virodada::paired
