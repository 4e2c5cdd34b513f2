/*
 * Moves a transcript job manifest between its JSON file and memory, and keeps its status and
 * attempt history in step. Loading reads a bounded amount of text, parses it strictly into
 * structs, makes the source path absolute and then checks the invariants. Saving checks the same
 * invariants first, shortens a bundle's source path and replaces the file. In between,
 * transition() and begin_attempt() change memory alone, so the caller must call save() for a
 * change to reach disk. With a history present, the current attempt is held twice, in the
 * manifest's own fields and in the last history entry, and both must agree.
 */
#include "transcript/manifest.hpp"

#include <fcntl.h>

#include <array>
#include <cctype>
#include <limits>

#include <chrono>

#include "base/fsio/fsio.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "base/sys/sys.hpp"
#include "recordings/layout.hpp"
#include "recordings/library.hpp"

namespace virodada::transcript::manifest {

namespace {

using virodada::json::json;
using virodada::json::ordered_json;
namespace sj = virodada::json;
using identity::stem_of;

// The order must match Status exactly: status_name() uses the enum value as an index and
// parse_status() casts the index back. `complete` is value 4 and sits at index 4; a name inserted
// into just one of the two lists would relabel the statuses after it.
constexpr std::array<std::string_view, 9> kStatusNames = {
    "queued", "decoding", "transcribing", "writing", "complete", "no_audio", "failed", "cancelled", "interrupted",
};

Result<Status> req_status(const json& obj, const char* key) {
    std::string name = TRY(sj::req_string(obj, key));
    auto status = parse_status(name);
    // An unknown name is an error rather than a default, so a status outside the table stops the
    // load instead of being taken for another state.
    if (!status) return failf("unknown variant `{}` for `{}`", name, key);
    return *status;
}

Result<RecordingIdentity> identity_from(const json& obj) {
    RecordingIdentity id;
    id.sha256 = TRY(sj::req_string(obj, "sha256"));
    // The `true` argument marks the field as required, so a missing value has already returned
    // through TRY and the dereference has something to read.
    id.size_bytes = *TRY(sj::opt_u64(obj, "size_bytes", true));
    id.path = fs::path(TRY(sj::req_string(obj, "path")));
    return id;
}

Result<Failure> failure_from(const json& obj) {
    Failure f;
    f.code = TRY(sj::req_string(obj, "code"));
    f.message = TRY(sj::req_string(obj, "message"));
    f.retryable = TRY(sj::req_bool(obj, "retryable"));
    return f;
}

Result<std::optional<Failure>> opt_failure(const json& obj) {
    const json* v = TRY(sj::opt_object(obj, "failure", false));
    // No failure object is a success with an empty optional. An object that is present must be
    // complete, and its errors carry the context `failure`.
    if (!v) return std::optional<Failure>{};
    return std::optional<Failure>(TRY_CTX(failure_from(*v), "failure"));
}

Result<Attempt> attempt_from(const json& obj) {
    if (!obj.is_object()) return fail("invalid type: expected an attempt object");
    Attempt a;
    // The backend is optional as a whole, but once the object is there its protocol, executable
    // and executable hash are required; the other three fields may be absent.
    if (const json* b = TRY(sj::opt_object(obj, "backend", false))) {
        AttemptBackend backend;
        backend.protocol = TRY(sj::req_string(*b, "protocol"));
        backend.executable = TRY(sj::req_string(*b, "executable"));
        backend.executable_sha256 = TRY(sj::req_string(*b, "executable_sha256"));
        backend.model_directory = TRY(sj::opt_string(*b, "model_directory"));
        backend.model_revision = TRY(sj::opt_string(*b, "model_revision"));
        backend.language = TRY(sj::opt_string(*b, "language"));
        a.backend = std::move(backend);
    }
    a.failure = TRY(opt_failure(obj));
    a.attempt = TRY(sj::req_string(obj, "attempt"));
    a.started_at_ms = *TRY(sj::opt_i64(obj, "started_at_ms", true));
    a.ended_at_ms = TRY(sj::opt_i64(obj, "ended_at_ms", false));
    a.status = TRY(req_status(obj, "status"));
    return a;
}

Result<Manifest> manifest_from(const json& doc) {
    if (!doc.is_object()) return fail("invalid type: expected a transcript job manifest object");
    Manifest m;
    m.schema = TRY(sj::req_string(doc, "schema"));
    m.job = TRY(sj::req_string(doc, "job"));
    m.attempt = TRY(sj::req_string(doc, "attempt"));
    m.status = TRY(req_status(doc, "status"));
    // Required, so the pointer is not null once TRY has passed.
    const json* source = TRY(sj::opt_object(doc, "source", true));
    m.source = TRY_CTX(identity_from(*source), "source");
    m.created_at_ms = *TRY(sj::opt_i64(doc, "created_at_ms", true));
    m.updated_at_ms = *TRY(sj::opt_i64(doc, "updated_at_ms", true));
    m.duration_us = TRY(sj::opt_i64(doc, "duration_us", false));
    m.protocol = TRY(sj::opt_string(doc, "protocol"));
    m.provider = TRY(sj::opt_string(doc, "provider"));
    m.model_id = TRY(sj::opt_string(doc, "model_id"));
    m.model_revision = TRY(sj::opt_string(doc, "model_revision"));
    if (const json* p = TRY(sj::opt_object(doc, "provenance", false))) {
        Provenance prov;
        prov.runtime_revision = TRY(sj::req_string(*p, "runtime_revision"));
        prov.vad_revision = TRY(sj::req_string(*p, "vad_revision"));
        prov.segmentation_revision = TRY(sj::req_string(*p, "segmentation_revision"));
        m.provenance = std::move(prov);
    }
    m.timing = TRY(sj::opt_string(doc, "timing"));
    // An absent list leaves `artifacts` empty. File order is kept, and artifact_path() depends on
    // it because it returns the first match.
    if (const json* list = TRY(sj::opt_array(doc, "artifacts", false))) {
        for (const json& item : *list) {
            if (!item.is_object()) return fail("invalid type: expected an artifact object");
            Artifact a;
            a.name = TRY(sj::req_string(item, "name"));
            a.size_bytes = *TRY(sj::opt_u64(item, "size_bytes", true));
            a.sha256 = TRY(sj::req_string(item, "sha256"));
            m.artifacts.push_back(std::move(a));
        }
    }
    m.failure = TRY(opt_failure(doc));
    // A missing key and an empty array both end as an empty vector here, so load() tells them
    // apart by looking at the JSON itself.
    if (const json* list = TRY(sj::opt_array(doc, "attempts", false))) {
        for (const json& item : *list) m.attempts.push_back(TRY(attempt_from(item)));
    }
    return m;
}

// A moved or renamed recording keeps a manifest whose source is relative to
// the bundle, or the absolute path it had before it was organised.
Result<void> resolve_source(const fs::path& path, Manifest& m) {
    // Finds the bundle by walking up from the manifest: a `transcript` folder is stepped over,
    // then the data folder above it if there is one. The index is then looked for in the folder
    // that remains.
    const fs::path folder = path.parent_path();
    if (folder.filename() == "transcript" && folder.has_parent_path()) {
        fs::path bundle = folder.parent_path();
        if (bundle.filename() == recordings::layout::kDataDirName && bundle.has_parent_path()) {
            bundle = bundle.parent_path();
        }
        if (auto index = recordings::layout::read_index(bundle);
            index && index->legacy_origin && *index->legacy_origin == m.source.path) {
            // The recorded path is the one the video had before it was organised, so it is
            // replaced by the video's present path relative to the bundle. If none can be formed,
            // the path is left empty and goes on to the relative check below.
            auto rel = recordings::layout::source_path(bundle / index->video);
            m.source.path = rel ? *rel : fs::path();
        }
    }
    // An absolute source is accepted as recorded, with no look at the disk. What follows handles
    // relative paths.
    if (m.source.path.is_absolute()) return {};
    if (folder.empty()) return fail("manifest has no directory");
    auto stem = stem_of(m.job);
    if (!stem) return fail("invalid transcript job");
    // The video is worked out from the manifest's folder and the job's stem, not from the stored
    // path. The stored path must then equal the derived one, so a relative source cannot name a
    // different file.
    const fs::path video = recordings::video_for_transcript(folder, *stem);
    auto rel = recordings::layout::source_path(video);
    if (!recordings::layout::root(video) || !rel || *rel != m.source.path) {
        return fail("invalid relative transcript source");
    }
    if (!video.has_parent_path()) return fail("video has no folder");
    // Just the folder is resolved, and the file name is put back unchanged. A video that is itself
    // a symbolic link therefore keeps its own name instead of taking its target's.
    fs::path canonical = TRY(sys::realpath(video.parent_path()));
    m.source.path = canonical / video.filename();
    return {};
}

// The path is a separate argument because save() may write a relative one while the identity in
// memory stays absolute.
ordered_json identity_json(const RecordingIdentity& id, const fs::path& path) {
    return {{"sha256", id.sha256}, {"size_bytes", id.size_bytes}, {"path", path.string()}};
}

ordered_json failure_json(const Failure& f) {
    return {{"code", f.code}, {"message", f.message}, {"retryable", f.retryable}};
}

ordered_json nullable_failure(const std::optional<Failure>& f) {
    return f ? failure_json(*f) : ordered_json(nullptr);
}

ordered_json provenance_json(const Provenance& p) {
    return {{"runtime_revision", p.runtime_revision},
            {"vad_revision", p.vad_revision},
            {"segmentation_revision", p.segmentation_revision}};
}

// The JSON type keeps insertion order, so the order of the assignments here and in manifest_json()
// is the order of keys in the file.
ordered_json attempt_json(const Attempt& a) {
    ordered_json out = ordered_json::object();
    if (a.backend) {
        const AttemptBackend& b = *a.backend;
        out["backend"] = {{"protocol", b.protocol},
                          {"executable", b.executable},
                          {"executable_sha256", b.executable_sha256},
                          {"model_directory", sj::nullable(b.model_directory)},
                          {"model_revision", sj::nullable(b.model_revision)},
                          {"language", sj::nullable(b.language)}};
    }
    // An attempt without a failure leaves the key out, while manifest_json() writes an explicit
    // null; opt_failure() has to accept both forms.
    if (a.failure) out["failure"] = failure_json(*a.failure);
    out["attempt"] = a.attempt;
    out["started_at_ms"] = a.started_at_ms;
    out["ended_at_ms"] = a.ended_at_ms ? ordered_json(*a.ended_at_ms) : ordered_json(nullptr);
    out["status"] = status_name(a.status);
    return out;
}

ordered_json manifest_json(const Manifest& m, const fs::path& source_path) {
    ordered_json out = ordered_json::object();
    out["schema"] = m.schema;
    out["job"] = m.job;
    out["attempt"] = m.attempt;
    out["status"] = status_name(m.status);
    out["source"] = identity_json(m.source, source_path);
    out["created_at_ms"] = m.created_at_ms;
    out["updated_at_ms"] = m.updated_at_ms;
    out["duration_us"] = m.duration_us ? ordered_json(*m.duration_us) : ordered_json(nullptr);
    out["protocol"] = sj::nullable(m.protocol);
    out["provider"] = sj::nullable(m.provider);
    out["model_id"] = sj::nullable(m.model_id);
    out["model_revision"] = sj::nullable(m.model_revision);
    if (m.provenance) out["provenance"] = provenance_json(*m.provenance);
    out["timing"] = sj::nullable(m.timing);
    ordered_json artifacts = ordered_json::array();
    for (const Artifact& a : m.artifacts) {
        artifacts.push_back({{"name", a.name}, {"size_bytes", a.size_bytes}, {"sha256", a.sha256}});
    }
    out["artifacts"] = std::move(artifacts);
    out["failure"] = nullable_failure(m.failure);
    // An empty history is left out altogether, because load() refuses a file whose `attempts` is
    // an empty array. A manifest read without a history can thus be saved and read again.
    if (!m.attempts.empty()) {
        ordered_json list = ordered_json::array();
        for (const Attempt& a : m.attempts) list.push_back(attempt_json(a));
        out["attempts"] = std::move(list);
    }
    return out;
}

// Exactly one ordinary path component.
bool one_file_name(std::string_view name) { return identity::stem_is_safe(name); }

// An active status can advance, end early or, past `queued`, go back to `queued`; a terminal one
// can only go back to `queued`. `complete` is reached from `writing` alone and `no_audio` from
// `decoding` alone, so queued -> complete is refused.
bool transition_allowed(Status from, Status to) {
    using enum Status;
    switch (from) {
        case queued: return to == decoding || to == failed || to == cancelled || to == interrupted;
        case decoding:
            return to == queued || to == transcribing || to == no_audio || to == failed || to == cancelled ||
                   to == interrupted;
        case transcribing:
            return to == queued || to == writing || to == failed || to == cancelled || to == interrupted;
        case writing: return to == queued || to == complete || to == failed || to == cancelled || to == interrupted;
        default: return to == queued;
    }
}

}  // namespace

std::string_view status_name(Status s) { return kStatusNames[static_cast<size_t>(s)]; }

std::optional<Status> parse_status(std::string_view name) {
    for (size_t i = 0; i < kStatusNames.size(); ++i) {
        // The match is exact and case-sensitive: "failed" gives index 6 and so Status::failed,
        // while "Failed" gives no value.
        if (kStatusNames[i] == name) return static_cast<Status>(i);
    }
    return std::nullopt;
}

Result<uint32_t> attempt_number_for_job(std::string_view job, std::string_view attempt) {
    auto n = identity::attempt_number(attempt);
    if (!n || *n == 0) return failf("attempt {} is not a positive canonical id for {}", attempt, job);
    // Rebuilding the id and comparing the whole text ties the attempt to its job and to one
    // spelling. For job `x`, `x-a3` gives 3, while `y-a3` and `x-a03` are refused.
    std::string canonical = fmt::format("{}-a{}", job, *n);
    if (attempt != canonical) return failf("attempt {} is not the canonical id {} for {}", attempt, canonical, job);
    return *n;
}

// Without a history just the attempt id is checked. With one, the numbers must rise, though gaps
// are allowed (1, 3 passes; 2, 2 fails), and the last entry must repeat the manifest's current
// attempt and status.
Result<void> Manifest::check_invariants() const {
    TRY(attempt_number_for_job(job, attempt));
    if (attempts.empty()) return {};
    // Zero works as a start because attempt_number_for_job() refuses 0, so the first entry is at
    // least 1.
    uint32_t previous = 0;
    for (const Attempt& a : attempts) {
        uint32_t n = TRY(attempt_number_for_job(job, a.attempt));
        if (n <= previous) {
            return failf("attempt history is not strictly increasing ({} follows {})", a.attempt, previous);
        }
        previous = n;
    }
    const Attempt& last = attempts.back();
    if (last.attempt != attempt) return failf("last history attempt {} does not match current {}", last.attempt, attempt);
    if (last.status != status) {
        return failf("last history status {} does not match current {}", status_name(last.status), status_name(status));
    }
    // A terminal status needs an end time in the history. transition() sets it when it moves to
    // such a status.
    if (!is_active(status) && !last.ended_at_ms) {
        return failf("last history status {} has no end time", status_name(last.status));
    }
    return {};
}

Result<Manifest> Manifest::load(const fs::path& path) {
    bool too_large = false;
    // The read sits in a lambda so that an error from opening or from reading returns to one
    // place, where the path is added as context. The size flag lives outside it because it is
    // tested after the read.
    auto read = [&]() -> Result<std::string> {
        sys::Fd fd = TRY(sys::open(path, O_RDONLY | O_CLOEXEC));
        return sys::read_to_end(fd.get(), kManifestLimit, &too_large);
    };
    std::string text = TRY_CTX(read(), "read {}", path.native());
    // A manifest is a few KiB; a huge file is not one of ours and is not
    // held in memory.
    if (too_large) {
        return failf("{} is larger than {} bytes, not a transcript job manifest (left in place)", path.native(),
                     kManifestLimit);
    }

    // Syntax errors and missing or mistyped fields all leave through this lambda, so they get the
    // same context with the path below.
    auto parsed = [&]() -> Result<std::pair<Manifest, bool>> {
        json doc = TRY(virodada::json::parse_strict(text));
        // Must be taken from the raw document, since manifest_from() gives the same empty vector
        // for a missing list and an empty one.
        bool empty_history = false;
        if (doc.is_object()) {
            auto it = doc.find("attempts");
            empty_history = it != doc.end() && it->is_array() && it->empty();
        }
        return std::pair{TRY(manifest_from(doc)), empty_history};
    }();
    if (!parsed) {
        return std::unexpected(std::move(parsed.error())
                                   .add_context(fmt::format("{} is not a readable transcript job manifest (left in place)",
                                                            path.native())));
    }
    auto [m, empty_history] = std::move(*parsed);
    if (m.schema != kSchema) return failf("{} has schema {}, this build writes {}", path.native(), m.schema, kSchema);
    if (empty_history) return failf("{} has an empty attempt history (left in place)", path.native());
    // Works on the parsed job and source, and changes only the source path; the invariants checked
    // next do not involve that path.
    TRY(resolve_source(path, m));
    TRY_CTX(m.check_invariants(), "{} failed a transcript job invariant (left in place)", path.native());
    return m;
}

}  // namespace virodada::transcript::manifest

