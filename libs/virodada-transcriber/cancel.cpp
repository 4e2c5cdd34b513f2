/*
 * Lets a blocking read on standard input stop the program's work: a detached thread waits for the
 * read to finish and raises a shared flag.
 */
#include "libs/virodada-transcriber/cancel.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/thread.hpp"

namespace virodada_transcriber::cancel {

virodada::Result<StopFlag> listen(bool enabled) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    if (!enabled) return stop;
    try {
        // The thread holds its own reference to the flag, which therefore outlives a caller that
        // returns first.
        std::thread t = virodada::spawn_named("virodada-cancel", [stop] {
            char byte;
            for (;;) {
                ssize_t n = ::read(STDIN_FILENO, &byte, 1);
                if (n < 0 && errno == EINTR) continue;
                break;
            }
            stop->store(true);
        });
        t.detach();
    } catch (const std::system_error& e) {
        return std::unexpected(virodada::Error(e.what()).add_context("start cancel listener"));
    }
    return stop;
}

}  // namespace virodada_transcriber::cancel
