#pragma once
// Owns memory a C library hands out with malloc (xcb replies, for one) and
// frees it with std::free.

#include <cstdlib>
#include <memory>

namespace virodada {

struct FreeWithFree {
    void operator()(void* p) const { std::free(p); }
};

template <class T>
using MallocPtr = std::unique_ptr<T, FreeWithFree>;

}  // namespace virodada
