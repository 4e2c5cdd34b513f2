/*
 * Stores what automatic naming knows about one recording as a JSON file in the bundle's data
 * folder, and checks it on the way back in. `load` reads the bytes under a size limit, has
 * `from_json` check the shape, then compares the result with the bundle's index; `save` goes the
 * other way through `to_json`. Neither takes a lease, so a caller that loads, changes and saves
 * must hold one across all three, as `protect` does.
 */
#include "naming/state.hpp"

#include "base/json.hpp"

#include "base/sys/small_file.hpp"
#include "base/sys/sys.hpp"
#include "recordings/bundle.hpp"
#include "recordings/layout.hpp"
#include "recordings/names.hpp"
#include "base/fsio/fsio.hpp"

namespace virodada::naming::state {

namespace {

using virodada::json::json;
using virodada::json::ordered_json;
using namespace virodada::json;

}  // namespace

Result<std::string> to_json(const State& s) {
    ordered_json out = ordered_json::object();
    out["version"] = s.version;
    out["id"] = s.id;
    out["original"] = s.original;
    out["date"] = s.date;
    out["status"] = s.status;
    out["digest"] = nullable(s.digest);
    out["title"] = nullable(s.title);
    out["detail"] = s.detail;
    out["model"] = s.model;
    out["prompt"] = s.prompt;
    if (s.journal) {
        ordered_json j = ordered_json::object();
        j["old"] = s.journal->old_name;
        j["new"] = s.journal->new_name;
        out["journal"] = std::move(j);
    } else {
        out["journal"] = nullptr;
    }
    return dump_pretty(out);
}

Result<State> from_json(std::string_view bytes) {
    json doc = TRY(parse_strict(bytes));
    if (!doc.is_object()) return fail("invalid type: expected a naming state object");
    State s;
    s.version = TRY(req_u32(doc, "version"));
    s.id = TRY(req_string(doc, "id"));
    s.original = TRY(req_string(doc, "original"));
    s.date = TRY(req_string(doc, "date"));
    s.status = TRY(req_string(doc, "status"));
    s.digest = TRY(opt_string(doc, "digest"));
    s.title = TRY(opt_string(doc, "title"));
    s.detail = TRY(req_string(doc, "detail"));
    s.model = TRY(req_string(doc, "model"));
    s.prompt = TRY(req_u32(doc, "prompt"));
    // A missing key and an explicit null both mean that no rename is under way. An object must
    // carry both names, so half a journal is an error rather than an empty name.
    if (auto it = doc.find("journal"); it != doc.end() && !it->is_null()) {
        if (!it->is_object()) return fail("invalid type for `journal`: expected an object or null");
        s.journal = Journal{TRY(req_string(*it, "old")), TRY(req_string(*it, "new"))};
    }
    const auto& status = s.status;
    // Other code compares these words literally, so a new status must be added here as well or
    // files carrying it will not load.
    if (status != "pending" && status != "generated" && status != "skipped" && status != "manual") {
        return failf("unknown variant `{}` for `status`", status);
    }
    return s;
}

Result<fs::path> file(const fs::path& video) {
    auto data = recordings::layout::data_dir(video);
    if (!data) return fail("Unindexed recording");
    return *data / kJournalName;
}

Result<std::string> read(const fs::path& path, size_t limit) {
    auto bytes = sys::read_small_file(path, limit);
    // Only the size error gets its own message; other errors pass through unchanged.
    if (!bytes && bytes.error().kind() == sys::kFileTooLarge) return fail("File exceeds naming limit");
    return bytes;
}

Result<State> load(const fs::path& video) {
    fs::path path = TRY(file(video));
    std::string bytes = TRY(read(path, kStateLimit));
    State s = TRY(from_json(bytes));
    if (s.version != 1) return fail("Unsupported naming state");
    auto bundle = recordings::layout::root(video);
    if (!bundle) return fail("Missing recording");
    auto index = TRY(recordings::layout::read_index(*bundle));
    // Ties the file to its bundle: a journal copied in from another recording carries a different
    // id and is refused.
    if (index.id != s.id) return fail("Recording identity changed");
    // Names are checked on each load because recovery joins them to the library path and renames
    // folders with them.
    TRY(recordings::validate_name(s.original));
    if (s.journal) {
        TRY(recordings::validate_name(s.journal->old_name));
        TRY(recordings::validate_name(s.journal->new_name));
    }
    return s;
}

Result<void> save(const fs::path& video, const State& state) {
    fs::path path = TRY(file(video));
    std::string bytes = TRY(to_json(state));
    return transcript::fsio::write_atomic(path, bytes);
}

Result<void> protect(const fs::path& video) {
    auto path = file(video);
    // A recording without a data folder, or without a title file, was not admitted to automatic
    // naming, so there is nothing to protect and the call succeeds.
    if (!path) return {};
    if (auto st = sys::lstat(*path); !st) {
        if (st.error().is_not_found()) return {};
        return std::unexpected(std::move(st.error()));
    }
    auto held = TRY(recordings::lease(video, true));
    State s = TRY(load(video));
    // Setting "manual" over a recorded rename would block its rollback, since `recover_locked`
    // refuses that status.
    if (s.journal) return fail("Finish recovering the recording name before opening or renaming it");
    // Both `apply` and `skip` act only on "pending", so from here on a title still being generated
    // can no longer replace the user's name.
    s.status = "manual";
    return save(video, s);
}

}  // namespace virodada::naming::state
