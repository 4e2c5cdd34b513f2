#pragma once
// The application's half of the transcription protocol: the request file it
// writes for one run of the helper, and the checks of every line the helper
// prints, which turn it into a typed event or a protocol error.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"

namespace virodada::transcript::protocol {

namespace fs = std::filesystem;

inline constexpr std::string_view kNative = "virodada-transcript/v1";
inline constexpr std::string_view kExternal = "zorvic-transcript/v1";
inline constexpr size_t kLineCap = 1'048'576;
inline constexpr uint64_t kMaxWavData = 921'600'000;  // eight hours of 16 kHz mono s16
inline constexpr uint64_t kWavHeader = 44;

struct RequestInput {
    std::string path;
    std::string format = "wav_pcm_s16le";
    uint32_t sample_rate_hz = 16000;
    uint16_t channels = 1;
    int64_t timeline_origin_us = 0;
};

struct Request {
    std::string protocol;
    std::string job_id;
    RequestInput input;
    std::string provider;
    std::optional<std::string> model_dir;
    std::optional<std::string> model_revision;
    std::optional<std::string> language;
    std::string timing = "utterance";
    bool diarization = false;
    bool allow_model_download = false;

    // The external form; the backend makes it native.
    static Request make(std::string job_id, const fs::path& wav, std::optional<std::string> language);
    Result<std::string> to_json() const;
    static Result<Request> read(const fs::path& path);
};

struct Provenance {
    std::string runtime_revision;
    std::string vad_revision;
    std::string segmentation_revision;
    bool operator==(const Provenance&) const = default;
};

namespace event {
struct Accepted {
    std::string provider, model_id, model_revision, timing;
    std::optional<Provenance> provenance;
};
struct Progress {
    int64_t consumed_us = 0;
    std::optional<int64_t> duration_us;
};
struct Segment {
    std::string segment_id, text, timing;
    int64_t start_us = 0, end_us = 0;
};
struct Completed {
    std::string outcome;
    int64_t duration_us = 0;
    uint32_t segment_count = 0;
};
struct Failed {
    std::string code, message;
    bool retryable = false;
};
struct Cancelled {
    std::optional<std::string> reason;
};
}  // namespace event

using Event = std::variant<event::Accepted, event::Progress, event::Segment, event::Completed, event::Failed,
                           event::Cancelled>;
bool is_terminal(const Event& e);

// Microseconds of a canonical WAV of `file_size` bytes, rounded up.
Result<int64_t> native_wav_duration(uint64_t file_size);

// What the native stream must name: the pinned model and voice-activity
// model of the store's registry.
struct Pins {
    std::string model_revision;
    std::string vad_revision;
};

class StreamValidator {
public:
    // From the request read back: the tag picks the mode, the native mode
    // takes its expected duration from the size of the input WAV.
    static Result<StreamValidator> for_request(const Request& request, const Pins& pins);
    StreamValidator(bool native, std::optional<int64_t> expected_us, std::string job_id, Pins pins);

    Result<Event> parse_line(std::string_view line);
    bool terminal() const { return terminal_; }
    bool native() const { return native_; }
    std::optional<int64_t> expected_duration() const { return expected_; }

private:
    bool native_;
    std::optional<int64_t> expected_;
    std::string job_id_;
    Pins pins_;
    int64_t last_consumed_ = 0;
    uint64_t next_seq_ = 0;
    int64_t last_segment_start_ = -1;
    int64_t largest_end_ = 0;
    uint32_t segments_ = 0;
    bool accepted_ = false;
    bool terminal_ = false;
};

}  // namespace virodada::transcript::protocol
