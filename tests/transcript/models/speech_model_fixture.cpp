// The `virodada` command line with a test registry and trust anchor, so the
// subprocess tests can install a small model from the test's HTTPS server.
// VD_TEST_REGISTRY names a JSON registry file; VD_TEST_CA_FILE a PEM file.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "cli/cli.hpp"
#include "transcript/models/model_fixture.hpp"

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    static virodada_transcript_models::Registry registry;
    virodada::cli::Hooks hooks;
    if (const char* path = std::getenv("VD_TEST_REGISTRY")) {
        try {
            std::ifstream in(path);
            registry = vd_test::models::registry_from_json(nlohmann::json::parse(in));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "fixture: bad registry %s: %s\n", path, e.what());
            return 99;
        }
        hooks.store.registry = &registry;
    }
    if (const char* ca = std::getenv("VD_TEST_CA_FILE")) hooks.store.ca_file = ca;
    return virodada::cli::main(argc, argv, hooks);
}
