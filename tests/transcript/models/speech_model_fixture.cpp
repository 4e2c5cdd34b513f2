// The `virodada` command line with a test registry and trust anchor, so the
// subprocess tests can install a small model from the test's HTTPS server.
// VD_TEST_REGISTRY names a JSON registry file; VD_TEST_CA_FILE a PEM file.

#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "cli/cli.hpp"
#include "transcript/models/test_registry.hpp"

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    auto registry = vd_test::models::registry_from_env();
    if (!registry) {
        std::fprintf(stderr, "fixture: %s\n", fmt::format("{:#}", registry.error()).c_str());
        return 99;
    }
    virodada::cli::Hooks hooks;
    if (*registry) hooks.store.registry = &**registry;
    if (const char* ca = std::getenv("VD_TEST_CA_FILE")) hooks.store.ca_file = ca;
    return virodada::cli::main(argc, argv, hooks);
}
