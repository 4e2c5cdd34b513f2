/*
 * Settles where a take's video lies once recording is over, writes how the take ended into its
 * index and gives up its lease. Both endings ask video_of first and hand that one path to the
 * later steps, so index, log and returned text agree even after a rename. An index that cannot be
 * written fails save_take, while keep_cut_short logs it and still says what was kept.
 */
#include "session/end_take.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "base/lines.hpp"

namespace virodada::session {

namespace {

// The name alone proves nothing, as another file may have taken it: the stat must succeed and
// match the identity the engine noted. Without a file_id the answer is no.
bool is_take(const Result<struct stat>& st, const record::Stats& stats) {
    return st && stats.file_id && sys::same_file(*st, *stats.file_id);
}

// A count of zero is not copied, so its field keeps its default: with 250 ms of microphone gap and
// no drops, just microphone_ms is set.
recordings::layout::Losses losses_of(const record::Stats& stats) {
    recordings::layout::Losses l;
    if (stats.mic_gap_ms) l.sound_gaps.microphone_ms = stats.mic_gap_ms;
    if (stats.system_audio_gap_ms) l.sound_gaps.system_audio_ms = stats.system_audio_gap_ms;
    if (stats.drops) l.dropped_frames = stats.drops;
    return l;
}

}  // namespace

fs::path video_of(const recordings::Take& take, const record::Stats& stats) {
    if (stats.path.empty()) return take.unfinished.video_now();
    // The bundle may have been renamed or moved again since the stop: the
    // take's file is named where the bundle is now.
    if (take.unfinished.holds_folder() && stats.path.has_filename() &&
        is_take(sys::stat_at(take.unfinished.folder(), stats.path.filename()), stats)) {
        // If the bundle's present path cannot be told, the engine's own path below is the answer.
        if (auto bundle = take.unfinished.bundle_now()) return *bundle / stats.path.filename();
    }
    return stats.path;
}

Result<fs::path> save_take(recordings::Take& take, const record::Stats& stats, const WriteSidecar& sidecar) {
    const fs::path video = video_of(take, stats);
    // The record beside the video is found by the name the index gives it.
    if (auto named = recordings::name_the_take(take, video, stats.file_id); !named) {
        linef("virodada: the recording's index could not name the video {}: {:#}", video.string(), named.error());
    }
    if (auto side = sidecar(video); !side) linef("virodada: presentation sidecar: {:#}", side.error());
    const std::string_view state =
        stats.capture_stopped ? recordings::layout::kStateCutShort : recordings::layout::kStateComplete;
    auto done = recordings::finish_take(take, video, stats.file_id, state, stats.duration.secs, stats.duration.nanos,
                                        losses_of(stats));
    // Released before the result is looked at, so the error return below gives the lease up too.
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
    if (auto done = recordings::finish_take(take, video, stats.file_id, recordings::layout::kStateCutShort,
                                            stats.duration.secs, stats.duration.nanos, losses_of(stats));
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
