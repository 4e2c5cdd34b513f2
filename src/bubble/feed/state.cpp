/*
 * Short locked accesses to the capture control block, the decoding of the steering byte, and the
 * one process-wide mutex for a camera session.
 */
#include "bubble/feed/state.hpp"

namespace virodada::bubble::feed {

std::pair<uint64_t, diag::Diag> CaptureCtl::snapshot() const {
    std::lock_guard lock(mu_);
    return {state_.epoch, state_.diag};
}

void CaptureCtl::remember_session_fact(std::string key, nlohmann::json value) {
    diag::Diag d;
    {
        std::lock_guard lock(mu_);
        state_.facts.emplace_back(key, value);
        d = state_.diag;
    }
    // Called on the copied handle after unlocking, so recording never holds up the control block.
    d.fact(key, std::move(value));
}

Steering steering_from(uint8_t value) {
    return value == 1 ? Steering::WebcamTracking : value == 2 ? Steering::PanTiltFollow : Steering::None;
}

std::mutex& camera_lifetime() {
    static std::mutex m;
    return m;
}

}  // namespace virodada::bubble::feed
