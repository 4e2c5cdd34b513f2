// STAND-INS; see standin.hpp.
#include "record/standin.hpp"

namespace virodada::stream {

// Fails at once without reading the configuration, so a caller gets an error and never a session.
Result<std::unique_ptr<StreamSession>> StreamSession::start(const StreamConfig&) {
    return fail("live streaming is not available in this build yet");
}

}  // namespace virodada::stream

namespace virodada::loudness {

// Fails before the file is touched.
Result<LoudnessOutcome> normalize(const std::filesystem::path&) {
    return fail("the loudness pass is not available in this build yet");
}

}  // namespace virodada::loudness
