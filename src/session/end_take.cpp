#include "session/end_take.hpp"

#include "base/lines.hpp"

namespace virodada::session {

namespace {

recordings::layout::SoundGaps gaps_of(const record::Stats& stats) {
    recordings::layout::SoundGaps g;
    if (stats.mic_gap_ms) g.microphone_ms = stats.mic_gap_ms;
    if (stats.system_audio_gap_ms) g.system_audio_ms = stats.system_audio_gap_ms;
    return g;
}

}  // namespace

fs::path video_of(const recordings::Take& take, const record::Stats& stats) {
    return stats.path.empty() ? take.unfinished.video_now() : stats.path;
}

Result<fs::path> save_take(recordings::Take& take, const record::Stats& stats) {
    const fs::path video = video_of(take, stats);
    const std::string_view state =
        stats.capture_stopped ? recordings::layout::kStateCutShort : recordings::layout::kStateComplete;
    auto done = recordings::finish_take(take, video, state, stats.duration.secs, stats.duration.nanos, gaps_of(stats));
    take.lease.reset();
    // The video is whole; a take whose index says otherwise is no success.
    if (!done) {
        return failf("the video was saved at {}, but its index could not be written: {:#}", video.string(),
                     done.error());
    }
    return video;
}

std::string keep_cut_short(recordings::Take& take, const record::Stats& stats) {
    const fs::path video = video_of(take, stats);
    if (auto done = recordings::finish_take(take, video, recordings::layout::kStateCutShort, stats.duration.secs,
                                            stats.duration.nanos, gaps_of(stats));
        !done) {
        linef("virodada: the recording's index could not be written: {:#}", done.error());
    }
    take.lease.reset();
    return record::kept_words(stats, video);
}

Error stop_failed(const recordings::Take& take, Error error) {
    return record::nothing_kept_if_gone(std::move(error), take.unfinished.video_now());
}

}  // namespace virodada::session
