/*
 * Keeps the user's persona choices on disk and drives two background activities, recovery of
 * earlier attempts and rendering, from one owner that polls. select starts a recovery and apply
 * starts a render; neither waits for the result. poll must then be called repeatedly to move
 * finished work into the attempts list and the status line. Failures end up as status text, except
 * in the JSON functions and settings, which return them.
 */
#include "persona/editor/editor.hpp"

#include <system_error>
#include <thread>

#include "base/fsio/fsio.hpp"
#include "base/json.hpp"
#include "base/sys/small_file.hpp"
#include "base/utf8.hpp"
#include "config/config.hpp"
#include "persona/jobs/store.hpp"

namespace virodada::app::persona {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

ordered_json path_or_null(const std::optional<fs::path>& p) {
    return p ? ordered_json(p->string()) : ordered_json(nullptr);
}

// Absence comes back as an empty optional inside a success, which keeps it apart from a failed
// lookup.
Result<std::optional<fs::path>> read_path(const json& doc, const char* key) {
    auto text = TRY(virodada::json::opt_string(doc, key));
    if (!text) return std::optional<fs::path>{};
    return std::optional<fs::path>(fs::path(*text));
}

}  // namespace

Result<std::string> to_json(const Preferences& p) {
    ordered_json doc = {{"portrait", path_or_null(p.portrait)},
                        {"voice", path_or_null(p.voice)},
                        {"models", path_or_null(p.models)}};
    return virodada::json::dump_pretty(doc);
}

// One bad key rejects the whole document, so the caller never gets half-filled preferences.
Result<Preferences> preferences_from_json(std::string_view text) {
    json doc = TRY(virodada::json::parse_strict(text));
    if (!doc.is_object()) return fail("persona settings must be an object");
    Preferences p;
    p.portrait = TRY(read_path(doc, "portrait"));
    p.voice = TRY(read_path(doc, "voice"));
    p.models = TRY(read_path(doc, "models"));
    return p;
}

std::string label(const std::optional<fs::path>& path) {
    // A path ending in a slash, such as "/a/b/", has an empty file name and also shows as not
    // selected.
    if (!path || path->filename().empty()) return "None selected";
    return replace_invalid_utf8(path->filename().string());
}

Editor Editor::make(const fs::path& settings_path, const std::optional<fs::path>& initial) {
    Editor e;
    e.preferences_path = settings_path;
    // Swaps only the last component: "/x/config.toml" becomes "/x/persona.json".
    e.preferences_path.replace_filename(kPreferencesFile);
    std::error_code ec;
    // When the existence test itself fails, the read is still tried, so that its error can be
    // shown. A file that is plainly absent leaves the default preferences without a message.
    if (fs::exists(e.preferences_path, ec) || ec) {
        auto text = sys::read_small_file(e.preferences_path, 1 << 20);
        auto prefs = text ? preferences_from_json(*text) : Result<Preferences>(std::unexpected(text.error()));
        if (prefs) {
            e.preferences = std::move(*prefs);
        } else if (!prefs.error().is_not_found()) {
            // A not-found error is passed over because the file may vanish between the test and
            // the read, which equals having no settings.
            e.status = fmt::format("Cannot load persona settings: {:#}", prefs.error());
        }
    }
    if (initial) e.select(*initial);
    return e;
}

// Attempts and status belong to the previous recording, so both are cleared before the new
// recovery starts.
void Editor::select(const fs::path& recording) {
    selected = recording;
    attempts.clear();
    status.clear();
    auto [tx, rx] = Channel<Recovered>::make();
    // A recovery still running for an earlier choice loses its receiver
    // here and its result is dropped.
    recovery = std::move(rx);
    try {
        // The thread owns its sender and its copy of the path and touches nothing of the editor,
        // so it may outlive both this choice and the editor.
        std::thread([tx = std::move(tx), recording] { tx.send(jobs::recover(recording)); }).detach();
    } catch (const std::system_error& e) {
        // Without the reset, recovering() would stay true although no thread runs, and the next
        // poll could replace this message with the one for a lost sender.
        recovery.reset();
        status = fmt::format("Cannot recover persona exports: {}", Error::from_errno(e.code().value()).to_string());
    }
}

// Takes at most one result from each source per call; when neither has one, nothing changes.
void Editor::poll() {
    if (recovery) {
        auto got = recovery->try_recv();
        if (got.status == RecvStatus::Got) {
            // The received value is an optional around a Result: one dereference tests for
            // success, a second reaches the jobs.
            if (*got.value) {
                attempts = std::move(**got.value);
            } else {
                status = fmt::format("Cannot recover persona exports: {:#}", got.value->error());
            }
            recovery.reset();
        } else if (got.status == RecvStatus::Disconnected) {
            // The sender went away without a result. Dropping the receiver makes this reported
            // once and ends recovering().
            status = "Persona recovery stopped unexpectedly";
            recovery.reset();
        }
    }
    if (auto done = manager->poll()) {
        if (*done) {
            // The message is read before the job is moved into attempts on the next step.
            status = (*done)->message.value_or("Rendered video ready");
            attempts.push_back(std::move(**done));
        } else {
            status = fmt::format("Persona render failed: {:#}", done->error());
        }
    }
}

// Success leaves the status as it was; only a failure to encode or write replaces it.
void Editor::save() {
    auto text = to_json(preferences);
    Result<void> written = text ? transcript::fsio::write_atomic(preferences_path, *text)
                                : Result<void>(std::unexpected(text.error()));
    if (!written) status = fmt::format("Cannot save persona selection: {:#}", written.error());
}

// The plain checks come before the file identities are taken, so a missing choice is reported
// first. The voice is optional, and without one its settings stay unset.
Result<render::Settings> Editor::settings() const {
    if (!preferences.models) return fail("Choose the local persona model folder in Setup");
    if (!preferences.portrait) return fail("Choose a portrait first");
    render::Settings s;
    s.portrait_pack = *preferences.models / "portrait-pack";
    s.portrait = TRY(jobs::RecordingIdentity::of(*preferences.portrait));
    if (preferences.voice) {
        s.voice = render::VoiceSettings{*preferences.models / "voice-pack",
                                        TRY(jobs::RecordingIdentity::of(*preferences.voice))};
    }
    return s;
}

void Editor::apply(const fs::path& settings_path, jobs::Flag recording_active, std::optional<fs::path> program) {
    // Called on the spot, so that each early return inside, from TRY or fail, ends in the single
    // status assignment below.
    auto started = [&]() -> Result<void> {
        // The settings are loaded anew for each render, so a change to the persona switch counts
        // without remaking the editor.
        auto config = TRY(config::Config::load_at(settings_path));
        if (!config.features.persona) return fail("Persona is disabled in settings");
        render::Settings s = TRY(settings());
        // The hashes must be copied out here, because the settings are moved into the engine
        // further down.
        jobs::Selection selection{s.portrait.sha256, std::nullopt, std::nullopt};
        if (s.voice) selection.voice_id = s.voice->reference.sha256;
        if (!selected) return fail("Choose a recording");
        auto engine = std::make_shared<render::engine::Engine>(std::move(s), std::move(program));
        return manager->start(*selected, std::move(selection), std::move(recording_active), std::move(engine),
                              std::make_shared<render::engine::Validator>());
    }();
    status = started ? "Preparing persona render…" : fmt::format("Cannot apply persona: {:#}", started.error());
}

}  // namespace virodada::app::persona
