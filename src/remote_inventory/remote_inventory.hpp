#pragma once
// The display inventory one computer prints for another: a compact JSON
// array of listings. The two ends may run different versions of the
// program, so this form is a wire format.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "displays/displays.hpp"

namespace virodada::remote_inventory {

struct DisplayListing {
    uint64_t index = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    std::string label;
    friend bool operator==(const DisplayListing&, const DisplayListing&) = default;
};

// Sorted by id text byte by byte; sizes are points times scale, truncated.
std::vector<DisplayListing> listings_from(std::vector<displays::Display> list);

// Truncates towards zero into 32 bits: negative and not-a-number give 0,
// values past the range the largest value.
uint32_t to_u32(double v);

std::string to_json(const std::vector<DisplayListing>& listings);
// Writes the array to `fd` as it is produced; the first failed write ends it.
Result<void> write_listings(const std::vector<DisplayListing>& listings, int fd);
Result<std::vector<DisplayListing>> read_listings(std::string_view output);

}  // namespace virodada::remote_inventory
