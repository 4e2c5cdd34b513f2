#pragma once
// The driver calls of this layer, retried when a signal interrupts them.

#include <sys/ioctl.h>

#include <cerrno>

namespace virodada::v4l2 {

inline int xioctl(int fd, unsigned long req, void* arg) {
    int r;
    do r = ::ioctl(fd, req, arg);
    while (r < 0 && errno == EINTR);
    return r;
}

}  // namespace virodada::v4l2
