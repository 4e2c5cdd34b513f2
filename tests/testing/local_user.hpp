#pragma once
// A second local user for one test (root only): made with useradd, without
// a home or a group of its own, and removed again when the test ends.

#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/sys/child.hpp"

namespace vd_test {

struct LocalUser {
    std::string name;
    uid_t uid = 0;  // 0: it could not be made
    gid_t gid = 0;

    explicit LocalUser(std::string n) : name(std::move(n)) {
        using virodada::sys::Stdio;
        (void)virodada::sys::run_to_completion({"userdel", name}, {.in = Stdio::null()});
        auto made =
            virodada::sys::run_to_completion({"useradd", "-M", "-N", "-s", "/bin/false", name}, {.in = Stdio::null()});
        if (!made || !made->status.success()) return;
        if (passwd* pw = ::getpwnam(name.c_str())) {
            uid = pw->pw_uid;
            gid = pw->pw_gid;
        }
    }
    ~LocalUser() {
        (void)virodada::sys::run_to_completion({"userdel", name}, {.in = virodada::sys::Stdio::null()});
    }
    LocalUser(const LocalUser&) = delete;
    LocalUser& operator=(const LocalUser&) = delete;

    // The start of a command line that runs the rest as this user.
    std::vector<std::string> as() const {
        return {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid), "--clear-groups", "--"};
    }
};

}  // namespace vd_test
