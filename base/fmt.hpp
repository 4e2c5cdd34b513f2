#pragma once
// fmt's format header, with the formatting routine that the shared libfmt
// already holds declared as the library's. fmt 9 leaves it out of its own
// declarations, so every source that formats into a buffer made its own copy
// of it and of everything it reaches (the number and float writers): a
// quarter of a small source's compile without optimisation.

#include <fmt/format.h>

#if !defined(FMT_HEADER_ONLY) && FMT_VERSION >= 90000 && FMT_VERSION < 100000
FMT_BEGIN_NAMESPACE
namespace detail {
extern template FMT_API void vformat_to<char>(buffer<char>&, basic_string_view<char>,
                                              basic_format_args<FMT_BUFFER_CONTEXT(type_identity_t<char>)>,
                                              locale_ref);
}  // namespace detail
FMT_END_NAMESPACE
#endif
