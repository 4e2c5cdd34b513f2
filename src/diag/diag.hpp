#pragma once
// The diagnostics recorder of a take: named facts about capture and
// encoding. A handle is either off (every call does nothing) or shares one
// collection with its copies. This is the part the recording engine records
// into; the report folder and its writer thread come with the full recorder.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace virodada::diag {

class Diag {
public:
    Diag() = default;  // off
    static Diag off() { return {}; }
    // On, collecting facts in memory.
    static Diag collecting() {
        Diag d;
        d.inner_ = std::make_shared<Inner>();
        return d;
    }

    bool on() const { return inner_ != nullptr; }
    void fact(std::string key, nlohmann::json value) const {
        if (!inner_) return;
        std::lock_guard lock(inner_->mu);
        inner_->facts.emplace_back(std::move(key), std::move(value));
    }
    // The first outcome wins.
    void set_outcome(std::string text) const {
        if (!inner_) return;
        {
            std::lock_guard lock(inner_->mu);
            if (inner_->outcome) return;
            inner_->outcome = text;
        }
        fact("session.outcome", text);
    }
    std::vector<std::pair<std::string, nlohmann::json>> facts() const {
        if (!inner_) return {};
        std::lock_guard lock(inner_->mu);
        return inner_->facts;
    }
    // The last value of one fact.
    std::optional<nlohmann::json> find(std::string_view key) const {
        auto all = facts();
        for (auto it = all.rbegin(); it != all.rend(); ++it) {
            if (it->first == key) return it->second;
        }
        return std::nullopt;
    }

private:
    struct Inner {
        std::mutex mu;
        std::vector<std::pair<std::string, nlohmann::json>> facts;
        std::optional<std::string> outcome;
    };
    std::shared_ptr<Inner> inner_;
};

}  // namespace virodada::diag
