/*
 * Supplies one shared clock on steady_clock, whose waits last the full time left until the
 * deadline.
 */
#include "libs/virodada-publisher/clock.hpp"

namespace virodada_publisher::clock {

namespace {
class Steady final : public Clock {
public:
    TimePoint now() override { return std::chrono::steady_clock::now(); }
    std::chrono::nanoseconds idle_wait(TimePoint deadline) override {
        if (deadline == kNoDeadline) return kForever;
        // A deadline already past gives 0, never a negative wait.
        return std::max(deadline - now(), std::chrono::nanoseconds(0));
    }
};
}  // namespace

std::shared_ptr<Clock> steady() {
    static const auto c = std::make_shared<Steady>();
    return c;
}

}  // namespace virodada_publisher::clock
