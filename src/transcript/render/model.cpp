/*
 * Keeps a transcript consistent: a segment is checked against the ones before it when it is
 * pushed, and again when the whole is finished. Pushing checks no duration; finishing supplies it
 * and goes over the list once more, so a segment that runs past the end of the audio is found only
 * then.
 */
#include "transcript/render/model.hpp"

namespace virodada::transcript::model {

namespace {
bool blank(const std::string& s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos; }
}  // namespace

Result<void> check(const Segment& s, std::span<const Segment> before, const int64_t* duration) {
    const size_t i = before.size();
    if (blank(s.id)) return failf("segment {} has no ID", i);
    for (const Segment& b : before) {
        if (b.id == s.id) return failf("segment ID {} appears twice", s.id);
    }
    if (blank(s.text)) return failf("segment {} has no text", s.id);
    if (s.start_us < 0) return failf("segment {} starts at {}", s.id, s.start_us);
    if (s.end_us <= s.start_us) return failf("segment {} ends at {} but starts at {}", s.id, s.end_us, s.start_us);
    if (duration && s.end_us > *duration) {
        return failf("segment {} ends at {} beyond the {} duration", s.id, s.end_us, *duration);
    }
    // Comparing with the last segment is enough, because the earlier ones passed the same test on
    // their way in. Touching is allowed: after one that ends at 2000, a start of 2000 passes and
    // 1999 fails.
    if (i > 0 && s.start_us < before.back().end_us) {
        return failf("segment {} starts at {} inside the previous segment, which ends at {}", s.id, s.start_us,
                     before.back().end_us);
    }
    return {};
}

Result<void> TranscriptBuilder::push(Segment s) {
    TRY(check(s, segments_));
    segments_.push_back(std::move(s));
    return {};
}

Result<void> check_final(const Transcript& t) {
    if (t.duration_us < 0) return failf("duration {} is negative", t.duration_us);
    std::span<const Segment> all(t.segments);
    for (size_t i = 0; i < all.size(); ++i) TRY(check(all[i], all.first(i), &t.duration_us));
    return {};
}

Result<Transcript> TranscriptBuilder::finish(int64_t duration_us) && {
    Transcript t{std::move(segments_), duration_us};
    TRY(check_final(t));
    return t;
}

}  // namespace virodada::transcript::model
