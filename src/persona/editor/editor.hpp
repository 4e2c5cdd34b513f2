#pragma once
// The application's side of persona renders: the user's choices (portrait,
// optional reference voice, model folder) kept in `persona.json` beside the
// settings, the recording being worked on, its earlier attempts recovered
// on a background thread, and one status line for every outcome.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "persona/jobs/jobs.hpp"
#include "persona/worker/worker.hpp"

namespace virodada::persona::capture {}

namespace virodada::app::persona {

namespace fs = std::filesystem;
// Inside the application, `persona::` names this namespace; the persona
// subsystem's parts stay reachable under their usual names.
namespace capture = virodada::persona::capture;
namespace jobs = virodada::persona::jobs;
namespace render = virodada::persona::render;

inline constexpr const char* kPreferencesFile = "persona.json";

struct Preferences {
    std::optional<fs::path> portrait;
    std::optional<fs::path> voice;
    std::optional<fs::path> models;
    bool operator==(const Preferences&) const = default;
};

Result<std::string> to_json(const Preferences& p);
Result<Preferences> preferences_from_json(std::string_view text);

// The file name of a chosen file, or "None selected".
std::string label(const std::optional<fs::path>& path);

using Recovered = Result<std::vector<jobs::Job>>;

class Editor {
public:
    static Editor make(const fs::path& settings_path, const std::optional<fs::path>& initial);

    void select(const fs::path& recording);
    void poll();
    void save();
    Result<render::Settings> settings() const;
    // Starts a render of the selected recording; the outcome is the status.
    // `program` is the worker's executable (the running one by default).
    void apply(const fs::path& settings_path, jobs::Flag recording_active,
               std::optional<fs::path> program = std::nullopt);

    bool recovering() const { return recovery.has_value(); }
    bool rendering() const { return manager->snapshot().has_value(); }
    void cancel_render() { manager->cancel(); }

    fs::path preferences_path;
    Preferences preferences;
    std::string status;
    std::vector<jobs::Job> attempts;
    std::optional<Channel<Recovered>::Receiver> recovery;
    std::optional<fs::path> selected;
    std::unique_ptr<jobs::Manager> manager = std::make_unique<jobs::Manager>();
    std::chrono::steady_clock::time_point last_recheck = std::chrono::steady_clock::now();
    // The choice an open dialog answers, for the section that drew it.
    enum class Dialog : uint8_t { Recording, Portrait, Voice, Models };
    std::optional<Dialog> dialog;
};

}  // namespace virodada::app::persona
