#pragma once
// A running capture of another computer's display: the other computer's
// `serve` runs as our child (over ssh, or through paired-pipe); its H.264
// output is decoded into the take's writer (with the host's bubble), its
// standard error carries its presence events, its standard input our
// greeting, bubble placement, pause state, bubble pictures and goodbye. The
// child is ours alone (its own process group), and `shutdown` ends and reaps
// it in bounded time.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "base/sys/child.hpp"
#include "persona/capture/capture.hpp"
#include "presence/wire.hpp"
#include "record/geometry.hpp"
#include "record/standin.hpp"
#include "record/writer.hpp"

namespace virodada::record::remote {

using RemoteTarget = ::virodada::remote::RemoteTarget;
using RemoteFailure = ::virodada::remote::RemoteFailure;
using Geometry = std::shared_ptr<Shared<BubbleGeometry>>;

// Keeps only the first text of a capture.
class StatusSlot {
public:
    void set_once(std::string text);
    std::optional<std::string> take();

private:
    std::mutex mu_;
    std::optional<std::string> text_;
};

// What serve reported during one stream.
struct PresenceState {
    std::vector<std::string> features;
    std::optional<RemoteRect> bubble_rect;
    std::optional<std::pair<uint32_t, uint32_t>> video_size;
};
using SharedPresence = std::shared_ptr<Shared<PresenceState>>;

// One item for serve's input: an event, or a bubble picture to encode.
using ControlOutbound = std::variant<presence::HostToRemote, std::shared_ptr<const persona::capture::Image>>;
using ControlQueue = Channel<ControlOutbound>;
inline constexpr size_t kControlQueue = 32;

// The last `presence` the queue accepted.
struct LastSent {
    std::mutex mu;
    std::optional<std::pair<std::optional<presence::Bubble>, bool>> value;
};

// The bubble picture as a JPEG at its own size: premultiplication undone,
// quality 80; refused over 2 MiB (what serve takes).
Result<std::vector<uint8_t>> encode_bubble_jpeg(const persona::capture::Image& image);

// The bubble's place on the host display under its centre, as fractions.
std::optional<presence::Bubble> placement(const std::optional<persona::capture::Bubble>& bubble,
                                          const std::vector<capture::Rect>& displays);

// Enqueues a `presence` when it differs from the last accepted one (or when
// forced).
void queue_presence_update(const ControlQueue::Sender& queue, LastSent& last, std::optional<presence::Bubble> bubble,
                           bool paused, bool force);

// The canvas region over serve's preview of the bubble, 2 px larger on every
// side; none while the preview's place or the video size is unknown.
std::optional<persona::capture::CanvasRect> preview_region(const PresenceState& presence, uint32_t canvas_w,
                                                           uint32_t canvas_h);

// One decoded remote frame into the writer with the host's bubble, or
// dropped while the writer is behind.
void push_remote_sample(const writer::Writer& writer, const media::SampleRef& frame,
                        const std::optional<persona::capture::BubbleSlot>& bubble, const Geometry& geometry,
                        const SharedPresence& presence);
inline constexpr uint32_t kMaxPendingRemote = 25;

// This computer's name for the greeting.
std::string host_name();

// Ends the processes an earlier run of this process left behind: those of
// this user whose command line carries '--owner-pid' and `owner_pid`, quoted
// as in the ssh streaming commands. SIGTERM, then SIGKILL after 2 s;
// failures are ignored.
void end_leftover_processes(int owner_pid);

class RemoteRuntime {
public:
    static Result<std::unique_ptr<RemoteRuntime>> spawn(const RemoteTarget& target,
                                                        std::shared_ptr<writer::Writer> writer,
                                                        std::shared_ptr<std::atomic<bool>> streaming,
                                                        std::optional<persona::capture::BubbleSlot> bubble,
                                                        Geometry geometry);
    ~RemoteRuntime();
    RemoteRuntime(const RemoteRuntime&) = delete;
    RemoteRuntime& operator=(const RemoteRuntime&) = delete;

    // A stream that has sent no picture for kStallLimit is given up as lost
    // (its status says so).
    std::optional<RemoteFailure> take_status();
    // How long the last remote picture is ago, while serve streams; none
    // before the first picture and once the stream has ended.
    std::optional<std::chrono::steady_clock::duration> silent_for() const;
    void send_presence(bool paused);
    // Sends `bye`, closes serve's input, gives the child 2 s, then kills its
    // group; waits for the three threads.
    void shutdown();
    // No remote frame reaches the writer after this; `shutdown` still follows.
    void stop_feeding();

    const RemoteTarget& target() const { return target_; }

private:
    RemoteRuntime() = default;
    void sync_remote_rect();

    RemoteTarget target_;
    std::optional<ControlQueue::Sender> control_;
    std::optional<sys::Child> child_;
    std::shared_ptr<std::atomic<bool>> streaming_;
    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> paused_ = std::make_shared<std::atomic<bool>>(false);
    // steady_clock nanoseconds of the last picture handed to the writer; 0
    // before the first.
    std::shared_ptr<std::atomic<int64_t>> last_picture_ = std::make_shared<std::atomic<int64_t>>(0);
    std::shared_ptr<StatusSlot> status_ = std::make_shared<StatusSlot>();
    SharedPresence presence_ = std::make_shared<Shared<PresenceState>>();
    std::shared_ptr<LastSent> last_sent_ = std::make_shared<LastSent>();
    Geometry geometry_;
    std::optional<persona::capture::BubbleSlot> bubble_;
    std::thread control_thread_, stderr_thread_, reader_thread_;
};

// How long `spawn` waits for the first remote frame. The compiler defines
// __SANITIZE_ADDRESS__ only in a sanitizer build (VIRODADA_SANITIZE), whose
// serve on the other side starts its indicator and encoder several times
// slower (the tests' remote is such a build, whose indicator may take up to
// 15 s on a busy machine, twice); every other build waits 5 s.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::chrono::seconds kFirstFrameWait{40};
#else
inline constexpr std::chrono::seconds kFirstFrameWait{5};
#endif
inline constexpr std::chrono::seconds kChildExitWait{2};
// A connected serve that sends no picture: the take says so after
// kStallNotice and records its local display again after kStallLimit.
inline constexpr std::chrono::seconds kStallNotice{5};
inline constexpr std::chrono::seconds kStallLimit{20};

// The waits a take uses: kFirstFrameWait and kStallLimit, or a shorter one a
// test asks for in whole seconds (the environment's kTestFirstFrameWait and
// kTestStallLimit), so a test of the give-up need not sit through the
// whole wait. A longer, unreadable or too short value (a stall limit must
// come after kStallNotice) is ignored.
inline constexpr const char* kTestFirstFrameWait = "VIRODADA_TEST_REMOTE_FIRST_FRAME_WAIT";
inline constexpr const char* kTestStallLimit = "VIRODADA_TEST_REMOTE_STALL_LIMIT";
std::chrono::seconds first_frame_wait();
std::chrono::seconds stall_limit();

}  // namespace virodada::record::remote
