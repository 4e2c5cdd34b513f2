#pragma once
// The capture pipeline of `serve`: one display captured at the asked rate
// and size, each picture encoded to H.264 and written on standard output as
// one Annex B access unit, until the session stops or a failure is
// recorded.

#include <optional>
#include <vector>

#include "base/error.hpp"
#include "displays/displays.hpp"
#include "serve/options.hpp"
#include "serve/state.hpp"

namespace virodada::serve {

inline constexpr std::string_view kEncoderName = "libx264";

// The displays sorted by id text in byte order (so "10" before "2"); the
// index of a display here is its index in the listing too.
std::vector<displays::Display> sorted_displays();

// `presence` receives the display bounds before the capture starts; with a
// gate the capture waits until the indicator runs, and with `require_parts`
// until every part of it is visible.
Result<void> run_stream_pipeline(const StreamOptions& options, std::optional<PresenceChannel::Sender> presence,
                                 GateRef gate, bool require_parts);

}  // namespace virodada::serve
