#include "record/types.hpp"

namespace virodada::record {

void fact_encode_file(const diag::Diag& diagnostics, const Stats& stats) {
    if (!diagnostics.on()) return;
    diagnostics.fact("encode.file", {{"path", stats.path.string()},
                                     {"encoder", stats.encoder},
                                     {"frames_in", stats.frames_in},
                                     {"frames_out", stats.frames_out},
                                     {"duration_us", stats.duration.microseconds()}});
}

}  // namespace virodada::record
