#pragma once
// RandR monitors on the one test screen (xrandr --setmonitor), removed
// again when the value goes. A take records the first one listed unless
// it is told a display.

#include <string>
#include <utility>
#include <vector>

#include "xtest/commands.hpp"

namespace vd_test {

class TestMonitors {
public:
    // Each monitor as its name and its xrandr geometry
    // ("WIDTH/MMxHEIGHT/MM+X+Y").
    explicit TestMonitors(std::vector<std::pair<std::string, std::string>> monitors) : monitors_(std::move(monitors)) {
        for (const auto& [name, geometry] : monitors_)
            ok_ = succeeds_quietly({"xrandr", "--setmonitor", name, geometry, "none"}) && ok_;
    }
    ~TestMonitors() {
        for (const auto& [name, geometry] : monitors_) (void)succeeds_quietly({"xrandr", "--delmonitor", name});
    }
    TestMonitors(const TestMonitors&) = delete;
    TestMonitors& operator=(const TestMonitors&) = delete;
    bool ok() const { return ok_; }

private:
    std::vector<std::pair<std::string, std::string>> monitors_;
    bool ok_ = true;
};

}  // namespace vd_test
