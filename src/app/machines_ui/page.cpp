#include <utility>

#include "app/app.hpp"
#include "remote/discovery.hpp"

namespace virodada::app {

namespace {

// Linux has no per-application screen-recording grant to check before
// sharing: a capture asks through the desktop's own prompt when it starts.
constexpr bool kScreenCaptureAllowed = true;

}  // namespace

bool VirodadaApp::has_machines_page() { return true; }

void VirodadaApp::machine_settings() {
    const auto rows = discovery.rows();
    pairing.statuses.clear();
    for (auto& [identity, text] : ::virodada::machines::discovery::paired_statuses(rows))
        pairing.statuses.emplace(std::move(identity), std::move(text));
    if (pairing.ui(kScreenCaptureAllowed)) {
        pairing.share_requested = false;
        pairing.share();
    }
    // Taken every frame, so none is left over; the display list follows
    // when the probe answers.
    if (auto identity = std::exchange(pairing.check_request, std::nullopt)) {
        for (const auto& r : rows) {
            if (r.paired == *identity) {
                (void)discovery.check_again(r.key);
                break;
            }
        }
    }
    if (has_ssh_machines()) ssh_machines_section();
    show_machines = false;
}

}  // namespace virodada::app
