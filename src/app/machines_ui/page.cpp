#include "app/app.hpp"

namespace virodada::app {

namespace {

// Linux has no per-application screen-recording grant to check before
// sharing: a capture asks through the desktop's own prompt when it starts.
constexpr bool kScreenCaptureAllowed = true;

}  // namespace

bool VirodadaApp::has_machines_page() { return true; }

void VirodadaApp::machine_settings() {
    if (pairing.ui(kScreenCaptureAllowed)) {
        pairing.share_requested = false;
        pairing.share();
    }
    // A check-again request names a paired computer; the machine list finds
    // its row and probes it again once that list is part of the build. It
    // is taken every frame either way, so none is left over.
    pairing.check_request.reset();
    if (has_ssh_machines()) ssh_machines_section();
    show_machines = false;
}

}  // namespace virodada::app
