#include "naming/state.hpp"

#include <nlohmann/json.hpp>

#include "platform/sys/sys.hpp"
#include "recordings/bundle.hpp"
#include "recordings/layout.hpp"
#include "recordings/names.hpp"
#include "transcript/fsio/fsio.hpp"

namespace virodada::naming::state {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

std::string json_message(const std::exception& e) {
    std::string_view text = e.what();
    if (text.starts_with("[json.exception.")) {
        if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    return std::string(text);
}

ordered_json nullable(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

Result<std::string> get_string(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return failf("missing field `{}`", key);
    if (!it->is_string()) return failf("invalid type for `{}`: expected a string", key);
    return it->get<std::string>();
}

Result<std::optional<std::string>> get_nullable(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return failf("invalid type for `{}`: expected a string or null", key);
    return std::optional<std::string>(it->get<std::string>());
}

Result<uint32_t> get_u32(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return failf("missing field `{}`", key);
    if (!it->is_number_integer() || it->get<int64_t>() < 0 || it->get<uint64_t>() > UINT32_MAX) {
        return failf("invalid type for `{}`: expected an unsigned 32-bit integer", key);
    }
    return static_cast<uint32_t>(it->get<uint64_t>());
}

// Opens an existing file for reading without following a final symbolic
// link, and only when it is a regular file.
Result<sys::Fd> open_regular(const fs::path& path) {
    auto fd = sys::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!fd) return std::unexpected(std::move(fd.error()).add_context(fmt::format("open {}", path.string())));
    auto st = TRY(sys::fstat(fd->get()));
    if (!S_ISREG(st.st_mode)) return failf("expected a regular file: {}", path.string());
    return std::move(*fd);
}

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
    try {
        return out.dump(2);
    } catch (const json::exception& e) {
        return fail(json_message(e));
    }
}

Result<State> from_json(std::string_view bytes) {
    json doc;
    try {
        doc = json::parse(bytes.begin(), bytes.end());
    } catch (const json::exception& e) {
        return fail(json_message(e));
    }
    if (!doc.is_object()) return fail("invalid type: expected a naming state object");
    State s;
    s.version = TRY(get_u32(doc, "version"));
    s.id = TRY(get_string(doc, "id"));
    s.original = TRY(get_string(doc, "original"));
    s.date = TRY(get_string(doc, "date"));
    s.status = TRY(get_string(doc, "status"));
    s.digest = TRY(get_nullable(doc, "digest"));
    s.title = TRY(get_nullable(doc, "title"));
    s.detail = TRY(get_string(doc, "detail"));
    s.model = TRY(get_string(doc, "model"));
    s.prompt = TRY(get_u32(doc, "prompt"));
    if (auto it = doc.find("journal"); it != doc.end() && !it->is_null()) {
        if (!it->is_object()) return fail("invalid type for `journal`: expected an object or null");
        s.journal = Journal{TRY(get_string(*it, "old")), TRY(get_string(*it, "new"))};
    }
    const auto& status = s.status;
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
    sys::Fd fd = TRY(open_regular(path));
    auto st = TRY(sys::fstat(fd.get()));
    if (static_cast<uint64_t>(st.st_size) > limit) return fail("File exceeds naming limit");
    bool too_large = false;
    std::string bytes = TRY(sys::read_to_end(fd.get(), limit, &too_large));
    if (too_large) return fail("File exceeds naming limit");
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
    if (index.id != s.id) return fail("Recording identity changed");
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
    if (!path) return {};
    if (auto st = sys::lstat(*path); !st) {
        if (st.error().is_not_found()) return {};
        return std::unexpected(std::move(st.error()));
    }
    auto held = TRY(recordings::lease(video, true));
    State s = TRY(load(video));
    if (s.journal) return fail("Finish recovering the recording name before opening or renaming it");
    s.status = "manual";
    return save(video, s);
}

}  // namespace virodada::naming::state
