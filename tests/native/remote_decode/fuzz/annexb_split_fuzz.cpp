// A peer's stream on the host, as arbitrary bytes in pieces of any size: the
// splitter must give the units of the whole stream however it is cut, look
// at each byte once, and the access units built from them must hold every
// unit, never reading out of bounds.
#include <algorithm>
#include <span>
#include <vector>

#include "native/remote_decode/annexb_split.hpp"

using namespace virodada::remote_decode;

namespace {

std::vector<Nal> split(std::span<const uint8_t> data, size_t piece) {
    AnnexBSplitter s;
    std::vector<Nal> out;
    for (size_t at = 0; at < data.size(); at += piece) {
        s.append(data.subspan(at, std::min(piece, data.size() - at)));
        for (auto& n : s.take_complete(false)) out.push_back(std::move(n));
    }
    for (auto& n : s.take_complete(true)) out.push_back(std::move(n));
    if (s.scanned() > data.size()) __builtin_trap();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte picks the piece size.
    const size_t piece = static_cast<size_t>(data[0] % 16) + 1;
    std::span<const uint8_t> stream(data + 1, size - 1);

    auto nals = split(stream, piece);
    if (nals != split(stream, stream.size() + 1)) __builtin_trap();

    AccessUnitBuilder builder;
    size_t in = 0, out = 0;
    for (auto& n : nals) {
        ++in;
        if (auto unit = builder.push_nal(std::move(n))) out += unit->size();
    }
    if (auto last = builder.finish()) out += last->size();
    if (out + builder.pending_count() != in) __builtin_trap();
    return 0;
}
