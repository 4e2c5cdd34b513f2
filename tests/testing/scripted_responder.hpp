#pragma once
// An mDNS responder whose browse events the test writes, and which notes
// what was registered and withdrawn.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/avahi/avahi.hpp"

namespace vd_test {

// A responder whose browse events the test writes.
class ScriptedResponder : public virodada::avahi::Responder {
public:
    struct Log {
        std::vector<virodada::avahi::Service> registered;
        std::vector<std::string> unregistered;
        int browses = 0, stops = 0;
        std::optional<virodada::Channel<virodada::avahi::Event>::Sender> events;
    };
    explicit ScriptedResponder(std::shared_ptr<Log> log) : log_(std::move(log)) {}
    virodada::Result<void> register_service(const virodada::avahi::Service& s) override {
        log_->registered.push_back(s);
        return {};
    }
    void unregister(const std::string& name) override { log_->unregistered.push_back(name); }
    virodada::Result<virodada::avahi::Events> browse(const std::string&) override {
        ++log_->browses;
        auto [tx, rx] = virodada::Channel<virodada::avahi::Event>::make();
        log_->events = std::move(tx);
        return std::move(rx);
    }
    void stop_browse(const std::string&) override { ++log_->stops; }

private:
    std::shared_ptr<Log> log_;
};

}  // namespace vd_test
