/*
 * Runs model setup away from the UI thread and draws its panel. A button leads through claim,
 * which admits one operation at a time, to a detached thread; most of its work is in run_action.
 * The worker reports through a state guarded by a mutex, which the panel copies before drawing,
 * and a separate atomic flag carries the request to cancel the other way. The worker holds its own
 * handles to both, so it can outlive the panel object.
 */
#include "transcript/setup_ui/setup.hpp"

#include <cmath>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <imgui.h>

#include "base/thread.hpp"
#include "paths/recording/recording_paths.hpp"
#include "platform/folder_dialog/folder_dialog.hpp"
#include "ui/widgets.hpp"

namespace virodada::transcript::setup_ui {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPreparing = "Preparing model setup…";
constexpr std::string_view kCancelled = "Model setup cancelled";

std::string chain(const Error& e) { return fmt::format("{:#}", e); }

// Message, busy flag and counter change under one lock, so a snapshot never shows an idle panel
// with the text of a step still running. The counter is how show learns that an operation has
// ended.
void finish(Setup::Shared& shared, const Result<std::string>& result) {
    std::lock_guard lock(shared.mu);
    shared.state.message = result ? *result : chain(result.error());
    shared.state.determinate = false;
    shared.state.busy = false;
    ++shared.state.finished;
}

// Runs `body` on the setup thread, reporting its outcome through `finish`.
template <class F>
void launch(std::shared_ptr<Setup::Shared> shared, F body) {
    try {
        // Nothing joins this thread, so the lambda has to own what it uses. Its copy of the shared
        // pointer keeps the state alive after the Setup is gone.
        spawn_named("virodada-model-setup", [shared, body = std::move(body)]() mutable {
            // A fault inside the operation still returns the panel to idle.
            Result<std::string> r = fail("Model setup stopped unexpectedly. Please try again.");
            try {
                r = body();
            } catch (...) {
            }
            finish(*shared, r);
        }).detach();
    } catch (const std::system_error& e) {
        // busy is already set when the thread fails to start, so this path must go through finish
        // as well, or the panel would stay busy for good.
        finish(*shared, failf("Could not start model setup: {}", e.what()));
    }
}

// Polls so that the cancel flag is noticed while the dialog is open. Cancelling returns no folder
// rather than an error, and choose_folder reads the flag again to choose its message.
Result<std::optional<fs::path>> desktop_pick(const std::string& title, const std::atomic<bool>& cancel) {
    auto dialog = TRY(platform::FolderDialog::open(title, std::nullopt));
    for (;;) {
        if (auto answer = dialog.poll()) return std::move(*answer);
        if (cancel.load()) return std::optional<fs::path>();
        std::this_thread::sleep_for(50ms);
    }
}

void spinner() {
    ImDrawList* draw = ImGui::GetWindowDrawList();
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float r = 7.f;
    const ImVec2 c(at.x + r + 1, at.y + r + 1);
    // The angle follows the clock and not the frame count, so the speed is the same at any frame
    // rate: 6 radians a second, a little under one turn.
    const float start = float(ImGui::GetTime() * 6.0);
    draw->PathArcTo(c, r, start, start + 4.2f, 16);
    draw->PathStroke(IM_COL32(244, 244, 245, 255), false, 2.f);
    // Draw-list calls do not move the layout cursor. This reserves the 16 by 16 box around the
    // circle, without which the next widget would be drawn over it.
    ImGui::Dummy(ImVec2(2 * r + 2, 2 * r + 2));
}

void progress(const State& s) {
    if (s.determinate) {
        ImGui::ProgressBar(s.fraction, ImVec2(-1, 6), "");
    } else {
        spinner();
    }
}

}  // namespace

Setup::Setup() : Setup(models::StoreOptions{}, desktop_pick) {}

Setup::Setup(models::StoreOptions options, FolderPicker picker)
    : options_(std::move(options)), picker_(std::move(picker)) {}

// Asks a running operation to stop but does not wait for it.
Setup::~Setup() { cancel->store(true); }

State Setup::snapshot() const {
    std::lock_guard lock(shared_->mu);
    return shared_->state;
}

void Setup::clear_message() {
    std::lock_guard lock(shared_->mu);
    shared_->state.message.clear();
}

// Test and set share one lock, so two callers cannot both get the operation. The one that gets
// true must see to it that finish is called, since nothing else clears busy.
bool Setup::claim() {
    {
        std::lock_guard lock(shared_->mu);
        if (shared_->state.busy) return false;
        shared_->state.busy = true;
        shared_->state.message = kPreparing;
        shared_->state.determinate = false;
    }
    // Cleared only after the claim has succeeded: a refused click must not undo a cancel that the
    // running operation has yet to notice.
    cancel->store(false);
    return true;
}

