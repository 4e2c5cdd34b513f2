#include "base/thread.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace virodada {

namespace {
thread_local std::string t_name;
constexpr size_t kOsNameMax = 15;
}  // namespace

std::string short_thread_name(std::string_view full) {
    std::string s(full);
    if (s.starts_with("virodada-")) s = "vd-" + s.substr(9);
    if (s.size() > kOsNameMax) s.resize(kOsNameMax);
    return s;
}

void set_current_thread_name(std::string_view full) {
    t_name = std::string(full);
    pthread_setname_np(pthread_self(), short_thread_name(full).c_str());
}

const std::string& current_thread_name() { return t_name; }

Result<void> raise_current_thread_priority(int steps) {
    // On Linux a nice value belongs to the thread named by its id.
    const auto tid = id_t(::syscall(SYS_gettid));
    errno = 0;
    const int now = ::getpriority(PRIO_PROCESS, tid);
    if (now == -1 && errno != 0) return std::unexpected(Error::from_errno(errno));
    const int wanted = std::max(now - steps, -20);
    if (::setpriority(PRIO_PROCESS, tid, wanted) == 0) return {};
    const int denied = errno;
    // Without the right to go further, the nice limit may still allow a part.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NICE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        const int floor = 20 - int(std::min<rlim_t>(limit.rlim_cur, 40));
        if (floor < now && ::setpriority(PRIO_PROCESS, tid, std::max(floor, wanted)) == 0) return {};
    }
    return std::unexpected(Error::from_errno(denied));
}

}  // namespace virodada
