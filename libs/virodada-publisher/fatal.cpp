/*
 * Ends the process with one direct write and _exit, so no destructors, exit handlers or buffered
 * output get in the way.
 */
#include "libs/virodada-publisher/fatal.hpp"

#include <unistd.h>

#include <cstring>
#include <exception>

namespace virodada_publisher {

void fatal(const char*) {
    ssize_t ignored = ::write(2, kFatalLine, std::strlen(kFatalLine));
    (void)ignored;
    ::_exit(1);
}

void install_panic_hook() {
    std::set_terminate([] { fatal("terminate"); });
}

}  // namespace virodada_publisher
