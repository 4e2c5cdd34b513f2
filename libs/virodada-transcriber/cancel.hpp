#pragma once
// The optional stop listener on standard input: any byte, the end of input
// or a read error raises the stop flag.

#include <atomic>
#include <memory>

#include "base/error.hpp"

namespace virodada_transcriber::cancel {

using StopFlag = std::shared_ptr<std::atomic<bool>>;

virodada::Result<StopFlag> listen(bool enabled);

}  // namespace virodada_transcriber::cancel
