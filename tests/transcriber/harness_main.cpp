// virodada-transcriber built against a registry the test wrote, so tests can
// lay out a store with a tiny model whose digests are known only at test time.
// The production program reads no environment at all.

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "libs/virodada-transcriber/model_access.hpp"
#include "libs/virodada-transcriber/transcriber.hpp"

int main(int argc, char** argv) {
    namespace ma = virodada_transcriber::model_access;
    const char* path = std::getenv("VD_TEST_REGISTRY");
    if (!path) {
        std::fprintf(stderr, "VD_TEST_REGISTRY is not set\n");
        return 99;
    }
    ma::Registry reg;
    try {
        std::ifstream in(path);
        auto j = nlohmann::json::parse(in);
        reg.model_revision = j.at("model_revision").get<std::string>();
        reg.vad_revision = j.at("vad_revision").get<std::string>();
        for (const auto& f : j.at("files")) {
            reg.files.push_back({f.at("name").get<std::string>(), f.at("size").get<uint64_t>(),
                                 f.at("sha256").get<std::string>()});
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bad test registry: %s\n", e.what());
        return 99;
    }
    return virodada_transcriber::main(argc, argv, reg);
}
