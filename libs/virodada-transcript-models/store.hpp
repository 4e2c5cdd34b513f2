#pragma once
// The speech model store: one pinned speech model kept on disk as model
// generations below a root folder, shared between the application and the
// speech-to-text helper through file locks. Nothing is accepted that does not
// match the registry byte for byte.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/sys/small_file.hpp"
#include "base/sys/sys.hpp"

namespace virodada_transcript_models {

namespace fs = std::filesystem;
using virodada::Error;
using virodada::Result;
using u128 = unsigned __int128;
using CancelFlag = std::atomic<bool>;

// ---- registry ---------------------------------------------------------------

struct PinnedFile {
    std::string name;
    uint64_t length = 0;
    std::string sha256;  // 64 lower-case hexadecimal digits
};

// The archive's test recording, compared and never kept. While its digest
// is unknown it must instead be a well-formed WAV file of exactly its length.
struct TestRecording {
    std::string name;
    uint64_t length = 0;
    std::optional<std::string> sha256;
};

// Which files make up the model and where they come from. Production code
// uses `production_registry()`; tests build small registries of files they make.
struct Registry {
    // The four transducer files and then the voice-activity model, in the
    // order of every check, copy and report.
    std::vector<PinnedFile> files;
    PinnedFile archive;        // name, length and digest of the release archive
    std::string archive_url;
    std::string archive_root;  // folder inside the archive holding the members
    TestRecording test_recording;  // name below the archive root
    std::string vad_url;

    std::span<const PinnedFile> transducer() const { return std::span(files).first(files.size() - 1); }
    const PinnedFile& vad() const { return files.back(); }

