#pragma once
// Shared fixtures of the transcriber tests: running the program as a child
// process, canonical WAV files, requests, espeak-ng speech and a hand-laid
// model store generation holding the tiny transducer and a real Silero model.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/sys/child.hpp"
#include "libs/virodada-transcript-models/store.hpp"

namespace vd_transcriber_test {

namespace fs = std::filesystem;
using json = nlohmann::json;

struct Run {
    int status = -1;       // exit status, or -1 when killed
    int signal = 0;        // the killing signal
    std::string out;
    std::string err;
    std::vector<json> events() const;  // stdout parsed line by line
};

struct RunOptions {
    std::vector<std::pair<std::string, std::string>> env;
    bool stdin_eof = true;  // standard input at end of file (else /dev/null-like pipe kept open)
};

fs::path program();  // the production binary
fs::path harness();  // the same program with a test registry
Run run(const fs::path& exe, const std::vector<std::string>& args, const RunOptions& opt = {});

// A child whose stdout is read line by line by the caller.
struct Child {
    virodada::sys::Child process;
    pid_t pid() const { return process.pid(); }
    std::string read_line();  // empty at end
    Run wait();               // reads the rest and reaps
};
Child start(const fs::path& exe, const std::vector<std::string>& args, const RunOptions& opt = {});

std::string sha256_file(const fs::path& p);

// Writes a canonical 16 kHz mono WAV.
void write_wav(const fs::path& p, const std::vector<int16_t>& samples);
std::vector<int16_t> read_canonical(const fs::path& p);
// espeak-ng speech of `text`, resampled to 16 kHz mono.
std::vector<int16_t> speak(const std::string& text, const fs::path& scratch);

json request(const fs::path& wav, const fs::path& model_dir, const std::string& revision);
void write_json(const fs::path& p, const json& j);

// A store generation folder with the tiny transducer and the Silero model,
// its marker and lease file, the registry that pins its files and that
// registry's file, which the harness reads.
struct Generation {
    fs::path dir;
    fs::path registry;
    virodada_transcript_models::Registry pins;
    std::string model_revision;
};
Generation make_generation(const fs::path& root);
// Pins the model files already in `g.dir` under the given archive digest (it
// names the model revision) and writes the marker, the lease file and the
// registry file beside `g.dir`'s store.
void seal_generation(Generation& g, const fs::path& registry_file, const std::string& archive_sha256);
fs::path vad_model();

std::vector<std::pair<std::string, std::string>> harness_env(const Generation& g);

}  // namespace vd_transcriber_test
