#pragma once
// What a take is asked and what it answers, shared by the recording engine
// and the session that drives it: the audio choices, what is really
// captured, the finished take's statistics and the live controls. A small
// target of its own, so the session (and its tests with a fake engine) use
// these without linking the recording engine.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "diag/diag.hpp"
#include "effects/effects.hpp"
#include "frame/framing.hpp"
#include "persona/capture/capture.hpp"
#include "record/standin.hpp"

namespace virodada::record {

namespace fs = std::filesystem;

// The audio and bubble choices of a take.
struct Audio {
    std::optional<std::string> mic_id;  // none or "default": the default input
    std::optional<persona::capture::BubbleSlot> bubble;
    effects::AudioEffects effects;
    bool mic = true;
    bool system_audio = false;
    bool editable = false;  // a persona take
};

// What a take really captures, after every fallback.
struct AudioState {
    bool mic = false;
    bool system_audio = false;
    // Why the microphone that was asked for is not recorded, in words the
    // user can act on; none while it records or was not asked for.
    std::optional<std::string> mic_unavailable;
    // The same for the system audio.
    std::optional<std::string> system_audio_unavailable;
    bool operator==(const AudioState&) const = default;
};

struct Duration {
    uint64_t secs = 0;
    uint32_t nanos = 0;
    int64_t microseconds() const { return int64_t(secs) * 1'000'000 + nanos / 1000; }
    bool operator==(const Duration&) const = default;
};

// The result of a finished take.
struct Stats {
    std::string encoder;
    fs::path path;
    Duration duration;
    uint64_t frames_in = 0;   // screen frames accepted by the capture
    uint64_t frames_out = 0;  // video frames written
    // Screen frames the writer dropped while its encoder was behind: the
    // take's one drop count (frames_in − frames_out is not one: the repeat
    // of the last picture and frames after the end change it).
    uint64_t drops = 0;
    uint32_t width = 0, height = 0;  // the recorded picture's size
    // The sources on at the end of the take that delivered during it.
    bool mic = false;
    bool system_audio = false;
    // How long a source the take recorded delivered nothing, summed over
    // its silences of more than a second (a sound server that stopped
    // answering, a microphone that went away); the whole take for one that
    // never delivered. 0: none.
    uint64_t mic_gap_ms = 0;
    uint64_t system_audio_gap_ms = 0;
    // What the sound server did during the take, in words ("the sound server
    // went away at 0:01.5 and was back at 0:04.2, so the microphone is silent
    // in between"), one for each time it went away; said with the gaps.
    std::vector<std::string> sound_server_words;
    // The take was saved, but something at its end went wrong and the user
    // should hear of it (ending the capture failed after the file was
    // complete).
    std::optional<std::string> notice;
    // Writing the file failed part way (a full disk); the file was cut back
    // to its whole fragments and `duration` is what they hold.
    std::optional<std::string> cut_short;
    // The capture had stopped before the take was asked to end (its display
    // went away): the file is whole, but holds the take only up to then.
    bool capture_stopped = false;
    // The take's file by its device and inode, so the steps after the stop
    // find it where it is then; none when it could not be told.
    std::optional<std::pair<uint64_t, uint64_t>> file_id;
};

// What the gaps in a take's sound were, in words ("the microphone
// delivered no sound for 2.6 s of the take"); none without gaps.
std::optional<std::string> sound_gap_words(const Stats& stats);

// "kept 12.0 s at PATH": what a take cut short by a fault kept, and where.
std::string kept_words(const Stats& stats, const fs::path& video);
// The kind of the failure of a take that was cut short: its video is kept.
inline constexpr std::string_view kCutShortKind = "cut short";
// A take that failed and left no video says that no video was kept, and
// where it would have been.
Error nothing_kept_if_gone(Error error, const fs::path& video);

// The kind of a failure to turn the microphone on during a take: its
// message says why in the user's words, as the start says it.
inline constexpr std::string_view kMicUnavailableKind = "mic-unavailable";

// Where a pause or a resume took effect in the take's file: the moment on
// the capture clock (CLOCK_MONOTONIC nanoseconds) from which the file leaves
// out, or takes up again. A pause cuts the time between its own and its
// resume's.
struct Cut {
    int64_t at_ns = 0;
};

// What changes a running take; the take calls these on the main thread.
class LiveControls {
public:
    virtual ~LiveControls() = default;

    virtual Result<Cut> pause() = 0;
    virtual Result<Cut> resume() = 0;
    virtual Result<void> set_mic(bool on) = 0;
    virtual Result<void> set_system_audio(bool on) = 0;
    // Moves the capture area within the take's preset.
    virtual Result<void> set_crop(const frame::Framing& framing) = 0;
    // Keeps windows that appeared since the start out of the picture.
    virtual Result<void> refresh_exclusions() = 0;
    virtual Result<void> switch_display(const std::string& id) = 0;
    virtual Result<void> switch_remote(const remote::RemoteTarget& target) = 0;
};

// Records "encode.file" when diagnostics are on.
void fact_encode_file(const diag::Diag& diagnostics, const Stats& stats);

}  // namespace virodada::record
