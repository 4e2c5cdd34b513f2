#include "record/types.hpp"

namespace virodada::record {

std::string kept_words(const Stats& stats, const fs::path& video) {
    return fmt::format("kept {:.1f} s at {}", double(stats.duration.secs) + stats.duration.nanos / 1e9,
                       video.string());
}

Error nothing_kept_if_gone(Error error, const fs::path& video) {
    std::error_code ec;
    if (fs::symlink_status(video, ec).type() == fs::file_type::not_found) {
        error.add_context(fmt::format("no video was kept at {}", video.string()));
    }
    return error;
}

void fact_encode_file(const diag::Diag& diagnostics, const Stats& stats) {
    if (!diagnostics.on()) return;
    diagnostics.fact("encode.file", {{"path", stats.path.string()},
                                     {"encoder", stats.encoder},
                                     {"frames_in", stats.frames_in},
                                     {"frames_out", stats.frames_out},
                                     {"duration_us", stats.duration.microseconds()}});
}

}  // namespace virodada::record
