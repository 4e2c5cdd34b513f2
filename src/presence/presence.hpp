#pragma once
// The presence protocol as the program uses it: the host's writer on a
// child's input, serve's writer on its standard error, the host's line
// parser and serve's reader of its standard input, with failures as values.

#include <mutex>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "presence/wire.hpp"

namespace virodada::presence {

// Error kinds of the reader.
inline constexpr std::string_view kInvalidData = "invalid-data";
inline constexpr std::string_view kUnexpectedEof = "unexpected-eof";

// Held for every whole line written to standard error, so events and
// diagnostic lines never interleave.
std::mutex& stderr_mutex();
// Writes `text` and a line feed to standard error under that lock; failures
// are ignored.
void log_line(std::string_view text);

// Writes the event in the host's form and a line feed to `fd`.
Result<void> write_jsonl(int fd, const HostToRemote& event);
// Writes the event in serve's form on standard error; failures are lost.
void write_to_host(const ServeToHost& event);

// Nothing for a tag that is not serve's.
Result<std::optional<ServeToHost>> parse_serve_to_host_line(std::string_view line);

class HostControlReader {
public:
    explicit HostControlReader(int fd);
    // Reads through `read`, which answers as read(2) does.
    explicit HostControlReader(ControlReader::ReadFn read);
    // Nothing at the end of input.
    Result<std::optional<ControlFrame>> next_frame();

private:
    ControlReader reader_;
};

}  // namespace virodada::presence
