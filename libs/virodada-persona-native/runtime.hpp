#pragma once
// The persona models' runtime: onnxruntime loaded at run time from a model
// pack chosen by the user, each pack file checked against a pinned SHA-256
// before use, and inferences that a stop request can interrupt.
//
// A pack file is opened once, without following a final symbolic link, and
// hashed through that descriptor; what is used afterwards is that same open
// file (the library through /proc/self/fd, a model from the bytes that were
// hashed), so a file swapped in the folder after the check is never used.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/sys/sys.hpp"
#include "libs/virodada-persona-native/ort_api.hpp"

namespace virodada_persona_native {

using virodada::Result;
namespace fs = std::filesystem;

// Returns success to go on, or the error that stops the work; called from
// more than one thread.
using Checkpoint = std::function<Result<void>()>;

namespace runtime {

// The pack's own copy of onnxruntime.
inline constexpr const char* kLibraryFile = "libonnxruntime.so.1.30.0";
inline constexpr const char* kEnvironmentName = "virodada-persona";

// Pinned digests by pack file name, 64 lower-case hexadecimal characters.
using Pins = std::map<std::string, std::string, std::less<>>;
Pins pins();
// Tests put the digests of their own synthetic packs in place.
void replace_pins(Pins pins);
// The pin of one file; a file without one never passes.
std::string pinned(std::string_view file);
// Refuses, before any work, the first of `files` that this build has no pin
// for, naming the build setting that gives it.
Result<void> require_pins(std::span<const std::string_view> files);

// The voice pack's model files.
inline constexpr std::string_view kVoiceFiles[] = {"tone_extract.onnx", "tone_color.onnx"};

// A pack file that passed its digest check, still open.
struct Verified {
    virodada::sys::Fd fd;
    fs::path path;
    std::vector<uint8_t> bytes;  // the hashed content, when kept
};
Result<Verified> verify(const fs::path& path, std::string_view digest, const Checkpoint& checkpoint,
                        bool keep_bytes = false);

// Loads a verified library and binds its table, without the process-wide
// cell: refuses a library without the entry point, of another version, or
// without the API version this code was written for.
Result<ort::Api> load_library(const Verified& library);

// Makes the runtime usable in this process from the pack's library. The
// first load that gets past the digest check decides for the process:
// later calls repeat its failure, or share its library.
Result<void> initialize(const fs::path& pack, const Checkpoint& checkpoint);
// After a successful `initialize`.
const ort::Api& api();

struct Tensor {
    std::vector<int64_t> shape;
    std::vector<float> values;
};
// An input names values that the caller keeps alive through the run.
struct Input {
    std::string name;
    std::vector<int64_t> shape;
    std::span<const float> floats;   // a float tensor, unless
    std::span<const int64_t> ints;   // these are given: a 64-bit integer tensor
};
struct Output {
    std::string name;
    Tensor tensor;
};

struct SessionOptions {
    int intra_threads = 2;
    int inter_threads = 0;  // the runtime's default
    bool memory_pattern = true;
};

// One loaded model; used by one thread at a time.
class Session {
public:
    static Result<Session> create(std::span<const uint8_t> model, const SessionOptions& options);
    Session(Session&& o) noexcept;
    Session& operator=(Session&& o) noexcept;
    ~Session();

    const std::vector<std::string>& input_names() const { return inputs_; }
    const std::vector<std::string>& output_names() const { return outputs_; }
    // Every output, in the model's order, as float tensors. `reuse`, one
    // tensor an output in that order (typically the outputs of the run
    // before), is written in place when the outputs keep those shapes.
    Result<std::vector<Output>> run(const std::vector<Input>& inputs, ort::OrtRunOptions* options,
                                    std::vector<Tensor> reuse = {});

private:
    Session() = default;
    ort::OrtSession* session_ = nullptr;
    std::vector<std::string> inputs_, outputs_;
};

// Runs one inference job while a watcher asks `checkpoint` every 20 ms and
// terminates the run when it reports a stop; a stop seen right after the
// job replaces its result.
using Job = std::function<Result<std::vector<Output>>(ort::OrtRunOptions*)>;
Result<std::vector<Output>> cancellable(const Checkpoint& checkpoint, const Job& job);

// The runtime's text for a failed call (and the status released).
std::string status_text(ort::OrtStatus* status);

}  // namespace runtime
}  // namespace virodada_persona_native
