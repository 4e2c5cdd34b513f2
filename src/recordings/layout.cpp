/*
 * Turns a recording's index into JSON and back, and works out from it where a video's side files
 * lie. Bytes read from disk pass through `from_json`, which settles the types, and then `checked`,
 * which holds the values against the layout the index was found in. The path helpers go through
 * `root`, which reads the index afresh on each call; nothing is cached, so an answer holds only as
 * long as the index on disk stays as it was.
 */
#include "recordings/layout.hpp"

#include <fcntl.h>

#include <set>
#include <vector>

#include "base/json.hpp"

#include "base/sys/small_file.hpp"
#include "base/sys/sys.hpp"

namespace virodada::recordings::layout {

namespace {

using virodada::json::json;
using virodada::json::ordered_json;
using namespace virodada::json;

// What an index must say word for word to belong to one layout. The folder paths are compared,
// never followed, so an index cannot point its side files elsewhere.
struct Expected {
    std::string_view schema;
    std::string_view transcript, metadata, renders;
};

constexpr Expected kCurrent{kSchemaCurrent, ".virodada/transcript", ".virodada/metadata", ".virodada/renders"};
constexpr Expected kFirst{kSchemaFirst, "transcript", "metadata", "renders"};

}  // namespace

// Optional values are tested for presence, not for being nonzero: a known count of 0 is written,
// an unknown one has no key at all. Nothing is validated here, so an index with a bad name or
// state is written and refused only when read back.
Result<std::string> to_json(const Index& index) {
    ordered_json out = ordered_json::object();
    out["schema"] = index.schema;
    out["id"] = index.id;
    out["created_at_ms"] = index.created_at_ms;
    out["video"] = index.video;
    out["state"] = index.state;
    if (index.duration_ms) out["duration_ms"] = *index.duration_ms;
    if (index.video_bytes) out["video_bytes"] = *index.video_bytes;
    if (index.sound_gaps.microphone_ms) out["microphone_gap_ms"] = *index.sound_gaps.microphone_ms;
    if (index.sound_gaps.system_audio_ms) out["system_audio_gap_ms"] = *index.sound_gaps.system_audio_ms;
    if (index.dropped_frames) out["dropped_frames"] = *index.dropped_frames;
    out["transcript"] = index.transcript;
    out["metadata"] = index.metadata;
    out["renders"] = index.renders;
    if (index.legacy_origin) out["legacy_origin"] = index.legacy_origin->native();
    if (index.recorder) {
        ordered_json r = ordered_json::object();
        r["machine"] = index.recorder->machine;
        r["boot"] = index.recorder->boot;
        r["pid"] = index.recorder->pid;
        r["start_ticks"] = index.recorder->start_ticks;
        out["recorder"] = std::move(r);
    }
    if (!index.found_again.empty()) out["found_again"] = index.found_again;
    return dump_pretty(out);
}

// Checks types and required keys, not values. Keys it does not ask for are passed over, so they
// are lost once the index is written back with `to_json`.
Result<Index> from_json(std::string_view bytes) {
    json doc = TRY(parse_strict(bytes));
    if (!doc.is_object()) return fail("invalid type: expected a recording index object");
    Index index;
    index.schema = TRY(req_string(doc, "schema"));
    index.id = TRY(req_string(doc, "id"));
    index.created_at_ms = TRY(req_u64(doc, "created_at_ms"));
    index.video = TRY(req_string(doc, "video"));
    index.state = TRY(req_string(doc, "state"));
    index.duration_ms = TRY(opt_u64(doc, "duration_ms"));
    index.video_bytes = TRY(opt_u64(doc, "video_bytes"));
    index.sound_gaps.microphone_ms = TRY(opt_u64(doc, "microphone_gap_ms"));
    index.sound_gaps.system_audio_ms = TRY(opt_u64(doc, "system_audio_gap_ms"));
    index.dropped_frames = TRY(opt_u64(doc, "dropped_frames"));
    index.transcript = TRY(req_string(doc, "transcript"));
    index.metadata = TRY(req_string(doc, "metadata"));
    index.renders = TRY(req_string(doc, "renders"));
    if (const json* origin = TRY(field(doc, "legacy_origin", false))) {
        if (!origin->is_string()) return fail("invalid type for `legacy_origin`: expected a string");
        index.legacy_origin = fs::path(origin->get<std::string>());
    }
    // Null counts as no recorder, but a recorder that is there must be whole: one bad member fails
    // the entire index.
    if (const json* r = TRY(field(doc, "recorder", false)); r && !r->is_null()) {
        if (!r->is_object()) return fail("invalid type for `recorder`: expected an object");
        Recorder who;
        who.machine = TRY(req_string(*r, "machine"));
        who.boot = TRY(req_string(*r, "boot"));
        who.pid = TRY(req_u64(*r, "pid"));
        who.start_ticks = TRY(req_u64(*r, "start_ticks"));
        index.recorder = std::move(who);
    }
    if (const json* names = TRY(field(doc, "found_again", false)); names && !names->is_null()) {
        if (!names->is_array()) return fail("invalid type for `found_again`: expected an array of names");
        for (const json& n : *names) {
            if (!n.is_string()) return fail("invalid type for `found_again`: expected an array of names");
            index.found_again.push_back(n.get<std::string>());
        }
    }
    return index;
}

namespace {

Result<Index> checked(std::string_view bytes, const Expected& want) {
    Index index = TRY(from_json(bytes));
    const std::string& v = index.video;
    // The name must be a single plain component, since callers join it to the bundle folder:
    // "../a.mp4" is refused. The empty test comes first because `front()` needs a character.
    if (v.empty() || v.find('/') != std::string::npos || v.find('\\') != std::string::npos || v.front() == '.') {
        return fail("invalid video filename");
    }
    const bool known_state = index.state == kStateFailed || index.state == kStateComplete ||
                             index.state == kStateImported || index.state == kStateRecording ||
                             index.state == kStateCutShort;
    // `want` follows from where the index was found, so one with the right contents in the other
    // layout's place is refused too.
    if (index.schema != want.schema || !v.ends_with(".mp4") || !known_state || index.transcript != want.transcript ||
        index.metadata != want.metadata || index.renders != want.renders) {
        return fail("unsupported recording layout");
    }
    return index;
}

}  // namespace

Result<Index> read_index(const fs::path& folder) {
    // `lstat` looks at the entry itself, so a link to a folder is seen as a link.
    auto data = sys::lstat(folder / kDataDirName);
    if (data && S_ISLNK(data->st_mode)) return fail("the recording's data folder is a symbolic link");
    // A data folder that is something else is said as what it is, not as
    // a missing index of the first layout.
    if (data && !S_ISDIR(data->st_mode)) {
        return failf("the recording's data folder {} is {}, not a folder", (folder / kDataDirName).string(),
                     sys::file_kind(data->st_mode));
    }
    fs::path current = folder / kDataDirName / kIndexName;
    // A data folder without an index still counts as the current layout unless an index lies
    // beside the video; with neither index, the error is then about the current path. Without a
    // data folder, the first layout's path is tried.
    const bool in_data_dir = sys::lstat(current).has_value() || (data && !sys::lstat(folder / kIndexName));
    const fs::path path = in_data_dir ? current : folder / kIndexName;

    auto bytes = sys::read_small_file(path, kIndexLimit);
    if (!bytes) {
        if (bytes.error().kind() == sys::kNotRegularFile) return fail("recording index is not a regular file");
        if (bytes.error().kind() == sys::kFileTooLarge) return fail("recording index is too large");
        // Other errors, such as a missing file, pass through with their own code.
        return std::unexpected(std::move(bytes).error());
    }
    return checked(*bytes, in_data_dir ? kCurrent : kFirst);
}

// Knows the current layout only. The type is checked on the open descriptor, so the file examined
// is the one read.
Result<Index> read_index_at(int data_fd) {
    sys::Fd fd = TRY(sys::open_at(data_fd, kIndexName, O_RDONLY));
    struct stat st = TRY(sys::fstat(fd.get()));
    if (!S_ISREG(st.st_mode)) return fail("recording index is not a regular file");
    bool over = false;
    std::string bytes = TRY(sys::read_to_end(fd.get(), kIndexLimit, &over));
    if (over) return fail("recording index is too large");
    return checked(bytes, kCurrent);
}

// An index that cannot be read gives none, just like a flat video. So does a second video in the
// bundle folder, as the index names only one, and a bare file name without a parent.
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
    // In the first layout the side folders lie directly in the bundle.
    return bundle;
}

// The way back to the video from inside a side folder: from `.virodada/metadata` it is
// "../../a.mp4", from the first layout's `metadata` "../a.mp4".
std::optional<fs::path> source_path(const fs::path& video) {
    auto data = data_dir(video);
    auto bundle = root(video);
    if (!data || !bundle || video.filename().empty()) return std::nullopt;
    if (*data != *bundle) return fs::path("../..") / video.filename();
    return fs::path("..") / video.filename();
}

// With "json", `/r/a.mp4` becomes `/r/.virodada/metadata/a.json` in a current bundle and
// `/r/a.json` outside one. Only the path is built; no folder is made.
fs::path metadata_path(const fs::path& video, std::string_view extension) {
    fs::path renamed = video;
    renamed.replace_extension(fs::path(std::string(extension)));
    auto data = data_dir(video);
    if (!data) return renamed;
    return *data / "metadata" / renamed.filename();
}

// Asks only whether an entry exists, so a damaged index counts here although `root` finds no
// bundle.
bool has_index(const fs::path& folder) {
    return sys::lstat(folder / kIndexName).has_value() || sys::lstat(folder / kDataDirName / kIndexName).has_value();
}

}  // namespace virodada::recordings::layout
