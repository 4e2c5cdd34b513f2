#pragma once
// One title from a transcript, made on the calling thread by the title
// runtime (llama.cpp's completion program beside the application, with the
// verified model of the store) or by the local Ollama service.

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "naming/model.hpp"
#include "naming/title.hpp"

namespace virodada::naming::inference {

namespace fs = std::filesystem;

// The kind of an error meaning no title source can be used right now: the
// recording stays pending and is tried again later.
inline constexpr std::string_view kUnavailable = "unavailable";
Error unavailable(std::string text);
inline bool is_unavailable(const Error& e) { return e.kind() == kUnavailable; }

inline constexpr std::string_view kRuntimeName = "virodada-title-runtime";
inline constexpr std::string_view kOllamaMissing =
    "Start your existing local Ollama LFM3 model, or set up the standalone model";
inline constexpr std::chrono::seconds kRunLimit{60};

struct Titled {
    std::string title;
    std::string model;  // the label kept in the title journal
};

// Where the sources are; each unset place is the application's own (the
// runtime beside the executable, `title-model` in the settings folder).
struct Where {
    std::optional<fs::path> runtime;
    std::optional<fs::path> store;
    model::Pinned pinned = model::Pinned::model();
    // How long a runtime run or an Ollama exchange may take.
    std::chrono::milliseconds limit = kRunLimit;
};

// Owns a prompt file and removes it when dropped.
class Temporary {
public:
    explicit Temporary(fs::path path) : path_(std::move(path)) {}
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;
    ~Temporary();
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

Result<Titled> generate(std::string_view transcript, bool ollama, const model::Cancel& cancel,
                        const Where& where = {});

// The runtime's arguments, in order, for a model file and a prompt file.
std::vector<std::string> runtime_arguments(const fs::path& runtime, const fs::path& model_file,
                                           const fs::path& prompt_file);
// The ChatML prompt the runtime reads.
std::string runtime_prompt(std::string_view source);
// The Ollama chat request body.
std::string ollama_request(std::string_view source);

}  // namespace virodada::naming::inference
