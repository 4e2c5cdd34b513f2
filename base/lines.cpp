#include "base/lines.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace virodada {

namespace {

// Until all is written or the descriptor fails; an interrupted write is
// tried again.
bool write_whole(int fd, std::string_view text) noexcept {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(size_t(n));
    }
    return true;
}

}  // namespace

void line(std::string_view text) noexcept {
    // One write for the line and its newline, so that lines of several
    // threads never interleave mid-line.
    char small[512];
    if (text.size() < sizeof small) {
        text.copy(small, text.size());
        small[text.size()] = '\n';
        (void)write_whole(STDERR_FILENO, std::string_view(small, text.size() + 1));
        return;
    }
    try {
        std::string whole;
        whole.reserve(text.size() + 1);
        whole.append(text);
        whole.push_back('\n');
        (void)write_whole(STDERR_FILENO, whole);
    } catch (...) {
        (void)write_whole(STDERR_FILENO, text);
        (void)write_whole(STDERR_FILENO, "\n");
    }
}

}  // namespace virodada
