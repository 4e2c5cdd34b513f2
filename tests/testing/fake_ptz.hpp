#pragma once
// Cameras for the pan/tilt/zoom worker that answer as the test says and
// remember what they were asked, in order. Called on the worker's thread.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "aim/ptz_worker.hpp"

namespace vd_test {

class FakePtzDevices final : public virodada::aim::PtzDevices {
public:
    struct Call {
        std::string what;  // "probe", "probe zoom", "confirm", "set", "zoom"
        std::string camera;
        int32_t a = 0, b = 0;
        bool operator==(const Call&) const = default;
    };

    std::optional<virodada::aim::Caps> probe(const std::string& camera, bool query_pantilt) override {
        std::unique_lock lock(mu_);
        // The answer as it stood when the request came, however long it waits.
        auto caps = caps_;
        note(lock, {query_pantilt ? "probe" : "probe zoom", camera});
        return caps;
    }
    bool set_pantilt(const std::string& camera, virodada::aim::PanTilt at, bool confirm) override {
        std::unique_lock lock(mu_);
        note(lock, {confirm ? "confirm" : "set", camera, at.pan, at.tilt});
        return ok_;
    }
    bool set_zoom(const std::string& camera, uint16_t zoom) override {
        std::unique_lock lock(mu_);
        note(lock, {"zoom", camera, zoom});
        return ok_;
    }

    // What a probe finds (none: the camera cannot be asked) and whether
    // settings succeed.
    void answer(std::optional<virodada::aim::Caps> caps, bool ok = true) {
        std::lock_guard lock(mu_);
        caps_ = std::move(caps);
        ok_ = ok;
    }
    // While held, each request waits before it answers.
    void hold(bool on) {
        {
            std::lock_guard lock(mu_);
            held_ = on;
        }
        cv_.notify_all();
    }
    // The next request ends the worker's thread abnormally.
    void crash_next() {
        std::lock_guard lock(mu_);
        crash_ = true;
    }
    std::vector<Call> calls() const {
        std::lock_guard lock(mu_);
        return calls_;
    }

private:
    void note(std::unique_lock<std::mutex>& lock, Call c) {
        calls_.push_back(std::move(c));
        cv_.wait(lock, [&] { return !held_; });
        if (crash_) {
            crash_ = false;
            throw std::runtime_error("camera went away");
        }
    }

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::optional<virodada::aim::Caps> caps_;
    bool ok_ = true;
    bool held_ = false;
    bool crash_ = false;
    std::vector<Call> calls_;
};

}  // namespace vd_test
