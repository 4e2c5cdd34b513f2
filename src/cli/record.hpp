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
#include "native/writer/mp4_output.hpp"
#include "persona/capture/capture.hpp"
#include "record/standin.hpp"
#include "session/engine.hpp"
#include "stream/config.hpp"

namespace virodada::cli {

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

// The longest take `--secs` accepts.
using media::kMaxTakeSecs;
// The least a take with a pause must still record: the shortest take
// `--secs` asks for beyond the first picture alone.
inline constexpr double kMinRecordedSecs = 1;

// Whether `text` is a number of seconds as people write them: decimal
// digits with an optional sign, fraction and exponent ("2", "2.5", ".5",
// "1e3"); never hexadecimal, "inf" or "nan", which the C reader also takes.
bool is_decimal_number(std::string_view text);
// "inf" or "infinity", in any case, with an optional sign.
bool names_infinity(std::string_view text);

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

// The take's resident-memory cap on Linux follows its work: a base for the
// program, a share per megapixel of the picture for the capture's own
// buffers, and a share per megapixel for each screen encoder (two in an
// editable take): on slice threads one share, on frame threads a share and
// a part per thread (each keeps pictures of its own). 128 MiB cannot hold
// even a full-HD take with the software H.264 encoder (x264 veryfast, whose
// look-ahead alone keeps about ten pictures).
//
// Calibrated from release takes of a moving screen with microphone and
// system audio. On 15 cores (slice threads, and 12 frame threads past 8
// megapixels; peak, then the cap): 1920 × 1080 237 MiB, 343 MiB;
// 2560 × 1440 347, 512; 3840 × 2160 1474, 2389; 5120 × 2880 2396, 4151; 1280 ×
// 720 117, 222; 640 × 360 78, 149. The
// share of a frame thread from bench/writer on 2, 4 and 6 cores: the
// writer's resident size rose 9 to 10 MiB a megapixel for each thread over
// about 65 MiB a megapixel (2560 × 1440: 354 MiB on 3 threads, 569 on 9;
// 3840 × 2160: 756 on 3, 1208 on 9). On 2 cores, 2560 × 1440 on 3 frame
// threads: peaks of 340 to 418 MiB in 20 takes, cap 667. Each cap holds its
// peak, and none holds a doubled peak. A sanitizer build's resident size is
// not held to the cap, as it is mostly the sanitizer's; what the take's
// work holds (`rss::working_kib`, its heap and shared memory, counted alike
// in both builds) is held against the cap less its base instead: 381 to 460
// MiB of 542 in those 20 takes.
inline constexpr uint64_t kRssCapBaseKib = 125 * 1024;
inline constexpr uint64_t kRssCapPictureKibPerMpx = 25 * 1024;
inline constexpr uint64_t kRssCapSlicedEncoderKibPerMpx = 80 * 1024;
inline constexpr uint64_t kRssCapFrameEncoderKibPerMpx = 80 * 1024;
inline constexpr uint64_t kRssCapFrameThreadKibPerMpx = 14 * 1024;

// The cap for a take of a `width` × `height` picture with `encoders` screen
// encoders, each on `threads`.
uint64_t rss_cap_kib(uint32_t width, uint32_t height, int encoders, media::X264Threads threads);

// Runs the take on the calling thread, which becomes the main thread: the
// options are checked, the user's desktop is found (`reach_session`), then
// the engine is made and the take runs.
Result<void> cli_record(const RecordArgs& args, const std::function<std::unique_ptr<session::Engine>()>& make_engine);

// A take started from ssh, cron or a script has none of the session's
// variables: the user's own desktop, Wayland or X11, is found and named in
// this process's environment. Call it before any thread starts.
Result<void> reach_session();

// "{:.1} MiB".
std::string mib(uint64_t kib);
// A text as a quoted string literal.
std::string quote_text(std::string_view text);

}  // namespace virodada::cli