    uint64_t installed_bytes() const;
    uint64_t download_bytes() const;            // archive + voice-activity model
    uint64_t required_space() const;            // for a download or offline install
    uint64_t existing_required_space() const;   // for an install from an existing folder
    uint64_t extract_cap() const;               // cut-off of the decompressed archive
    std::string model_revision() const;         // "sha256:" + archive digest
    std::string vad_revision() const;           // "sha256:" + voice-activity digest
};

const Registry& production_registry();

// Whether a digest is a usable pin: 64 lower-case hexadecimal digits.
constexpr bool valid_sha256(std::string_view d) {
    if (d.size() != 64) return false;
    for (char c : d) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Refuses a registry with a missing or malformed digest, so no check can be
// passed by a pin that compares nothing.
Result<void> check_registry(const Registry& reg);

inline constexpr uint64_t kMiB = 1024 * 1024;
inline constexpr size_t kChunk = 65536;
inline constexpr size_t kMaxArchiveEntries = 8;
inline constexpr const char* kModelName = "Parakeet TDT 0.6B v2 int8 + Silero VAD";
inline constexpr const char* kInstalledItem = "Parakeet v2 + Silero";

// The fixed text written as MODEL-NOTICES.txt.
std::string_view model_notices();

// ---- texts shared with the helper program -----------------------------------

inline constexpr const char* kBusy = "speech model is in use or another model operation is running";
inline constexpr const char* kCancelled = "model operation cancelled";
inline constexpr const char* kMarkerMismatch = "model completion marker does not match the compiled registry";
inline constexpr const char* kFolderNotAbsolute = "model directory must be absolute";
inline constexpr const char* kNotInstalled = "no speech model is installed";

// ---- records ----------------------------------------------------------------

inline constexpr const char* kActiveSchema = "virodada.speech-model-active/v1";
inline constexpr const char* kMarkerSchema = "virodada.speech-model/v1";
inline constexpr const char* kStagingSchema = "virodada.model-staging/v1";

struct Active {
    std::string schema;
    std::string directory;
};
struct Marker {
    std::string schema;
    std::string model_revision;
    std::string vad_revision;
    // The marker of a registry (production when none is given).
    static Marker make(const Registry& reg = production_registry());
    bool operator==(const Marker&) const = default;
};
struct StagingOwner {
    std::string schema;
};

template <class T> Result<T> read_json(const fs::path& p);
template <class T> Result<void> write_json(const fs::path& p, const T& record);

Result<void> validate_marker(const fs::path& folder, const Registry& reg = production_registry());
bool valid_generation_name(std::string_view name);
bool valid_active(const Active& a);
// The store's pointer to its active generation; a missing one is the
// not-found error of its open, which adds kNotInstalled after the system's
// words.
Result<Active> read_active(const fs::path& pointer);

// "pid-nanoseconds-counter"; unique within and across processes.
std::string nonce();

Result<void> check_cancel(const CancelFlag& flag);

// ---- file helpers -----------------------------------------------------------

Result<virodada::sys::Fd> new_file(const fs::path& p);
Result<void> mkdir(const fs::path& p);
Result<void> directory(const fs::path& p);
Result<void> sync_dir(const fs::path& p);
Result<void> publish(const fs::path& from, const fs::path& to);
Result<u128> available_space(const fs::path& p);
Result<void> lock(int fd, bool exclusive);
std::string u128_text(u128 v);
// "1.2 MB", "652 MB", "9.4 KB", "12 bytes" (powers of ten).
std::string size_text(uint64_t bytes);
// "is 1.2 MB, expected 652 MB", in bytes when the rounded sizes look alike.
std::string size_mismatch(uint64_t got, uint64_t pinned);

// ---- copying with a digest --------------------------------------------------

// A pull source of bytes: returns 0 at the end of input.
using ByteSource = std::function<Result<size_t>(std::span<std::byte>)>;
// A destination; a discarding one is an empty function.
using ByteSink = std::function<Result<void>(std::span<const std::byte>)>;

struct InstallProgress {
    std::string item;
    std::string_view phase;
    uint64_t done = 0;
    uint64_t total = 0;
};
using ProgressFn = std::function<void(const InstallProgress&)>;

Result<void> digest_copy(const ByteSource& source, const ByteSink& sink, uint64_t length,
                         std::string_view sha256, const CancelFlag& cancel,
                         std::string_view item = {}, std::string_view phase = {},
                         const ProgressFn* progress = nullptr);

// Reads the archive's test recording from `source` into nothing: compared
// with its digest when one is pinned, else checked as a WAV file.
Result<void> check_test_recording(const ByteSource& source, const TestRecording& pin, const CancelFlag& cancel,
                                  std::string_view phase = {}, const ProgressFn* progress = nullptr);

// Reads a descriptor as a ByteSource.
ByteSource fd_source(int fd);

// ---- discovery of existing folders ------------------------------------------

struct ExistingModel {
    fs::path model_dir;
    std::optional<fs::path> vad;
};

std::optional<ExistingModel> existing_in(const fs::path& folder, const Registry& reg = production_registry());
// Why `folder`, in which `existing_in` found no model, cannot be installed
// from as the release archive either: which of the model's files are there
// with the wrong size, or that neither the files nor the archive are there.
// None when the archive is there with its pinned size.
std::optional<Error> import_problem(const fs::path& folder, const Registry& reg = production_registry());
std::optional<ExistingModel> discover_existing(const Registry& reg = production_registry());

// ---- the store --------------------------------------------------------------

namespace source {
struct Download {};
struct Offline { fs::path folder; };
struct Existing { ExistingModel model; };
struct ExistingWithVadDownload { ExistingModel model; };
}  // namespace source
using InstallSource = std::variant<source::Download, source::Offline, source::Existing,
                                   source::ExistingWithVadDownload>;

struct StoreOptions {
    const Registry* registry = nullptr;  // production when null
    // An extra trust anchor file for downloads, used instead of the system
    // store; only tests set it.
    std::string ca_file;
    // Replaces the volume's free-space figure; only tests set it.
    std::function<Result<u128>(const fs::path&)> available_space;
};

struct Lease {
    fs::path directory;
    virodada::sys::Fd lock_file;
};

// A shared lease on one model generation folder (absolute path).
Result<Lease> acquire(const fs::path& folder, const Registry& reg = production_registry());

// Checks the marker and every model file's size, and with `full` its digest.
Result<void> check_model(const fs::path& folder, bool full, const CancelFlag& cancel,
                         const Registry& reg = production_registry());

namespace status {
struct Missing {};
struct Ready {
    fs::path directory;
    std::string model_revision;
    std::string integrity;
};
struct Damaged {
    std::string detail;
};
}  // namespace status
using Status = std::variant<status::Missing, status::Ready, status::Damaged>;
// Fails only when a directory is not valid UTF-8.
Result<nlohmann::json> status_json(const Status& s);

class Store {
public:
    static Result<Store> create(fs::path root, StoreOptions options = {});

    const fs::path& root() const { return root_; }
    const Registry& registry() const { return *registry_; }

    Result<virodada::sys::Fd> writer() const;
    Result<Lease> active() const;

    Result<fs::path> install(InstallSource source, const CancelFlag& cancel, const ProgressFn& progress) const;
    Status status() const;
    Result<fs::path> verify(const CancelFlag& cancel) const;
    Result<void> remove() const;
    Result<std::vector<fs::path>> cleanup() const;

private:
    Store(fs::path root, StoreOptions options);
    Result<void> headroom(uint64_t needed) const;
    Result<void> transfer(const InstallSource& src, const PinnedFile& asset, const std::string& url,
                          const fs::path& dest, const CancelFlag& cancel, const ProgressFn& progress) const;
    Result<void> extract(const fs::path& archive, const fs::path& version, const CancelFlag& cancel,
                         const ProgressFn& progress) const;
    Result<void> fill_existing(const ExistingModel& model, bool vad_download, const fs::path& version,
                               const CancelFlag& cancel, const ProgressFn& progress) const;

    fs::path root_;
    StoreOptions options_;
    const Registry* registry_;
};

// ---- download (internal, exposed for tests) ---------------------------------

// Opens an HTTPS GET whose body is read through the returned source; the
// Content-Length, when sent, must equal `expected_length`.
Result<ByteSource> https_get(const std::string& url, uint64_t expected_length, const std::string& ca_file);

}  // namespace virodada_transcript_models
