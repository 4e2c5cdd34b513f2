#pragma once
// The title model store: the one pinned GGUF title model in `title-model`
// beside the settings, with its licence and notice. Generations borrow the
// model under a shared lock after a full digest check; installing and
// removing take the lock exclusively; nobody ever waits for the lock.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/sys/sys.hpp"

namespace virodada::naming::model {

namespace fs = std::filesystem;

using Cancel = std::shared_ptr<std::atomic<bool>>;
using Progress = std::function<void(uint64_t copied)>;

inline constexpr std::string_view kStoreName = "title-model";
inline constexpr std::string_view kLockName = ".lock";
inline constexpr std::string_view kLicenseName = "LICENSE.txt";
inline constexpr std::string_view kNoticeName = "NOTICE.txt";
inline constexpr std::string_view kOllamaModel = "lfm3:1.7b";
inline constexpr std::string_view kOllamaBase = "http://127.0.0.1:11434";
inline constexpr std::string_view kHubHost = "huggingface.co";
inline constexpr size_t kChunk = 1024 * 1024;
inline constexpr std::string_view kBusyMessage = "Title model is in use; try again after naming finishes";

// The model's licence as this build was given it (empty when it was not);
// shown by the setup panel too.
std::string_view license_text();

// What a build without a pinned title model tells the user.
inline constexpr std::string_view kUnpinnedModel =
    "This copy of Virodada has no title model of its own to download or use. To name recordings, install Ollama "
    "with LFM3, or use a release build of Virodada.";

// The facts of the pinned model file. Tests pin a small file of their own
// and a download address on a local server.
struct Pinned {
    std::string file_name = "LFM3-1.7B-Q4_K_M.gguf";
    uint64_t size = 0;
    std::string sha256;
    std::string license;  // written to LICENSE.txt beside the model
    std::string url;
    uint64_t space = 0;
    std::string ca_file;  // an extra trust anchor for the download; tests only
    std::string ollama = std::string(kOllamaBase);

    // The model this build uses, from its build settings.
    static const Pinned& model();
    // The build settings that left this pin empty; none in a release build.
    std::vector<std::string_view> missing() const;
    // Fails with kUnpinnedModel unless size, digest and licence are all
    // known (what is missing goes to the log): a model is never installed
    // or used against an empty pin.
    Result<void> check() const;
};

// The model page on the hub, for the setup panel's link.
std::string source_page();

// The open `.lock` with its flock; dropping it unlocks.
class StoreLock {
public:
    StoreLock(StoreLock&&) noexcept = default;
    StoreLock& operator=(StoreLock&&) noexcept = default;

private:
    friend Result<StoreLock> lock(const fs::path& store, bool exclusive);
    explicit StoreLock(sys::Fd fd) : fd_(std::move(fd)) {}
    sys::Fd fd_;
};

// The verified model file, held under the store's shared lock.
struct Lease {
    fs::path path;
    StoreLock lock;
};

Result<StoreLock> lock(const fs::path& store, bool exclusive);
// Takes the shared lock and checks the model's size and digest in full.
Result<Lease> acquire(const fs::path& store, const Cancel& cancel, const Pinned& pinned = Pinned::model());
// Downloads the model (no source) or copies `source`, accepting it only when
// it matches the pinned size and digest; the licence and notice follow.
Result<void> install(const fs::path& store, const std::optional<fs::path>& source, const Cancel& cancel,
                     const Progress& progress, const Pinned& pinned = Pinned::model());
// A quick look at the model file's kind and size; the content is not read.
bool installed(const fs::path& store, const Pinned& pinned = Pinned::model());
Result<void> remove(const fs::path& store, const Pinned& pinned = Pinned::model());
// A file of the pinned size in another tool's model cache.
std::optional<fs::path> discover(const Pinned& pinned = Pinned::model());
// The digest the local Ollama service lists for the model, or nothing.
std::optional<std::string> ollama_revision(const Pinned& pinned = Pinned::model());

// The copy step of install: counts, hashes and writes what `read` gives.
using Reader = std::function<Result<size_t>(std::span<std::byte>)>;
using Writer = std::function<Result<void>(std::span<const std::byte>)>;
Result<void> copy_verified(const Reader& read, const Writer& write, const Cancel& cancel, const Progress& progress,
                           const Pinned& pinned = Pinned::model());

// "Liquid AI LFM3-1.7B, official …" with the address and digest.
std::string notice_text(const Pinned& pinned = Pinned::model());

}  // namespace virodada::naming::model
