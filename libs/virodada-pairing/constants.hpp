#pragma once
// Values fixed when the program is built. Every build that is to pair or
// connect with another must carry the same ones.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace virodada_pairing {

// HKDF salt of the sealed pairing messages and their associated data.
inline constexpr std::string_view kPairingSalt = "virodada-pair-1";
// SPAKE2 identities of the host (side A) and the remote (side B).
inline constexpr std::string_view kHostIdentity = "virodada-pair-host-1";
inline constexpr std::string_view kRemoteIdentity = "virodada-pair-remote-1";
// Mixed into every paired connection's Noise handshake.
inline constexpr std::string_view kTransportPrologue = "virodada-paired-v001";
static_assert(kPairingSalt.size() == 15 && kHostIdentity.size() == 20 && kRemoteIdentity.size() == 22 &&
              kTransportPrologue.size() == 20);

inline constexpr uint8_t kKindPairing = 0x01;
inline constexpr uint8_t kKindPaired = 0x02;
inline constexpr uint16_t kDefaultPort = 45839;
inline constexpr uint32_t kProtocolMajor = 1;

// Per-step packet limits.
inline constexpr size_t kLimitSpake2 = 33;
inline constexpr size_t kLimitIntroduction = 2048;
inline constexpr size_t kLimitConfirmation = 128;
inline constexpr size_t kLimitHandshake = 1024;
inline constexpr size_t kLimitTransport = 61440;
inline constexpr size_t kMaxTransportPayload = kLimitTransport - 1 - 16;

inline constexpr std::chrono::milliseconds kIoTimeout{5000};

}  // namespace virodada_pairing
