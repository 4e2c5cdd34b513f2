#pragma once
// Serve's reader of the host's control events on standard input: each
// becomes a signal for the indicator; bubble images are decoded here; the
// end of the input, `bye` and a broken input become a stop request.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "base/sys/sys.hpp"
#include "presence/wire.hpp"

namespace virodada::serve::control {

// Premultiplied RGBA pixels, row by row.
struct Image {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgba;
};

struct HostHello {
    std::string host, display_label;
};
struct Placement {
    std::optional<presence::Bubble> bubble;
    bool paused = false;
};
struct PreviewImage {
    Image image;
};
struct Stop {};
using ControlSignal = std::variant<HostHello, Placement, PreviewImage, Stop>;
using ControlChannel = Channel<ControlSignal>;

inline constexpr uint32_t kMaxImageSide = 2048;
inline constexpr uint64_t kMaxDecoderMemory = 33'554'432;

// JPEG only, at most 2048 × 2048 pixels and 32 MiB of decoder memory.
Result<Image> decode_bubble(std::span<const uint8_t> bytes);

// Reads `fd` until a stop; `paired_host` is VIRODADA_PAIRED_HOST when set.
// A readable `wake` descriptor counts as the end of the input.
void read_loop(int fd, ControlChannel::Sender out, std::optional<std::string> paired_host, int wake = -1);

// The running reader. Serve ends it before it returns, whatever the host
// still sends: a thread still reading while the program exits would race
// its clean-up.
class Reader {
public:
    Reader(std::thread thread, sys::Fd wake) : thread_(std::move(thread)), wake_(std::move(wake)) {}
    Reader(Reader&&) noexcept = default;
    Reader& operator=(Reader&&) = delete;
    ~Reader() { stop(); }

    // Wakes the read and joins the thread.
    void stop();

private:
    std::thread thread_;
    sys::Fd wake_;
};

// Starts "virodada-serve-control" reading `fd` (standard input).
Result<Reader> spawn_reader(ControlChannel::Sender out, int fd = 0);

// VIRODADA_PAIRED_HOST, when set (any value, also empty).
std::optional<std::string> paired_host_env();

}  // namespace virodada::serve::control
