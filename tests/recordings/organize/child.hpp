#pragma once
// Child processes for tests of locks and crashes: one that holds something
// until it is told to stop, and one that runs a function and reports how it
// ended.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace vd_test {

// Runs `hold` in a child; the constructor returns once the child reports
// that it holds what `hold` took (true) or failed (false).
class HoldingChild {
public:
    explicit HoldingChild(const std::function<bool()>& hold) {
        int ready[2], stop[2];
        if (::pipe(ready) != 0 || ::pipe(stop) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(stop[1]);
            char ok = hold() ? 1 : 0;
            (void)!::write(ready[1], &ok, 1);
            char c;
            (void)!::read(stop[0], &c, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(stop[0]);
        stop_ = stop[1];
        char ok = 0;
        held_ = ::read(ready[0], &ok, 1) == 1 && ok == 1;
        ::close(ready[0]);
    }
    ~HoldingChild() {
        if (stop_ >= 0) ::close(stop_);
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    bool held() const { return held_; }

private:
    pid_t pid_ = -1;
    int stop_ = -1;
    bool held_ = false;
};

// Runs `body` in a child and returns its wait status.
inline int run_in_child(const std::function<void()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        body();
        ::_exit(100);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

}  // namespace vd_test
