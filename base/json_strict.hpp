#pragma once
// The strict JSON parse of one document: a key given twice in one object is
// refused rather than settled silently. Header-only over the standard
// library and nlohmann, so code built outside the program (the fuzzers) can
// use it too.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace virodada::json {

// Parses `bytes` (nlohmann's exceptions on syntax or trailing data); the
// first repeated key, at any depth, is left in `duplicate`.
inline nlohmann::json parse_noting_duplicates(std::string_view bytes, std::optional<std::string>& duplicate) {
    using nlohmann::json;
    // One key set per open object; arrays push none.
    std::vector<std::optional<std::set<std::string>>> scopes;
    json::parser_callback_t check = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start: scopes.emplace_back(std::set<std::string>{}); break;
            case json::parse_event_t::array_start: scopes.emplace_back(std::nullopt); break;
            case json::parse_event_t::object_end:
            case json::parse_event_t::array_end:
                if (!scopes.empty()) scopes.pop_back();
                break;
            case json::parse_event_t::key:
                if (!scopes.empty() && scopes.back()) {
                    auto key = parsed.get<std::string>();
                    if (!scopes.back()->insert(key).second && !duplicate) duplicate = key;
                }
                break;
            case json::parse_event_t::value: break;
        }
        return true;
    };
    return json::parse(bytes.begin(), bytes.end(), check);
}

}  // namespace virodada::json
