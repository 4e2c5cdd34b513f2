#pragma once
// A finished transcript: timed text segments and the duration of the audio
// they came from, with the rules that keep them consistent.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace virodada::transcript::model {

struct Segment {
    std::string id;
    std::string text;
    int64_t start_us = 0;
    int64_t end_us = 0;
    bool operator==(const Segment&) const = default;
};

struct Transcript {
    std::vector<Segment> segments;
    int64_t duration_us = 0;
    bool operator==(const Transcript&) const = default;
};

// Segment `s` as number `before.size()` after `before`; `duration` adds the
// final rule (no end beyond it).
Result<void> check(const Segment& s, std::span<const Segment> before, const int64_t* duration = nullptr);

class TranscriptBuilder {
public:
    Result<void> push(Segment s);
    Result<Transcript> finish(int64_t duration_us) &&;
    size_t size() const { return segments_.size(); }

private:
    std::vector<Segment> segments_;
};

// Every segment checked, final, against those before it and the duration.
Result<void> check_final(const Transcript& t);

}  // namespace virodada::transcript::model
