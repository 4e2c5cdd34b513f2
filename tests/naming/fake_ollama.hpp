#pragma once
// The fake local Ollama service (fake_ollama.py) on a loopback port of its
// own, answering as the test's script says.

#include <string>

#include <nlohmann/json.hpp>

#include "base/sys/child.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"

namespace vd_test {

class FakeOllama {
public:
    explicit FakeOllama(const nlohmann::json& script) {
        set(script);
        auto child = virodada::sys::Child::start(
            {"/usr/bin/python3", VD_NAMING_TEST_DIR "/fake_ollama.py", (dir_ / "port").string(), script_path()});
        if (child) child_ = std::move(*child);
        wait_until([&] { return fs::exists(dir_ / "port"); });
        port_ = read_file(dir_ / "port");
    }
    void set(const nlohmann::json& script) { write_file(script_path(), script.dump()); }
    std::string base() const { return "http://127.0.0.1:" + port_; }
    // The chat request bodies received so far, one a line.
    std::string requests() const {
        return fs::exists(script_path() + ".requests") ? read_file(script_path() + ".requests") : "";
    }

private:
    std::string script_path() const { return (dir_ / "script.json").string(); }
    TempDir dir_;
    std::string port_;
    virodada::sys::Child child_;
};

}  // namespace vd_test
