// Key material must not outlive its owner in memory the program gives back.
// This binary replaces the global allocator: every block is looked at just
// before it is freed, while it still belongs to the program, for the key
// text a test is looking for. Nothing reads freed memory.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "base/fsio/fsio.hpp"
#include "libs/virodada-pairing/document.hpp"
#include "libs/virodada-pairing/store.hpp"
#include "testing/temp_dir.hpp"

namespace {

// What the running test looks for in each block as it is freed.
using Match = bool (*)(const unsigned char*, size_t);
std::atomic<Match> g_match{nullptr};
std::atomic<int> g_found{0};

void inspect(void* p, size_t n) {
    Match m = g_match.load();
    if (p && m && m(static_cast<const unsigned char*>(p), n)) ++g_found;
}

void* allocate(size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    return p;
}

void* allocate_aligned(size_t n, std::align_val_t align) {
    size_t a = static_cast<size_t>(align);
    size_t rounded = n == 0 ? a : (n + a - 1) / a * a;
    void* p = std::aligned_alloc(a, rounded);
    if (!p) throw std::bad_alloc();
    return p;
}

void release(void* p) {
    if (!p) return;
    inspect(p, malloc_usable_size(p));
    std::free(p);
}

template <class F>
void* or_null(F f) noexcept {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return or_null([n] { return allocate(n); }); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return or_null([n] { return allocate(n); }); }
void* operator new(size_t n, std::align_val_t a) { return allocate_aligned(n, a); }
void* operator new[](size_t n, std::align_val_t a) { return allocate_aligned(n, a); }
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return or_null([=] { return allocate_aligned(n, a); });
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return or_null([=] { return allocate_aligned(n, a); });
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }

namespace vp = virodada_pairing;
namespace fsio = virodada::transcript::fsio;

namespace {

// Counts the freed blocks `match` finds while `body` runs.
template <class F>
int found_while(Match match, F&& body) {
    g_found = 0;
    g_match = match;
    body();
    g_match = nullptr;
    return g_found.load();
}

// Key text as a writer would be handed it; kept out of the heap itself.
constexpr std::string_view kKeyText = "-----PRIVATE KEY 7f3e9a41c2d85b60e1f4a7c93d2b8e50-----";

// Without its first character, which a string's terminator overwrites when
// the string is cleared.
bool holds_key_text(const unsigned char* p, size_t n) {
    std::string_view rest = kKeyText.substr(1);
    return memmem(p, n, rest.data(), rest.size()) != nullptr;
}

// The serialised store, whatever its key: the secret member and the start
// of its numbers.
bool holds_serialised_secret(const unsigned char* p, size_t n) {
    constexpr std::string_view kMember = "\"secret\":[";
    constexpr size_t kDigits = 24;
    const unsigned char* at = p;
    const unsigned char* end = p + n;
    while (auto hit = static_cast<const unsigned char*>(memmem(at, end - at, kMember.data(), kMember.size()))) {
        const unsigned char* q = hit + kMember.size();
        size_t run = 0;
        while (q + run < end && run < kDigits && (std::isdigit(q[run]) || q[run] == ',')) ++run;
        if (run == kDigits) return true;
        at = hit + 1;
    }
    return false;
}

// Keeps the compiler from leaving out a test's own allocation.
void keep(const void* p) { asm volatile("" : : "r"(p) : "memory"); }

}  // namespace

// Without this the tests below would pass whatever the code did.
TEST(KeyWipe, KeyMaterialLeftInABlockIsSeenAsItIsFreed) {
    EXPECT_EQ(found_while(holds_key_text, [] {
        std::string copy(kKeyText);
        keep(copy.data());
    }), 1);
    std::string text = "{\"secret\":[200,201,202,203,204,205,206,207,208,209]}";
    EXPECT_GE(found_while(holds_serialised_secret, [&] {
        std::string copy = text;
        keep(copy.data());
    }), 1);
}

TEST(KeyWipe, TheFileWriterWipesWhatPassedThroughOnEveryPath) {
    vd_test::TempDir dir;
    enum class Way { Written, FillFails, WriteRefused };
    for (Way way : {Way::Written, Way::FillFails, Way::WriteRefused}) {
        SCOPED_TRACE(static_cast<int>(way));
        int found = found_while(holds_key_text, [&] {
            switch (way) {
                case Way::Written:
                    ASSERT_TRUE(fsio::write_atomic(dir / "key", kKeyText));
                    break;
                case Way::FillFails: {
                    auto r = fsio::write_atomic_with(dir / "key", [](fsio::BufWriter& w) -> virodada::Result<void> {
                        TRY(w.write(kKeyText));
                        return virodada::fail("the rest of the key could not be read");
                    });
                    ASSERT_FALSE(r);
                    break;
                }
                case Way::WriteRefused: {
                    // A descriptor open for reading refuses every write.
                    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                    ASSERT_GE(fd, 0);
                    {
                        fsio::BufWriter w(fd);
                        ASSERT_TRUE(w.write(kKeyText));
                        EXPECT_FALSE(w.flush());
                    }
                    ::close(fd);
                    break;
                }
            }
        });
        EXPECT_EQ(found, 0) << "the key text was left in a freed buffer";
    }
}

TEST(KeyWipe, SavingAndOpeningTheStoreLeavesNoKeyText) {
    vd_test::TempDir dir;
    int found = found_while(holds_serialised_secret, [&] {
        auto created = vp::Store::open(dir / "paired-computers.json");
        ASSERT_TRUE(created) << created.error().message();
        vp::Peer peer;
        peer.key.fill(7);
        peer.name = "other";
        peer.address = "127.0.0.1:1";
        peer.discovery_id = "x";
        ASSERT_TRUE(created->add(peer));
        auto opened = vp::Store::open(dir / "paired-computers.json");
        ASSERT_TRUE(opened) << opened.error().message();
        EXPECT_EQ(opened->data().peers.size(), 1u);
    });
    EXPECT_EQ(found, 0) << "the serialised key was left in a freed block";
}
