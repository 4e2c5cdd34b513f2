#pragma once
// The request file that names one transcription job, and the job's canonical
// WAV (16 kHz mono signed 16-bit PCM behind a fixed 44-byte header).

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/sys/sys.hpp"

namespace virodada_transcriber::input {

namespace fs = std::filesystem;
using virodada::Result;

inline constexpr const char* kProtocol = "virodada-transcript/v1";
inline constexpr size_t kRequestLimit = 1'048'576;
inline constexpr uint32_t kSampleRate = 16'000;
inline constexpr uint64_t kMaxDataBytes = 921'600'000;  // eight hours
inline constexpr size_t kHeaderBytes = 44;

struct Input {
    std::string path;
    std::string format;
    uint32_t sample_rate_hz = 0;
    uint16_t channels = 0;
    int64_t timeline_origin_us = 0;
};

struct Request {
    std::string protocol;
    std::string job_id;
    Input input;
    std::string provider;
    std::string model_dir;
    std::string model_revision;
    std::optional<std::string> language;
    std::string timing;
    bool diarization = false;
    bool allow_model_download = false;

    static Result<Request> read(const fs::path& path);
    static Result<Request> parse(std::string_view text);
    // Nothing when the helper can serve the request, else a failure code.
    std::optional<std::string> validate(const std::string& pinned_model_revision) const;
};

bool valid_path(std::string_view path);
bool english(std::string_view tag);

class Wav {
public:
    static Result<Wav> open(const fs::path& path);

    uint64_t total() const { return total_; }
    uint64_t consumed() const { return consumed_; }
    // Reads the next n samples (n × 2 bytes) and counts them as consumed.
    Result<void> read_samples(int16_t* out, size_t n);
    // Re-checks the file after the last sample, so audio changed during
    // recognition is not transcribed silently.
    Result<void> finish();

private:
    virodada::sys::Fd fd_;
    uint64_t total_ = 0;
    uint64_t consumed_ = 0;
    uint64_t size_ = 0;
    struct timespec mtime_ {};
};

}  // namespace virodada_transcriber::input
