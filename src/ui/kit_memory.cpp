/*
 * Supplies the toolkit's allocate and free functions, sending large blocks to page mappings and
 * the rest to malloc. The free side is given only an address, so a locked table shared by all
 * threads remembers which blocks were mapped and how large they are.
 */
#include "ui/kit_memory.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include <imgui.h>

#include "base/sys/mapped_file.hpp"

namespace virodada::ui {

namespace {

constexpr size_t kOwnMapping = size_t(1) << 20;

// Blocks with a mapping of their own, by address, with their mapped size.
// The atlas's worker allocates too.
struct OwnMappings {
    std::mutex lock;
    std::unordered_map<void*, size_t> blocks;
    std::atomic<size_t> count{0};
};

OwnMappings& own_mappings() {
    static OwnMappings* m = new OwnMappings;  // outlives every atlas, static ones too
    return *m;
}

void* allocate_block(size_t bytes, void*) {
    if (bytes < kOwnMapping) return std::malloc(bytes);
    void* at = sys::map_pages(bytes);
    // A block that falls back to the heap is not entered in the table, so release_block hands it
    // to free.
    if (!at) return std::malloc(bytes);
    OwnMappings& m = own_mappings();
    std::lock_guard hold(m.lock);
    m.blocks.emplace(at, bytes);
    m.count.store(m.blocks.size(), std::memory_order_relaxed);
    return at;
}

void release_block(void* at, void*) {
    if (!at) return;
    OwnMappings& m = own_mappings();
    // While no mapping is live, frees skip the lock.
    if (m.count.load(std::memory_order_relaxed) > 0) {
        size_t bytes = 0;
        {
            std::lock_guard hold(m.lock);
            if (auto it = m.blocks.find(at); it != m.blocks.end()) {
                bytes = it->second;
                // The entry goes before the pages do: once unmapped, the address may be mapped
                // again by another thread, and emplace would not replace a stale entry.
                m.blocks.erase(it);
                m.count.store(m.blocks.size(), std::memory_order_relaxed);
            }
        }
        if (bytes) {
            sys::unmap_pages(at, bytes);
            return;
        }
    }
    std::free(at);
}

}  // namespace

void map_large_blocks() {
    static std::once_flag once;
    std::call_once(once, [] { ImGui::SetAllocatorFunctions(allocate_block, release_block, nullptr); });
}

}  // namespace virodada::ui
