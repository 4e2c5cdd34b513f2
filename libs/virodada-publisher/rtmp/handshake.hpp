#pragma once
// The simple (unsigned) RTMP handshake.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "libs/virodada-publisher/rtmp/transport.hpp"

namespace virodada_publisher::rtmp::handshake {

inline constexpr size_t kC0C1Size = 1537;
inline constexpr size_t kS0S1S2Size = 3073;

std::vector<uint8_t> c0c1();
std::vector<uint8_t> c0c1_with_seed(uint64_t state);

struct Answer {
    std::vector<uint8_t> c2;
    std::vector<uint8_t> leftover;  // the start of the ingest's chunk stream
};
// `received` holds S0, S1, S2 and possibly more.
std::expected<Answer, std::string> answer(std::span<const uint8_t> received);

// Runs the handshake; returns the bytes that followed it.
virodada::Result<std::vector<uint8_t>> run(transport::Transport& t, transport::Deadline deadline);

}  // namespace virodada_publisher::rtmp::handshake
