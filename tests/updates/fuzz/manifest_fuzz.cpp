// The update manifest's readers on arbitrary bytes. The first byte picks the
// reader; the rest is its input. Nothing may crash, and what one step accepts
// the next must accept too.
#include <sodium.h>

#include <cstdint>
#include <string_view>

#include "libs/virodada-update-manifest/manifest.hpp"

namespace um = virodada_update_manifest;

namespace {

// The signer of the seed corpus uses the same seed (run-fuzzer.sh).
const um::TrustedKey& fuzz_key() {
    static um::TrustedKey key = [] {
        if (sodium_init() < 0) __builtin_trap();
        unsigned char seed[32], pk[32], sk[64];
        for (auto& b : seed) b = 7;
        crypto_sign_seed_keypair(pk, sk, seed);
        um::TrustedKey k{"fuzz-1", {}, um::Channel::Stable};
        std::copy(pk, pk + 32, k.key.begin());
        return k;
    }();
    return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
        case 0: {
            um::Installation inst{"linux", "x86_64", "12.0", "updates.test", 1, um::Channel::Stable};
            auto v = um::verify_manifest(in, std::span(&fuzz_key(), 1), inst);
            if (v && !um::validate_release(v->release)) __builtin_trap();
            break;
        }
        case 1: {
            auto r = um::parse_release(in);
            if (r && um::validate_release(*r)) {
                auto artifact = um::https_url(r->artifact_url, std::nullopt);
                if (!artifact || !um::https_url(r->notes_url, artifact->host)) __builtin_trap();
            }
            break;
        }
        case 2: {
            // A URL once accepted reads back as itself.
            auto u = um::https_url(in, std::nullopt);
            if (u) {
                auto again = um::https_url(u->text, u->host);
                if (!again || again->text != u->text) __builtin_trap();
            }
            break;
        }
        case 3: {
            auto v = um::os_version(in);
            if (v && !um::dotted_version(in, size_t(std::count(in.begin(), in.end(), '.')) + 1)) __builtin_trap();
            break;
        }
    }
    return 0;
}
