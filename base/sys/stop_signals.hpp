#pragma once
// The requests to stop that reach a process as signals: SIGINT (Ctrl-C at
// a terminal), SIGTERM (a kill, a service manager) and SIGHUP (the terminal
// or the session went away). The handlers only count them; the program's
// own loop looks at the count and ends its work the way it always does.

namespace virodada::sys::stop_signals {

// Installs the counting handlers. A signal the process was started with
// ignored stays ignored, as a well-behaved program leaves it: SIGHUP under
// nohup, and SIGINT for a job a script started in the background, which
// shares the terminal's Ctrl-C with the script's foreground command. Fails
// only when the system refuses.
bool install();

struct Requests {
    int count = 0;  // requests since the last `take`
    int last = 0;   // the number of the latest signal, 0 when none
};
// The requests that arrived since the last call.
Requests take();
// Whether any arrived since the last `take`, which this leaves for it.
bool pending();

// "SIGINT", "SIGTERM", "SIGHUP", else "a signal".
const char* name(int signo);

}  // namespace virodada::sys::stop_signals
