#pragma once
// The system's terminate requests (SIGTERM, SIGHUP when the session ends,
// SIGINT from the terminal that started the application) are not allowed
// to end the process mid-take: the handler only counts them, and the frame
// turns each into a quit request.

namespace virodada::app::shutdown {

// Installs the handlers; fails only when the system refuses them.
bool install_terminate_signals();
// Terminate requests that arrived since the last call.
int take_terminate_requests();

}  // namespace virodada::app::shutdown
