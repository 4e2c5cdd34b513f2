#pragma once
// nlohmann-json with its two document types and their writers declared as
// instantiated once, in base/json_instances.cpp. Each source that used them
// made its own copy of every member, which was a third of a small source's
// compile without optimisation. The precompiled header with nlohmann-json
// carries this, and every target given that header links the copies.

#include <nlohmann/json.hpp>

extern template class nlohmann::basic_json<>;
extern template class nlohmann::basic_json<nlohmann::ordered_map>;
extern template class nlohmann::detail::serializer<nlohmann::json>;
extern template class nlohmann::detail::serializer<nlohmann::ordered_json>;
