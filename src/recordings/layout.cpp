#include "recordings/layout.hpp"

#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/sys/sys.hpp"

namespace virodada::recordings::layout {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// nlohmann's messages begin with "[json.exception.parse_error.101] "; the
// tag says nothing to a reader of our errors.
std::string json_message(const std::exception& e) {
    std::string_view text = e.what();
    if (text.starts_with("[json.exception.")) {
        if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    return std::string(text);
}

// Parses one JSON document and refuses a key given twice in one object,
// which nlohmann would otherwise settle silently by keeping the last value.
Result<json> parse_strict(std::string_view bytes) {
    std::vector<std::optional<std::set<std::string>>> scopes;
    std::optional<std::string> duplicate;
    json::parser_callback_t check = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start: scopes.emplace_back(std::set<std::string>{}); break;
            case json::parse_event_t::array_start: scopes.emplace_back(std::nullopt); break;
            case json::parse_event_t::object_end:
            case json::parse_event_t::array_end:
                if (!scopes.empty()) scopes.pop_back();
                break;
            case json::parse_event_t::key:
                if (!scopes.empty() && scopes.back()) {
                    auto key = parsed.get<std::string>();
                    if (!scopes.back()->insert(key).second && !duplicate) duplicate = key;
                }
                break;
            case json::parse_event_t::value: break;
        }
        return true;
    };
    try {
        json doc = json::parse(bytes.begin(), bytes.end(), check);
        if (duplicate) return failf("duplicate field `{}`", *duplicate);
        return doc;
    } catch (const json::exception& e) {
        return fail(json_message(e));
    }
}

Result<const json*> field(const json& obj, const char* key, bool required) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) {
        if (required) return failf("missing field `{}`", key);
        return nullptr;
    }
    return &*it;
}

Result<std::string> req_string(const json& obj, const char* key) {
    const json* v = TRY(field(obj, key, true));
    if (!v->is_string()) return failf("invalid type for `{}`: expected a string", key);
    return v->get<std::string>();
}

Result<std::optional<uint64_t>> opt_u64(const json& obj, const char* key, bool required) {
    const json* v = TRY(field(obj, key, required));
    if (!v) return std::optional<uint64_t>{};
    if (!v->is_number_unsigned()) {
        // A non-negative integer that nlohmann stored as signed is still fine.
        if (v->is_number_integer() && v->get<int64_t>() >= 0) return std::optional<uint64_t>(v->get<uint64_t>());
        return failf("invalid type for `{}`: expected an unsigned 64-bit integer", key);
    }
    return std::optional<uint64_t>(v->get<uint64_t>());
}

struct Expected {
    std::string_view schema;
    std::string_view transcript, metadata, renders;
};

constexpr Expected kCurrent{kSchemaCurrent, ".virodada/transcript", ".virodada/metadata", ".virodada/renders"};
constexpr Expected kFirst{kSchemaFirst, "transcript", "metadata", "renders"};

}  // namespace

Result<std::string> to_json(const Index& index) {
    ordered_json out = ordered_json::object();
    out["schema"] = index.schema;
    out["id"] = index.id;
    out["created_at_ms"] = index.created_at_ms;
    out["video"] = index.video;
    out["state"] = index.state;
    if (index.duration_ms) out["duration_ms"] = *index.duration_ms;
    if (index.video_bytes) out["video_bytes"] = *index.video_bytes;
    out["transcript"] = index.transcript;
    out["metadata"] = index.metadata;
    out["renders"] = index.renders;
    if (index.legacy_origin) out["legacy_origin"] = index.legacy_origin->native();
    try {
        return out.dump(2);
    } catch (const json::exception& e) {
        return fail(json_message(e));
    }
}

Result<Index> from_json(std::string_view bytes) {
    json doc = TRY(parse_strict(bytes));
    if (!doc.is_object()) return fail("invalid type: expected a recording index object");
    Index index;
    index.schema = TRY(req_string(doc, "schema"));
    index.id = TRY(req_string(doc, "id"));
    index.created_at_ms = *TRY(opt_u64(doc, "created_at_ms", true));
    index.video = TRY(req_string(doc, "video"));
    index.state = TRY(req_string(doc, "state"));
    index.duration_ms = TRY(opt_u64(doc, "duration_ms", false));
    index.video_bytes = TRY(opt_u64(doc, "video_bytes", false));
    index.transcript = TRY(req_string(doc, "transcript"));
    index.metadata = TRY(req_string(doc, "metadata"));
    index.renders = TRY(req_string(doc, "renders"));
    if (const json* origin = TRY(field(doc, "legacy_origin", false))) {
        if (!origin->is_string()) return fail("invalid type for `legacy_origin`: expected a string");
        index.legacy_origin = fs::path(origin->get<std::string>());
    }
    return index;
}

Result<Index> read_index(const fs::path& folder) {
    fs::path current = folder / kDataDirName / kIndexName;
    const bool in_data_dir = sys::lstat(current).has_value();
    const fs::path path = in_data_dir ? current : folder / kIndexName;
    const Expected& want = in_data_dir ? kCurrent : kFirst;

    sys::Fd fd = TRY(sys::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
    struct stat st = TRY(sys::fstat(fd.get()));
    if (!S_ISREG(st.st_mode)) return fail("recording index is not a regular file");
    bool too_large = false;
    std::string bytes = TRY(sys::read_to_end(fd.get(), kIndexLimit, &too_large));
    if (too_large) return fail("recording index is too large");

    Index index = TRY(from_json(bytes));
    const std::string& v = index.video;
    if (v.empty() || v.find('/') != std::string::npos || v.find('\\') != std::string::npos || v.front() == '.') {
        return fail("invalid video filename");
    }
    const bool known_state = index.state == kStateFailed || index.state == kStateComplete ||
                             index.state == kStateImported || index.state == kStateRecording;
    if (index.schema != want.schema || !v.ends_with(".mp4") || !known_state || index.transcript != want.transcript ||
        index.metadata != want.metadata || index.renders != want.renders) {
        return fail("unsupported recording layout");
    }
    return index;
}

std::optional<fs::path> root(const fs::path& video) {
    fs::path parent = video.parent_path();
    if (parent.empty()) return std::nullopt;
    auto index = read_index(parent);
    if (!index) return std::nullopt;
    if (index->video != video.filename().native()) return std::nullopt;
    return parent;
}

std::optional<fs::path> data_dir(const fs::path& video) {
    auto bundle = root(video);
    if (!bundle) return std::nullopt;
    auto index = read_index(*bundle);
    if (!index) return std::nullopt;
    if (index->schema == kSchemaCurrent) return *bundle / kDataDirName;
    return bundle;
}

std::optional<fs::path> source_path(const fs::path& video) {
    auto data = data_dir(video);
    auto bundle = root(video);
    if (!data || !bundle || video.filename().empty()) return std::nullopt;
    if (*data != *bundle) return fs::path("../..") / video.filename();
    return fs::path("..") / video.filename();
}

fs::path metadata_path(const fs::path& video, std::string_view extension) {
    fs::path renamed = video;
    renamed.replace_extension(fs::path(std::string(extension)));
    auto data = data_dir(video);
    if (!data) return renamed;
    return *data / "metadata" / renamed.filename();
}

bool has_index(const fs::path& folder) {
    return sys::lstat(folder / kIndexName).has_value() || sys::lstat(folder / kDataDirName / kIndexName).has_value();
}

}  // namespace virodada::recordings::layout
