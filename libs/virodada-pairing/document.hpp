#pragma once
// The JSON forms of pairing: the paired-computers document with its peers,
// and the introduction each side sends while pairing. Written compact with
// members in a fixed order; read strictly (every required member, keys of
// exactly 32 bytes, nothing after the document) while unknown members are
// ignored. Standard library and nlohmann only, so the fuzz build compiles
// it alone; failures come back as text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/virodada-pairing/crypto/secret.hpp"
#include "base/hex.hpp"

namespace virodada_pairing {

struct Peer {
    Key key{};
    std::string name;
    std::string address;
    std::string discovery_id;
    bool may_record = false;
    bool can_record = false;

    // The key as 64 lower-case hexadecimal digits.
    std::string identity() const;
    bool operator==(const Peer&) const = default;
};

// Whether this computer may record the peer: it typed the peer's code, or
// the record predates the flag. A peer that may only record this computer
// is left out of every list of computers to record.
inline bool recordable(const Peer& p) { return p.can_record || !p.may_record; }

struct Data {
    SecretKey secret;
    Key public_key{};
    std::string discovery_id;
    std::vector<Peer> peers;
    bool sharing = false;
};

struct Introduction {
    Key key{};
    std::string name;
    std::string discovery_id;
    uint32_t major = 0;
};

template <class T>
struct Decoded {
    std::optional<T> value;
    std::string error;
};

Decoded<Data> decode_data(std::string_view text);
// Fails only on text that is not valid UTF-8.
Decoded<std::string> encode_data(const Data& data);

Decoded<Introduction> decode_introduction(std::string_view text);
Decoded<std::string> encode_introduction(const Introduction& intro);

using virodada::hex_lower;

}  // namespace virodada_pairing
