#include <utility>

#include "app/app.hpp"
#include "portal/portal.hpp"
#include "remote/discovery.hpp"

namespace virodada::app {

bool VirodadaApp::has_machines_page() { return true; }

void VirodadaApp::machine_settings() {
    const auto rows = discovery.rows();
    pairing.statuses.clear();
    for (auto& [identity, text] : ::virodada::machines::discovery::paired_statuses(rows))
        pairing.statuses.emplace(std::move(identity), std::move(text));
    // Linux has no per-application screen-recording grant to ask for before
    // sharing; a Wayland desktop cannot be shared at all, which is said at
    // once, before any code is given.
    const auto refusal = portal::share_refusal();
    if (pairing.ui(!refusal, refusal)) {
        pairing.share_requested = false;
        if (refusal) {
            pairing.message = std::string(*refusal);
        } else {
            pairing.share();
        }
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
