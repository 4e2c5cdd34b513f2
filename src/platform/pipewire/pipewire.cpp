#include "platform/pipewire/pipewire.hpp"

#include <unistd.h>

namespace virodada::pipewire {

void close_target(Target& target) {
    if (target.fd >= 0) ::close(target.fd);
    target.fd = -1;
}

struct PictureStream::Impl {};

PictureStream::PictureStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PictureStream::~PictureStream() = default;

Result<std::unique_ptr<PictureStream>> PictureStream::open(Target target, StreamOptions, capture::ErrorHandler) {
    close_target(target);
    return fail("PipeWire pictures are not available yet");
}

std::shared_ptr<const Picture> PictureStream::latest() const { return nullptr; }
Result<std::shared_ptr<const Picture>> PictureStream::wait_for_picture(uint64_t, std::chrono::milliseconds) const {
    return fail("PipeWire pictures are not available yet");
}
void PictureStream::set_draws_cursor(bool) {}
bool PictureStream::ended() const { return true; }

}  // namespace virodada::pipewire
