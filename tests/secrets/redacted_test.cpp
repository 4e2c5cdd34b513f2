// The secret buffer over an allocator that looks at every block handed back
// to it: no block may still hold a byte of the secret.

#include "secrets/redacted.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace virodada;

// Blocks handed back, and how many of them still held a non-zero byte.
struct Returned {
    int blocks = 0;
    int dirty = 0;
};
Returned g_returned;

template <class T>
struct CheckingAllocator {
    using value_type = T;
    CheckingAllocator() = default;
    template <class U>
    CheckingAllocator(const CheckingAllocator<U>&) {}
    T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, size_t n) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(p);
        ++g_returned.blocks;
        if (std::any_of(bytes, bytes + n * sizeof(T), [](unsigned char b) { return b != 0; })) ++g_returned.dirty;
        std::allocator<T>().deallocate(p, n);
    }
    template <class U>
    bool operator==(const CheckingAllocator<U>&) const {
        return true;
    }
};

using CheckedText = std::basic_string<char, std::char_traits<char>, CheckingAllocator<char>>;
using Secret = secrets::Redacted<CheckedText>;

const std::string kKey = "live_1234_secretkey_of_a_streaming_platform";

TEST(SecretBuffer, StorageItLeavesHoldsNothingOfTheSecret) {
    struct Case {
        const char* name;
        std::function<void(Secret&)> edit;
        std::string kept;  // the content's start; zeros after it
    } cases[] = {
        {"grown by one byte past its room", [](Secret& s) { s.resize(s.buffer().capacity() + 1); }, kKey},
        {"grown to a long paste", [](Secret& s) { s.resize(10 * kKey.size()); }, kKey},
        {"room made ahead", [](Secret& s) { s.reserve(4096); }, kKey},
        {"shortened, then grown",
         [](Secret& s) {
             s.resize(4);
             s.resize(s.buffer().capacity() + 1);
         },
         kKey.substr(0, 4)},
        {"shortened, then cleared",
         [](Secret& s) {
             s.resize(4);
             s.clear();
         },
         ""},
        {"emptied in place by its user", [](Secret& s) { s.buffer().resize(0); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_returned = {};
        {
            Secret s{CheckedText(kKey.begin(), kKey.end())};
            c.edit(s);
            EXPECT_EQ(s.view().substr(0, c.kept.size()), c.kept);
            EXPECT_EQ(s.view().find_first_not_of('\0', c.kept.size()), std::string_view::npos);
        }
        EXPECT_GE(g_returned.blocks, 1);
        EXPECT_EQ(g_returned.dirty, 0) << "a block went back to the allocator with the secret in it";
    }
}

TEST(SecretBuffer, AShrinkZeroesWhatItCutsOffAtOnce) {
    secrets::RedactedText s(kKey);
    s.resize(4);
    EXPECT_EQ(s.view(), kKey.substr(0, 4));
    // The bytes past the end stay in the buffer's own storage until it goes.
    const char* data = s.buffer().data();
    EXPECT_TRUE(std::all_of(data + 4, data + kKey.size(), [](char ch) { return ch == '\0'; }));
}

}  // namespace