void Setup::start(Action action, const fs::path& root) {
    if (!claim()) return;
    launch(shared_, [shared = shared_, cancel = cancel, root, action = std::move(action), options = options_] {
        return run_action(root, action, *shared, *cancel, options);
    });
}

void Setup::choose_folder(const fs::path& root) {
    if (!claim()) return;
    launch(shared_, [shared = shared_, cancel = cancel, root, picker = picker_, options = options_]() -> Result<std::string> {
        auto folder = TRY(picker(std::string(kPickTitle), *cancel));
        if (!folder) return fail(cancel->load() ? std::string(kCancelled) : std::string("Import cancelled"));
        if (cancel->load()) return fail(std::string(kCancelled));
        return run_action(root, action::PickExisting{*folder}, *shared, *cancel, options);
    });
}

Result<std::string> run_action(const fs::path& root, const Action& act, Setup::Shared& shared,
                               const std::atomic<bool>& cancel, const models::StoreOptions& options) {
    // A run cancelled before it begins stops here, before the store is created.
    if (cancel.load()) return fail(std::string(kCancelled));
    models::Store store = TRY(models::Store::create(root, options));
    const models::Registry& reg = store.registry();
    // The lock is held for the edit alone, so the UI thread can take its snapshot while the store
    // is at work.
    auto set = [&](auto&& edit) {
        std::lock_guard lock(shared.mu);
        edit(shared.state);
    };
    models::ProgressFn progress = [&](const models::InstallProgress& p) {
        set([&](State& s) {
            s.message = fmt::format("{} · {} · {} / {} MB", p.phase, p.item, p.done / 1'000'000, p.total / 1'000'000);
            // A total of zero skips the division and leaves the panel with the spinner. Otherwise
            // 241,500,000 of 483,000,000 bytes reads 241 / 483 MB, in whole decimal megabytes, and
            // fills half the bar.
            s.determinate = p.total > 0;
            if (p.total > 0) s.fraction = float(double(p.done) / double(p.total));
        });
    };
    // The flag is set only after the store reports success. A failure or a cancel returns first
    // and leaves it as it was, so a failed repair does not clear it.
    auto install = [&](models::InstallSource src) -> Result<void> {
        TRY(store.install(std::move(src), cancel, progress));
        set([](State& s) { s.installed = true; });
        return {};
    };
    constexpr std::string_view kInstalled = "Model installed and verified. Retry a failed recording to transcribe it.";

    if (std::holds_alternative<action::CheckStatus>(act)) {
        if (std::holds_alternative<models::status::Ready>(store.status())) {
            set([](State& s) {
                s.existing.reset();
                s.installed = true;
            });
            return std::string("Speech model ready.");
        }
        // The result is stored even when nothing was found, so an offer from an earlier check goes
        // away once its model does.
        auto found = models::discover_existing(reg);
        set([&](State& s) {
            s.existing = found;
            s.installed = false;
        });
        if (!found) return std::string("Set up local English transcription to get started.");
        if (!found->vad) return std::string("Existing speech model found. Only the voice activity model is missing (644 KB).");
        return std::string("An existing English speech model was found. No download needed.");
    }
    if (auto* u = std::get_if<action::UseExisting>(&act)) {
        const bool vad_missing = !u->model.vad;
        if (vad_missing) {
            TRY(install(models::source::ExistingWithVadDownload{u->model}));
            return std::string("Existing speech model reused. Voice activity model downloaded and verified.");
        }
        TRY(install(models::source::Existing{u->model}));
        return std::string("Existing model verified and ready. Nothing was downloaded.");
    }
    // A model without its voice activity file is only offered, and the panel's button then
    // completes it with a download. A complete one is installed at once, and a folder in which
    // none is recognized is tried as an offline source.
    if (auto* p = std::get_if<action::PickExisting>(&act)) {
        auto found = models::existing_in(p->folder, reg);
        if (found && !found->vad) {
            set([&](State& s) { s.existing = found; });
            return std::string("Speech model found. Choose Use existing model + download VAD to complete setup (644 KB).");
        }
        if (found) {
            TRY(install(models::source::Existing{*found}));
        } else {
            TRY(install(models::source::Offline{p->folder}));
        }
        return std::string(kInstalled);
    }
    if (std::holds_alternative<action::Download>(act)) {
        TRY(install(models::source::Download{}));
        return std::string(kInstalled);
    }
    if (std::holds_alternative<action::Verify>(act)) {
        TRY(store.verify(cancel));
        return std::string("All model files verified. Retry a failed recording to transcribe it.");
    }
    if (std::holds_alternative<action::Remove>(act)) {
        TRY(store.remove());
        set([](State& s) { s.installed = false; });
        return std::string("Speech model removed.");
    }
    // This has no test of its own: any action not matched above ends up here, so a new kind needs
    // its branch before this line.
    TRY(store.cleanup());
    return std::string("Unused model files cleaned up.");
}

