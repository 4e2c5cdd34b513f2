#pragma once
// Runs a program of ours as a child process, its output going to files.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"

extern char** environ;

namespace vd_test {

namespace fs = std::filesystem;

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

class Child {
public:
    // Starts `program` with `args`; `env` entries "NAME=value" replace or add
    // variables, "NAME" alone removes one.
    Child(const fs::path& program, std::vector<std::string> args, const std::vector<std::string>& env,
          const fs::path& out_dir)
        : out_(out_dir / "stdout"), err_(out_dir / "stderr") {
        std::vector<std::string> envs;
        for (char** e = environ; *e; ++e) {
            std::string v = *e;
            bool replaced = false;
            for (const auto& o : env) {
                std::string name = o.substr(0, o.find('='));
                if (v.starts_with(name + "=")) replaced = true;
            }
            if (!replaced) envs.push_back(v);
        }
        for (const auto& o : env) {
            if (o.find('=') != std::string::npos) envs.push_back(o);
        }
        args.insert(args.begin(), program.string());
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : envs) envp.push_back(e.data());
        envp.push_back(nullptr);
        int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(o, 1);
            dup2(e, 2);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        ::close(o);
        ::close(e);
    }

    pid_t pid() const { return pid_; }

    Outcome wait() {
        int st = 0;
        waitpid(pid_, &st, 0);
        Outcome r;
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        r.out = vd_test::read_file(out_);
        r.err = vd_test::read_file(err_);
        return r;
    }

private:
    fs::path out_, err_;
    pid_t pid_ = -1;
};


}  // namespace vd_test
