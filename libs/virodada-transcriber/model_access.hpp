#pragma once
// Everything the transcriber needs of the speech model store, in one place:
// the registry of model files a generation must hold, the shared lease on a
// generation folder and the check of its files. Nothing else in the program
// knows the store's layout.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "platform/sys/sys.hpp"

namespace virodada_transcriber::model_access {

namespace fs = std::filesystem;
using virodada::Result;

inline constexpr const char* kBusy = "speech model is in use or another model operation is running";
inline constexpr const char* kCancelled = "model operation cancelled";
inline constexpr const char* kMarkerMismatch =
    "model completion marker does not match the compiled registry";
inline constexpr const char* kNotAbsolute = "model directory must be absolute";

struct ModelFile {
    std::string name;
    uint64_t size = 0;
    std::string sha256;  // 64 lower-case hexadecimal digits
};

// The model files a generation must hold and the revisions that name them.
struct Registry {
    std::vector<ModelFile> files;  // in check order
    std::string model_revision;    // "sha256:" + the archive's digest
    std::string vad_revision;      // "sha256:" + silero_vad.onnx's digest
};

// The registry compiled into the program.
const Registry& pinned();

// A held shared lock on one generation folder; dropping it releases the lock.
struct Lease {
    fs::path directory;
    virodada::sys::Fd lock_file;
};

// Opens an existing regular file for reading, never through a symbolic link
// in the last component and never blocking on a FIFO.
Result<virodada::sys::Fd> open_regular(const fs::path& p);

// Fails with "model operation cancelled" once the flag is set.
Result<void> check_cancel(const std::atomic<bool>& stop);

// The shared lease on a generation folder whose completion marker matches
// the registry.
Result<Lease> acquire(const fs::path& dir, const Registry& registry);

// Checks the folder's marker and each model file's size and, with `full`,
// its SHA-256; the stop flag is looked at between files.
Result<void> check_model(const fs::path& dir, const Registry& registry, bool full,
                         const std::atomic<bool>& stop);

}  // namespace virodada_transcriber::model_access
