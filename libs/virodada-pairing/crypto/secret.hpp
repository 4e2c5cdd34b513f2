#pragma once
// Fixed-size key material that is wiped when it goes away, so private keys,
// session keys and message keys do not linger in freed memory. Depends on
// the standard library only (the fuzz builds compile it alone).

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace virodada_pairing {

// Overwrites memory in a way the compiler may not drop.
void wipe(void* data, size_t size);

template <size_t N>
class Secret {
public:
    Secret() { bytes_.fill(0); }
    explicit Secret(std::span<const uint8_t, N> bytes) { std::copy(bytes.begin(), bytes.end(), bytes_.begin()); }
    Secret(const Secret&) = default;
    Secret& operator=(const Secret&) = default;
    ~Secret() { wipe(bytes_.data(), N); }

    static constexpr size_t size() { return N; }
    uint8_t* data() { return bytes_.data(); }
    const uint8_t* data() const { return bytes_.data(); }
    std::span<const uint8_t, N> view() const { return bytes_; }
    std::span<uint8_t, N> mut() { return bytes_; }
    bool operator==(const Secret& o) const { return bytes_ == o.bytes_; }

private:
    std::array<uint8_t, N> bytes_;
};

using Key = std::array<uint8_t, 32>;
using SecretKey = Secret<32>;

}  // namespace virodada_pairing
