#pragma once
// Screen pictures from a PipeWire video node: the stream the desktop's
// screen-cast portal opens for a shared monitor (or, in tests, any video
// source on the user's own PipeWire daemon). The program's only place that
// includes PipeWire.
//
// How it works, for those who wire it up:
// - The portal's OpenPipeWireRemote gives an fd to a PipeWire remote that
//   only shows the shared nodes; Start gives each shared monitor's node id.
//   Put both in a `Target`; whoever opens a stream with it owns the fd from
//   then on (it is closed when the stream ends, or at once if opening fails).
//   One remote carries one stream: open it once.
// - The stream asks for raw video in one of the packed 8-bit formats (BGRx,
//   BGRA, RGBx, RGBA, xRGB, ARGB, xBGR, ABGR) or the 10-bit ones wlroots
//   offers on deep-colour outputs (xRGB_210LE, xBGR_210LE and their alpha
//   forms) in shared-memory buffers (never DMA-BUF), at whatever size and
//   row stride the desktop sends, at most `max_fps` pictures a second
//   (maxFramerate), and turns the newest picture of each batch into the B,
//   G, R, X byte order the rest of the program uses, turned upright by the
//   buffer's video transform. Buffers whose header or chunk is marked
//   corrupted are skipped.
// - The cursor: a desktop that embeds it (the portal's cursor mode
//   "embedded") paints it into the picture, and it cannot be left out; in the
//   cursor mode "metadata" the desktop sends it beside the picture and the
//   stream draws it in while it is told to (`draws_cursor`; the screen
//   stream follows its configuration's `shows_cursor`).
// - Desktops send a picture only when something changed. `screen::Stream`
//   delivers the newest one at each of its frame times, delivers nothing
//   before the first, maps its source rectangle (display points) onto the
//   picture's pixels through the filter's display frame, and cannot take a
//   lone `screenshot` (kind "unsupported").
// - When the desktop stops sharing (the shared node goes away) `on_ended` is
//   called once on the stream's thread with an Error of kind kShareEnded;
//   when the stream fails (a format it cannot read, a PipeWire error) with
//   kind kStreamFailed and the reason. `screen::Stream` then stops and
//   reports it once through `on_stopped`, and a new start fails with it.
// - Opening a node id the remote does not have fails at once with kind
//   "not-found"; a remote that does not answer within seconds with kind
//   "timeout".
// - Tests: tests/testing/pipewire_rig.hpp runs a private PipeWire daemon
//   with WirePlumber (`env()` points a child such as the portal frontend at
//   it; `connect()` gives a remote's fd as the portal does) and a moving
//   video node (`VideoSource`, its node id from `node_id()`).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.hpp"
#include "platform/capture/capture.hpp"

namespace virodada::pipewire {

// Where the pictures come from: the PipeWire remote the portal opened for us
// (OpenPipeWireRemote's fd, which the stream takes ownership of) or, with fd
// -1, the user's own PipeWire daemon (tests); and the node that carries the
// shared monitor.
struct Target {
    int fd = -1;
    uint32_t node_id = 0;
};

// One picture as the desktop sent it: B, G, R, X bytes, the node's size.
// Held pictures stay valid; the stream never writes into a picture it has
// handed out.
struct Picture {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t stride = 0;
    const uint8_t* data = nullptr;
    std::shared_ptr<const void> storage;  // keeps `data` alive
    uint64_t sequence = 0;                // counts pictures received, from 1
};

struct StreamOptions {
    bool draws_cursor = true;  // draw the cursor the desktop sends beside the picture
    uint32_t max_fps = 30;     // the most pictures a second the consumer uses
};

// The kinds of the stream's end: the desktop took the shared node away, or
// the stream failed (a format it cannot read, PipeWire's own error).
inline constexpr std::string_view kShareEnded = "share-ended";
inline constexpr std::string_view kStreamFailed = "stream-failed";

class PictureStream {
public:
    // Connects to the target's remote and starts the stream on a thread of
    // its own. Takes ownership of `target.fd` in every case.
    static Result<std::unique_ptr<PictureStream>> open(Target target, StreamOptions options,
                                                       capture::ErrorHandler on_ended);
    // Disconnects; returns once `on_ended` no longer runs. Closes the fd.
    ~PictureStream();

    // The newest picture, or null before the first one.
    std::shared_ptr<const Picture> latest() const;
    // Waits up to `timeout` for a picture newer than `after_sequence`; fails
    // with kind "timeout", or "share-ended" once the stream ended.
    Result<std::shared_ptr<const Picture>> wait_for_picture(uint64_t after_sequence,
                                                            std::chrono::milliseconds timeout) const;
    void set_draws_cursor(bool draws);
    // True once the stream ended or failed.
    bool ended() const;

    struct Impl;

private:
    explicit PictureStream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace virodada::pipewire
