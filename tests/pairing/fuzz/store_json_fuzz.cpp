// The paired-computers document and the pairing introduction on arbitrary
// text: reading must succeed or fail with a text, and whatever reads must
// write out and read back to the same document.
#include <string_view>

#include "libs/virodada-pairing/document.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace virodada_pairing;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto d = decode_data(text);
    if (d.value) {
        auto out = encode_data(*d.value);
        if (out.value) {
            auto again = decode_data(*out.value);
            if (!again.value || again.value->peers != d.value->peers || !(again.value->secret == d.value->secret) ||
                again.value->sharing != d.value->sharing) {
                __builtin_trap();
            }
        }
    } else if (d.error.empty()) {
        __builtin_trap();
    }
    auto intro = decode_introduction(text);
    if (intro.value) (void)encode_introduction(*intro.value);
    return 0;
}
