#pragma once
// The JSON-lines event stream of one transcribe run. The writer stamps every
// line with the protocol, job id and sequence number and refuses any event
// that would break the stream's guarantees (order, bounds, one terminal).

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace virodada_transcriber::events {

using virodada::Result;

inline constexpr size_t kLineCap = 1'048'575;
inline constexpr const char* kSegmentationRevision =
    "silero-0.6-minspeech100-preroll300-hard20-flush-reset-v3";

struct Identity {
    std::string model_revision;
    std::string vad_revision;
};

uint64_t us_floor(uint64_t samples);
uint64_t us_ceil(uint64_t samples);

class Events {
public:
    // `fd` is the run's standard output, which the caller keeps locked.
    Events(int fd, std::string job_id, uint64_t total, Identity identity);

    Result<void> accepted();
    Result<void> progress(uint64_t consumed);
    Result<void> segment(uint64_t start, uint64_t end, std::string_view text);
    Result<void> completed();
    Result<void> failed(std::string_view code, std::string_view message, bool retryable = false);
    Result<void> cancelled();
    Result<void> emit(nlohmann::json object);

    uint64_t seq() const { return seq_; }
    uint64_t total() const { return total_; }

private:
    int fd_;
    std::string job_id_;
    Identity identity_;
    uint64_t seq_ = 0;
    uint32_t segments_ = 0;
    uint64_t last_end_ = 0;
    uint64_t consumed_ = 0;
    uint64_t total_;
    bool accepted_ = false;
    bool closed_ = false;
};

}  // namespace virodada_transcriber::events
