#pragma once
// Lets test assertions stream an Error with its whole chain.

#include <ostream>

#include "base/error.hpp"

namespace virodada {
inline std::ostream& operator<<(std::ostream& os, const Error& e) { return os << fmt::format("{:#}", e); }
}  // namespace virodada