namespace virodada::transcript::manifest {

// Uses the wall clock, which can be set back, so a later call may return a smaller number. Part
// milliseconds are cut off: 1999 microseconds give 1.
int64_t now_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

Manifest Manifest::make(std::string job, RecordingIdentity source) {
    const int64_t now = now_ms();
    Manifest m;
    m.schema = std::string(kSchema);
    // The id has to be built before `job` is moved from on the next line.
    m.attempt = identity::attempt_id(job, 1);
    m.job = std::move(job);
    m.status = Status::queued;
    m.source = std::move(source);
    // One clock reading serves both times here and the first attempt's start, so the three are
    // equal in a new manifest.
    m.created_at_ms = m.updated_at_ms = now;
    m.attempts.push_back(Attempt{.attempt = m.attempt, .started_at_ms = now, .status = Status::queued});
    return m;
}

Result<void> Manifest::save(const fs::path& path) const {
    // Checked before anything is encoded or written, so an inconsistent manifest cannot replace
    // the file already there.
    TRY_CTX(check_invariants(), "manifest for {} is not writable", job);
    // The shortened path goes into a local copy: the method is const, and the manifest in memory
    // keeps its own path. A source with no relative form is written as it is.
    fs::path source_path = source.path;
    if (auto rel = recordings::layout::source_path(source.path)) source_path = *rel;
    auto text = sj::dump_pretty(manifest_json(*this, source_path));
    if (!text) return std::unexpected(std::move(text).error().add_context(fmt::format("encode manifest for {}", job)));
    *text += '\n';
    return fsio::write_atomic(path, *text);
}

// The caller must set `failure` before moving to `failed`, because it is copied into the last
// history entry during the call. All checks come before the first assignment, so a refusal leaves
// the manifest as it was.
Result<void> Manifest::transition(Status to) {
    if (!transition_allowed(status, to) || status == to) {
        return failf("illegal transcript job transition {} -> {} for {}", status_name(status), status_name(to), job);
    }
    status = to;
    updated_at_ms = now_ms();
    if (attempts.empty()) return {};
    Attempt& last = attempts.back();
    last.status = to;
    // The end time equals `updated_at_ms`, and check_invariants() demands one for a terminal
    // status.
    if (!is_active(to)) last.ended_at_ms = updated_at_ms;
    if (to == Status::failed) last.failure = failure;
    return {};
}

uint32_t Manifest::highest_attempt() const {
    // An id that yields no number counts as 0 and cannot raise the result. The current attempt is
    // included so that a manifest without a history still gives its number.
    uint32_t highest = identity::attempt_number(attempt).value_or(0);
    for (const Attempt& a : attempts) highest = std::max(highest, identity::attempt_number(a.attempt).value_or(0));
    return highest;
}

Result<void> Manifest::begin_attempt(uint32_t number) {
    if (status == Status::queued) return failf("illegal transcript job transition queued -> queued for {}", job);
    const uint32_t highest = highest_attempt();
    // Numbers may skip but not repeat or go back: after 3, both 4 and 5 are accepted and 3 is
    // refused. This keeps the history strictly increasing.
    if (number <= highest) return failf("attempt {} does not follow {} for {}", number, highest, job);
    const int64_t now = now_ms();
    if (!attempts.empty()) {
        Attempt& last = attempts.back();
        // The manifest's failure is cleared further down, so it is saved in the old entry first,
        // unless that entry already has its own.
        if (!last.failure) last.failure = failure;
        if (!last.ended_at_ms) {
            // An attempt with no end time that still looks active was cut short, so it is recorded
            // as interrupted. An entry that already has an end time keeps its status and time.
            if (is_active(last.status)) last.status = Status::interrupted;
            last.ended_at_ms = now;
        }
    }
    status = Status::queued;
    attempt = identity::attempt_id(job, number);
    updated_at_ms = now;
    failure.reset();
    // The new entry repeats the id and status just set, as check_invariants() requires. A manifest
    // without a history gets one that starts here.
    attempts.push_back(Attempt{.attempt = attempt, .started_at_ms = now, .status = Status::queued});
    return {};
}

Result<void> Manifest::validate_artifacts(const fs::path& transcript_dir) const {
    for (const Artifact& a : artifacts) {
        // The name is checked before it is joined to the folder, so a name with more than one path
        // component is never opened.
        if (!one_file_name(a.name)) return failf("artifact {} is not a file name in {}", a.name, job);
        const fs::path file = recordings::transcript_artifact_path(transcript_dir, a.name);
        // Each file is read and hashed again, and the first difference ends the check. Size is
        // compared before the hash, which gives a more exact message for a file that was cut or
        // extended.
        Artifact now = TRY_CTX(Artifact::of(file), "artifact {} named by {}", a.name, job);
        if (now.size_bytes != a.size_bytes) {
            return failf("artifact {} is {} bytes, manifest recorded {}", a.name, now.size_bytes, a.size_bytes);
        }
        if (now.sha256 != a.sha256) return failf("artifact {} was edited after the job completed", a.name);
    }
    return {};
}

std::optional<fs::path> Manifest::artifact_path(std::string_view for_job, const fs::path& transcript_dir,
                                                std::string_view suffix) const {
    if (job != for_job) return std::nullopt;
    for (const Artifact& a : artifacts) {
        // A name that fails the check is passed over, not reported. The returned path comes from
        // the manifest alone and does not show that the file exists.
        if (a.name.ends_with(suffix) && one_file_name(a.name)) {
            return recordings::transcript_artifact_path(transcript_dir, a.name);
        }
    }
    return std::nullopt;
}

Result<Artifact> Artifact::of(const fs::path& path) {
    auto read = [&]() -> Result<std::string> {
        sys::Fd fd = TRY(sys::open(path, O_RDONLY | O_CLOEXEC));
        // The limit is so high that in effect the whole file is read, and it is held in memory.
        // Size and hash come from these same bytes, so they describe the same content.
        return sys::read_to_end(fd.get(), std::numeric_limits<size_t>::max() - 1);
    };
    std::string bytes = TRY_CTX(read(), "read {}", path.native());
    if (!path.has_filename()) return failf("no file name in {}", path.native());
    // The name ends up in JSON, which must be valid UTF-8, whereas a file name on disk may hold
    // other bytes.
    return Artifact{.name = replace_invalid_utf8(path.filename().native()),
                    .size_bytes = bytes.size(),
                    .sha256 = identity::sha256_hex(bytes)};
}

}  // namespace virodada::transcript::manifest
