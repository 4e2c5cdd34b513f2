/*
 * Turns presence events into lines and writes them, and turns received lines back into events,
 * giving failures as values. Lines for standard error are put together first and then written
 * whole under one shared mutex. The reader keeps its buffer between calls, so one reader must
 * serve an input from start to end.
 */
#include "presence/presence.hpp"

#include <unistd.h>

#include <string>

#include "base/lines.hpp"
#include "base/sys/sys.hpp"

namespace virodada::presence {

std::mutex& stderr_mutex() {
    static std::mutex mu;
    return mu;
}

namespace {

// The line feed joins the text before the lock is taken, so the lock covers just the one write of
// the whole line.
void write_stderr_line(std::string line) {
    line.push_back('\n');
    std::lock_guard lock(stderr_mutex());
    (void)sys::write_all(STDERR_FILENO, line);
}

}  // namespace

// What the host sent can be part of the text (a reader's message quotes
// it): a terminal shows it, is not steered by it.
void log_line(std::string_view text) { write_stderr_line(printable(text)); }

// Writes the line alone and takes no lock. After a `bubble` event the caller must write the
// announced image bytes to the same descriptor next.
Result<void> write_jsonl(int fd, const HostToRemote& event) {
    std::string line = host_form(event);
    line.push_back('\n');
    return sys::write_all(fd, line);
}

void write_to_host(const ServeToHost& event) { write_stderr_line(serve_form(event)); }

Result<std::optional<ServeToHost>> parse_serve_to_host_line(std::string_view line) {
    auto d = decode_serve_to_host(line);
    switch (d.status) {
        case Decoded<ServeToHost>::Status::Event: return std::move(d.event);
        // A tag that is not known is a success holding no event; only a malformed line becomes a
        // failure.
        case Decoded<ServeToHost>::Status::Unknown: return std::optional<ServeToHost>{};
        case Decoded<ServeToHost>::Status::Malformed: break;
    }
    return fail(d.error);
}

// The descriptor is borrowed: it must stay open while the reader is in use, and nothing here
// closes it.
HostControlReader::HostControlReader(int fd)
    : reader_([fd](char* buf, size_t len) -> long { return long(::read(fd, buf, len)); }) {}

HostControlReader::HostControlReader(ControlReader::ReadFn read) : reader_(std::move(read)) {}

Result<std::optional<ControlFrame>> HostControlReader::next_frame() {
    ControlFrame frame;
    ReadOutcome r = reader_.next_frame(frame);
    switch (r.status) {
        case ReadOutcome::Status::Frame: return std::optional<ControlFrame>(std::move(frame));
        case ReadOutcome::Status::End: return std::optional<ControlFrame>{};
        case ReadOutcome::Status::Error: break;
    }
    switch (r.kind) {
        case ReadOutcome::Kind::Io: return std::unexpected(Error::from_errno(r.os_code, "read host control"));
        case ReadOutcome::Kind::InvalidData: return std::unexpected(Error(r.message).with_kind(std::string(kInvalidData)));
        case ReadOutcome::Kind::UnexpectedEof:
            return std::unexpected(Error(r.message).with_kind(std::string(kUnexpectedEof)));
    }
    return fail(r.message);
}

}  // namespace virodada::presence
