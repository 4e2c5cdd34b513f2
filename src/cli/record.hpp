#pragma once
// The headless `record` command: one take of a display without any window,
// with scheduled pauses, display switches and a remote-display window, a
// summary of the take and of the process's resident memory.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "config/config.hpp"
#include "persona/capture/capture.hpp"
#include "record/standin.hpp"
#include "session/engine.hpp"
#include "stream/config.hpp"

namespace virodada::cli {

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

// The longest take `--secs` accepts: a year of seconds. Its end always
// fits in the clock, and the range reads as a length, not as digits.
inline constexpr uint64_t kMaxTakeSecs = 365ull * 24 * 3600;

struct PauseWindow {
    std::chrono::nanoseconds from{0};
    std::chrono::nanoseconds until{0};
};

struct RemoteWindow {
    remote::RemoteTarget target;
    std::chrono::nanoseconds from{0};
    std::chrono::nanoseconds until{0};
};

Result<std::optional<PauseWindow>> parse_pause_window(std::optional<double> pause_from,
                                                      std::optional<double> pause_until, uint64_t secs);
// The paired computers this computer may record, as machine entries.
using PairedMachines = std::function<Result<std::vector<config::Machine>>()>;
// Finds the machine among the settings' machines, then the paired computers.
Result<std::optional<RemoteWindow>> parse_remote_window(const std::optional<std::string>& remote,
                                                        std::optional<double> remote_from,
                                                        std::optional<double> remote_until,
                                                        const config::Config& settings,
                                                        const PairedMachines& paired);

namespace schedule {

struct ScheduledSwitch {
    std::string target;  // a display id, "next" or "prev"
    std::chrono::nanoseconds at{0};
};

Result<std::vector<ScheduledSwitch>> parse_switches(const std::vector<std::string>& texts);

class Schedule {
public:
    explicit Schedule(std::vector<ScheduledSwitch> switches) : switches_(std::move(switches)) {}
    // Applies at most one due switch; `display_ids` lists the displays in
    // list order when asked.
    void apply(std::chrono::nanoseconds elapsed, session::Recording& recording, std::string& current,
               const std::function<std::vector<std::string>()>& display_ids);

private:
    std::vector<ScheduledSwitch> switches_;
    size_t cursor_ = 0;
};

}  // namespace schedule

namespace synthetic {

struct Placement {
    double x = 40, y = 40, side = 240;
};
Placement bubble_desktop(const std::string& display_id);

struct Feed {
    std::chrono::steady_clock::time_point due{};
    uint32_t frames = 0;
    void tick(const persona::capture::BubbleSlot& slot, const Placement& placement);
};

}  // namespace synthetic

struct RecordArgs {
    std::optional<fs::path> out;
    uint64_t secs = 8;
    bool mic = true;
    bool system_audio = false;
    bool synthetic_bubble = false;
    std::optional<RemoteWindow> remote;
    std::vector<schedule::ScheduledSwitch> switches;
    std::optional<PauseWindow> pause;
    std::optional<stream::StreamConfig> stream;
};

// "virodada: stream " and the status as one JSON object.
void print_stream_status(const session::StreamStatus& status);

// The take's resident-memory cap on Linux: 256 MiB. A 1920 × 1080 take with
// the software H.264 encoder (x264 veryfast, whose look-ahead alone keeps
// about ten pictures) measured a peak of about 212 MiB (about 200 MiB
// steady) and a 1280 × 720 take about 127 MiB, so 128 MiB cannot hold a
// full-HD take here; the cap keeps a fifth of headroom over the larger.
// A sanitizer build is not held to it, as its resident size is mostly the
// sanitizer's.
inline constexpr uint64_t kRssCapKib = 256 * 1024;
// The cap of a take whose picture is larger than 1920 × 1080. x264's frame
// threads (at most 12), which such a picture needs to keep up, each keep
// pictures of their own: 3840 × 2160 takes measured peaks of 1,318 and
// 1,366 MiB (on 8 busy cores); the cap keeps a fifth of headroom.
inline constexpr uint64_t kRssCapLargeKib = 1664 * 1024;

// The cap for a take of a `width` × `height` picture.
uint64_t rss_cap_kib(uint32_t width, uint32_t height);

// Runs the take on the calling thread, which becomes the main thread.
Result<void> cli_record(const RecordArgs& args, session::Engine& engine);

// "{:.1} MiB".
std::string mib(uint64_t kib);
// A text as a quoted string literal.
std::string quote_text(std::string_view text);

}  // namespace virodada::cli
