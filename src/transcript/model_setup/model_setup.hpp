#pragma once
// The `speech-model` command: which store is used, what each subcommand asks
// of it, what is printed where, and cancellation by Ctrl-C.

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "libs/virodada-transcript-models/store.hpp"

namespace virodada::model_setup {

namespace fs = std::filesystem;
namespace models = virodada_transcript_models;

enum class Subcommand { Info, Status, Install, Import, Verify, Remove, Cleanup };

struct Args {
    std::optional<fs::path> store;
    Subcommand subcommand = Subcommand::Info;
    fs::path directory;  // `import` only
};

// Set by `cancel_signal`; polled by long store operations.
extern std::atomic<bool> CANCEL;
extern "C" void cancel_signal(int);

// $VIRODADA_MODEL_STORE, else $XDG_DATA_HOME/virodada/transcription/models.
Result<fs::path> default_store();

// The info document printed by `info`, `install` and `import`.
Result<nlohmann::json> info_document(const models::Store& store);

// Prints a progress report unless it is too close to the last printed one.
class ProgressPrinter {
public:
    explicit ProgressPrinter(std::FILE* out) : out_(out) {}
    void operator()(const models::InstallProgress& p);

private:
    std::FILE* out_;
    std::string phase_;
    std::string item_;
    uint64_t done_ = 0;
};

// `options` lets tests put in a registry of their own and a trust anchor.
Result<void> run(const Args& args, const models::StoreOptions& options = {});

}  // namespace virodada::model_setup
