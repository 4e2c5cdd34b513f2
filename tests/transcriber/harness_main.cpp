// virodada-transcriber built against a registry the test wrote, so tests can
// lay out a store with a tiny model whose digests are known only at test time.
// The production program reads no environment at all.

#include <cstdio>

#include "libs/virodada-transcriber/transcriber.hpp"
#include "transcript/models/test_registry.hpp"

int main(int argc, char** argv) {
    auto registry = vd_test::models::registry_from_env();
    if (!registry || !*registry) {
        std::string why = registry ? fmt::format("{} is not set", vd_test::models::kRegistryVariable)
                                   : fmt::format("{:#}", registry.error());
        std::fprintf(stderr, "%s\n", why.c_str());
        return 99;
    }
    return virodada_transcriber::main(argc, argv, **registry);
}
