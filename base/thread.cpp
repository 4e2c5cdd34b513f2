#include "base/thread.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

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

Result<void> lower_current_thread_priority(int steps) {
    const auto tid = id_t(::syscall(SYS_gettid));
    errno = 0;
    const int now = ::getpriority(PRIO_PROCESS, tid);
    if (now == -1 && errno != 0) return std::unexpected(Error::from_errno(errno));
    if (::setpriority(PRIO_PROCESS, tid, std::min(now + steps, 19)) != 0)
        return std::unexpected(Error::from_errno(errno));
    return {};
}

namespace {

struct Unwaited {
    std::thread thread;
    std::shared_ptr<const std::atomic<bool>> ended;
};

// Whatever `main` did not join is joined as the registry goes, so no
// joinable thread is ever destroyed.
struct UnwaitedThreads {
    std::mutex mu;
    std::vector<Unwaited> held;
    ~UnwaitedThreads() { join_all(); }

    void join_all() {
        std::vector<Unwaited> all;
        {
            std::lock_guard lock(mu);
            all.swap(held);
        }
        for (auto& u : all) u.thread.join();
    }
};

UnwaitedThreads& unwaited() {
    static UnwaitedThreads threads;
    return threads;
}

}  // namespace

namespace detail {

void keep_unwaited(std::thread t, std::shared_ptr<const std::atomic<bool>> ended) {
    auto& reg = unwaited();
    std::vector<Unwaited> over;
    {
        std::lock_guard lock(reg.mu);
        // Threads that have ended are joined here, so a long run holds only
        // those still going.
        auto done = std::partition(reg.held.begin(), reg.held.end(), [](const Unwaited& u) { return !u.ended->load(); });
        over.assign(std::make_move_iterator(done), std::make_move_iterator(reg.held.end()));
        reg.held.erase(done, reg.held.end());
        reg.held.push_back({std::move(t), std::move(ended)});
    }
    for (auto& u : over) u.thread.join();
}

}  // namespace detail

void join_unwaited_threads() { unwaited().join_all(); }

}  // namespace virodada
