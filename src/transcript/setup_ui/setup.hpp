#pragma once
// The speech model setup panel of the transcript settings: download the
// model, reuse a folder another tool unpacked, import the original
// downloads, verify, remove and clean up, each on a worker thread of its own
// with progress and a cancel button. Drawn once per frame; the drawing only
// reads a copy of the shared state.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/error.hpp"
#include "libs/virodada-transcript-models/store.hpp"

namespace virodada::transcript::setup_ui {

namespace fs = std::filesystem;
namespace models = virodada_transcript_models;

struct State {
    std::string message;
    std::optional<models::ExistingModel> existing;
    bool determinate = false;
    float fraction = 0;
    uint64_t finished = 0;
    bool busy = false;
    bool installed = false;
};

namespace action {
struct CheckStatus {};
struct UseExisting {
    models::ExistingModel model;
};
struct Download {};
struct PickExisting {
    fs::path folder;
};
struct Verify {};
struct Remove {};
struct Cleanup {};
}  // namespace action
using Action = std::variant<action::CheckStatus, action::UseExisting, action::Download, action::PickExisting,
                            action::Verify, action::Remove, action::Cleanup>;

// Asks the user for a folder on the setup thread and waits for the answer:
// the folder, none when the chooser was closed without one. Gives up (none)
// once `cancel` is set.
using FolderPicker = std::function<Result<std::optional<fs::path>>(const std::string& title,
                                                                   const std::atomic<bool>& cancel)>;

inline constexpr std::string_view kPickTitle = "Choose installed Parakeet model files or original downloads";

class Setup {
public:
    // The production store options and the desktop's folder dialog.
    Setup();
    Setup(models::StoreOptions options, FolderPicker picker);
    Setup(const Setup&) = delete;
    Setup& operator=(const Setup&) = delete;
    ~Setup();

    static constexpr bool available() { return true; }

    // Draws the panel; true once after each finished operation.
    bool show(const Result<fs::path>& root);
    // While transcripts are off: cancels a running operation and shows it ending.
    void show_pending();
    void start(Action action, const fs::path& root);
    State snapshot() const;
    void clear_message();
    // Transcripts were switched on: check the store again on the next show.
    void switched_on() { last_root_.reset(); }

    // Set to ask the running operation to stop.
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);

    struct Shared {
        std::mutex mu;
        State state;
    };

private:
    // Marks one operation as running; false while another runs.
    bool claim();
    void choose_folder(const fs::path& root);
    void controls(const State& s, const fs::path& root);

    std::optional<fs::path> last_root_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    uint64_t seen_ = 0;
    models::StoreOptions options_;
    FolderPicker picker_;
};

// One operation, on the setup thread: its success text or error.
Result<std::string> run_action(const fs::path& root, const Action& action, Setup::Shared& shared,
                               const std::atomic<bool>& cancel, const models::StoreOptions& options);

}  // namespace virodada::transcript::setup_ui
