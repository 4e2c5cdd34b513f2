#pragma once
// A private PipeWire for one test: the daemon and WirePlumber (its session
// manager, which links streams to their targets) as children of the test,
// with a runtime folder, configuration and session bus of their own, so
// tests run side by side without meeting. WirePlumber's device monitors are
// off: the only video node is the one a test makes.
//
// `VideoSource` is a real moving video node on that daemon, made in the
// test's process: four blocks of colour over the top three quarters of the
// picture and a white square moving along the black bottom quarter, in the
// one packed format it offers; optionally with a cursor sent beside the
// picture, as a desktop does in its cursor-metadata mode.
//
// Start the rig on a thread that outlives it (the test's own): its programs
// are killed when the thread that started them ends, so that a test that
// dies leaves none of them behind.
//
// Point a client at the rig with `env()` (for a child such as the portal
// frontend) or with a connection from `connect()` (as the portal's
// OpenPipeWireRemote hands one over).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/sys/child.hpp"
#include "testing/rgb.hpp"
#include "testing/temp_dir.hpp"

namespace vd_test {

class PipeWireRig {
public:
    struct Options {
        // A session bus for WirePlumber (which needs one); none starts a
        // private bus of the rig's own.
        std::optional<std::string> bus_address;
        // Serves PulseAudio's protocol too, as PipeWire's pulse server does
        // on a desktop (`pulse_server()`).
        bool pulse = false;
        // WirePlumber keeps default nodes (a default source among the
        // sources there are, the highest in priority) as a desktop's does;
        // off, it keeps none, and a stream naming no target is linked to
        // nothing.
        bool default_nodes = true;
    };

    // Starts the daemon and WirePlumber; `ok()` tells whether they run
    // (`failure()` says why not, with their logs).
    PipeWireRig() : PipeWireRig(Options{}) {}
    explicit PipeWireRig(Options options);
    ~PipeWireRig();
    PipeWireRig(const PipeWireRig&) = delete;
    PipeWireRig& operator=(const PipeWireRig&) = delete;

    bool ok() const { return failure_.empty(); }
    const std::string& failure() const { return failure_; }

    const fs::path& runtime_dir() const { return runtime_; }
    // "NAME=value" entries that point a client at this daemon (and "NAME"
    // entries that remove what would point it elsewhere).
    std::vector<std::string> env() const;
    const std::string& bus_address() const { return bus_address_; }
    // The address of its PulseAudio protocol ("unix:…"), with `pulse`.
    std::string pulse_server() const { return "unix:" + (runtime_ / "pulse" / "native").string(); }
    // A new connection to the daemon; the caller owns the descriptor.
    virodada::Result<int> connect() const;
    // What the daemon and WirePlumber wrote, for a failing test's message.
    std::string logs() const;

private:
    virodada::Result<void> start(Options options);

    TempDir dir_;
    fs::path runtime_;
    std::string bus_address_;
    virodada::sys::Child bus_, daemon_, session_manager_;
    std::string failure_;
};

// The 8-bit formats, and the 10-bit ones wlroots offers on a deep-colour
// output (x:R:G:B and x:B:G:R 2:10:10:10 in a little-endian word).
// YUY2 is one no screen consumer here takes: its pictures are never drawn.
enum class PixelFormat { BGRx, BGRA, RGBx, RGBA, xRGB_210LE, xBGR_210LE, YUY2 };
const char* format_name(PixelFormat f);

struct SourceSpec {
    // The picture as the desktop means it (upright).
    uint32_t width = 320;
    uint32_t height = 240;
    PixelFormat format = PixelFormat::BGRx;
    uint32_t fps = 30;
    // A cursor beside the picture: a square of `cursor_colour` at
    // `cursor_alpha`, sent premultiplied as producers do, side `cursor_side`,
    // its top-left corner (the hotspot) at the point given. Its metadata
    // takes 384 x 384 pixels, as mutter's does.
    std::optional<std::pair<int32_t, int32_t>> cursor_at;
    uint32_t cursor_side = 16;
    Rgb cursor_colour{255, 0, 255};
    uint8_t cursor_alpha = 255;
    // The buffer holds the picture turned by this SPA_META_VideoTransform
    // value (90: counter-clockwise), as wlroots sends a rotated output, and
    // says so in the buffer's metadata.
    uint32_t transform = 0;
    // Bytes after each row (the producer's own stride).
    uint32_t row_padding = 0;
    // Every second buffer is filled with `corrupt_colour` and marked
    // corrupted in its header only, as mutter marks a bad buffer.
    bool corrupt_every_other = false;
    Rgb corrupt_colour{255, 0, 255};
    // Negotiates a format and then sends nothing.
    bool silent = false;
};

class VideoSource {
public:
    // The colours of the blocks: top left, top right, bottom left, bottom right.
    static constexpr Rgb kTopLeft{230, 20, 30}, kTopRight{20, 200, 40}, kBottomLeft{30, 40, 220},
        kBottomRight{240, 220, 20};

    // Makes the node on the rig's daemon and waits until it exists.
    static virodada::Result<std::unique_ptr<VideoSource>> start(const PipeWireRig& rig, SourceSpec spec);
    ~VideoSource();

    uint32_t node_id() const;
    const SourceSpec& spec() const;
    uint64_t pictures_sent() const;
    // Removes the node, as a desktop does when it stops sharing.
    void stop();

    // What the source shows at a point of the upright picture (the moving
    // square aside).
    Rgb colour_at(uint32_t x, uint32_t y) const;
    // The buffer's size: the picture's, sideways for a quarter turn.
    std::pair<uint32_t, uint32_t> buffer_size() const;

    struct Impl;

private:
    explicit VideoSource(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace vd_test
