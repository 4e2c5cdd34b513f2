#pragma once
// Runs a program of ours as a child process, its output going to files.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/sys/child.hpp"
#include "testing/temp_dir.hpp"

namespace vd_test {

namespace fs = std::filesystem;

struct Outcome {
    int status = -1;  // the exit code, or 128 + the signal
    std::string out;
    std::string err;
};

// The environment changes a test writes as "NAME=value" (replace or add) or
// "NAME" (remove).
inline std::vector<virodada::sys::EnvChange> env_changes(const std::vector<std::string>& env) {
    std::vector<virodada::sys::EnvChange> out;
    for (const auto& e : env) {
        auto eq = e.find('=');
        if (eq == std::string::npos) {
            out.push_back({e, std::nullopt});
        } else {
            out.push_back({e.substr(0, eq), e.substr(eq + 1)});
        }
    }
    return out;
}

class Child {
public:
    // Starts `program` with `args`; `env` entries "NAME=value" replace or add
    // variables, "NAME" alone removes one. Standard output and error go to
    // `out_dir`/stdout and `out_dir`/stderr.
    Child(const fs::path& program, std::vector<std::string> args, const std::vector<std::string>& env,
          const fs::path& out_dir)
        : out_(out_dir / "stdout"), err_(out_dir / "stderr") {
        args.insert(args.begin(), program.string());
        auto started = virodada::sys::Child::start(
            args, {.out = virodada::sys::Stdio::file(out_), .err = virodada::sys::Stdio::file(err_), .env = env_changes(env)});
        if (started) {
            child_ = std::move(*started);
        } else {
            failure_ = started.error().to_string();
        }
    }

    pid_t pid() const { return child_.pid(); }

    Outcome wait() {
        Outcome r;
        if (failure_) {
            r.status = 127;
            r.err = *failure_;
            return r;
        }
        auto st = child_.wait();
        r.status = st ? st->shell_code() : -1;
        r.out = vd_test::read_file(out_);
        r.err = vd_test::read_file(err_);
        return r;
    }

private:
    fs::path out_, err_;
    virodada::sys::Child child_;
    std::optional<std::string> failure_;
};

}  // namespace vd_test
