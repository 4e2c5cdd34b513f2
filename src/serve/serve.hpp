#pragma once
// `serve`: the shared computer's side of a remote recording. Lists this
// computer's displays, or streams one of them as H.264 on standard output
// while a recording indicator is shown and presence events go both ways.

#include "base/error.hpp"
#include "serve/control.hpp"
#include "serve/options.hpp"
#include "serve/state.hpp"

namespace virodada::serve {

// Finds the desktop to share when DISPLAY is not set, then lists or streams.
Result<void> run(const Options& options);

// Sets DISPLAY (and XAUTHORITY) to this user's desktop when DISPLAY is unset.
Result<void> reach_desktop();

Result<void> list_displays(bool grant);

// Runs the indicator's window loop, so it must run on the main thread.
Result<void> run_stream_with_presence(const StreamOptions& options);

// Stands in for the indicator when none can be shown: acts on a stop
// request until the stream has ended.
void run_headless_presence(PresenceChannel::Receiver presence, control::ControlChannel::Receiver control,
                           std::atomic<bool>& stream_done);

}  // namespace virodada::serve
