// STAND-IN; see session.hpp.
#include "stream/session.hpp"

namespace virodada::stream {

Result<std::unique_ptr<StreamSession>> StreamSession::start(const StreamConfig&) {
    return fail(kSessionUnavailable);
}

}  // namespace virodada::stream