bool Setup::show(const Result<fs::path>& root) {
    const State s = snapshot();
    if (!root) {
        ui::muted("Model location unavailable: " + chain(root.error()));
        return false;
    }
    // Checks the status on the first call and after each change of root. While an operation runs,
    // last_root_ is left alone, so a change made meanwhile is picked up once the panel is idle.
    // The snapshot predates this start, so the check shows from the next call on.
    if (!s.busy && (!last_root_ || *last_root_ != *root)) {
        last_root_ = *root;
        start(action::CheckStatus{}, *root);
    }
    if (s.installed && !s.busy) {
        ui::text("English speech model installed", 13.f, ui::palette::kText, true);
        if (!s.message.empty()) ui::muted(s.message);
        if (ImGui::CollapsingHeader("Manage speech model")) controls(s, *root);
    } else {
        ui::text("Local English transcripts · Parakeet", 13.f, ui::palette::kText, true);
        if (!s.message.empty()) ui::muted(s.message);
        controls(s, *root);
    }
    // Compares with the snapshot, so an operation that ends during drawing is reported by the next
    // call and not lost. Several that end between two calls give a single true.
    const bool changed = s.finished != seen_;
    seen_ = s.finished;
    return changed;
}

void Setup::controls(const State& s, const fs::path& root) {
    if (s.busy) {
        progress(s);
        if (ui::action_button("Cancel model setup").clicked) cancel->store(true);
        return;
    }
    // Buttons only note a choice, which is carried out after the last widget. Picking a folder is
    // kept apart because its action cannot be built until the chooser, which runs on the worker,
    // has answered.
    std::optional<Action> chosen;
    if (s.existing) {
        ui::path_well(s.existing->model_dir.native(), s.existing->model_dir.native());
        ui::muted("Verify and copy 662 MB into Virodada. The original stays untouched.");
        const char* label = s.existing->vad ? "Use existing model · no download" : "Use existing model + download VAD (644 KB)";
        if (ui::action_button(label).clicked) chosen = action::UseExisting{*s.existing};
    }
    ui::muted("Download 483 MB · installed 662 MB · setup needs 1.22 GB free.");
    ui::muted("Parakeet: NVIDIA, CC BY 4.0 · Silero VAD: MIT");
    if (ImGui::CollapsingHeader("Model location, sources and licenses")) {
        ui::path_well(root.native(), root.native());
        const std::string_view notices = models::model_notices();
        // Unformatted text does not wrap by itself; position 0 wraps it at the window's right
        // edge. Both ends are passed below because a string view need not end in a null.
        ImGui::PushTextWrapPos(0);
        ImGui::TextUnformatted(notices.data(), notices.data() + notices.size());
        ImGui::PopTextWrapPos();
        const models::Registry& reg = options_.registry ? *options_.registry : models::production_registry();
        if (ui::quiet_button("Model download").clicked) paths::open_url(reg.archive_url);
        if (ui::quiet_button("Voice activity model download").clicked) paths::open_url(reg.vad_url);
        ui::muted("Choose installed Parakeet v2 int8 files (with Silero VAD), or a folder containing the original archive "
                  "and VAD. Other speech models need an explicit external backend.");
    }
    bool pick = false;
    if (ui::action_button(s.installed ? "Repair model" : "Download English model").clicked) chosen = action::Download{};
    ImGui::SameLine();
    if (ui::action_button("Choose existing model…").clicked) pick = true;
    if (s.installed) {
        ImGui::SameLine();
        if (ui::action_button("Verify model").clicked) chosen = action::Verify{};
    }
    if (ImGui::CollapsingHeader("Manage disk space")) {
        ui::muted("Removing the model keeps your recordings and transcripts. A model in use cannot be removed.");
        if (s.installed && ui::action_button("Remove speech model").clicked) chosen = action::Remove{};
        if (ui::action_button("Clean unused model files").clicked) chosen = action::Cleanup{};
    }
    if (pick) {
        choose_folder(root);
    } else if (chosen) {
        start(std::move(*chosen), root);
    }
}

// Calling this is itself the request to cancel: while an operation is busy each call sets the flag
// again, and when idle it draws nothing.
void Setup::show_pending() {
    const State s = snapshot();
    if (!s.busy) return;
    cancel->store(true);
    ui::muted("Cancelling model setup…");
    ui::muted("If a folder chooser is open, close it to finish cancelling.");
    progress(s);
}

}  // namespace virodada::transcript::setup_ui
