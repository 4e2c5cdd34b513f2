// The AMF0 decoder on arbitrary bytes; what it decodes must encode again.
#include <vector>

#include "libs/virodada-publisher/rtmp/amf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace virodada_publisher::rtmp::wire;
    std::vector<Amf> values;
    std::string error;
    decode_amf0_all(std::span<const uint8_t>(data, size), values, error);
    std::vector<uint8_t> out;
    for (const auto& v : values) encode_amf0(v, out);
    std::vector<Amf> again;
    if (!decode_amf0_all(out, again, error)) __builtin_trap();
    if (again.size() != values.size()) __builtin_trap();
    return 0;
}
