#pragma once
// The one reader of a record that may be given either as a JSON object (its
// members by name) or as an array of its values in field order.

#include <cstddef>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace virodada::json {

// A member missing from the object, or beyond the end of a shorter array, is
// nullptr; the first `required` names must be there. `what` names the record
// in the errors.
Result<std::vector<const json*>> record_members(const json& v, std::initializer_list<const char*> names,
                                                size_t required, std::string_view what);

}  // namespace virodada::json
