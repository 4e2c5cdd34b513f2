#include "transcript/manifest.hpp"

#include <fcntl.h>

#include <array>
#include <cctype>
#include <limits>

#include "base/sys/sys.hpp"
#include "recordings/layout.hpp"
#include "recordings/library.hpp"
#include "base/json.hpp"

namespace virodada::transcript::manifest {

namespace {

using virodada::json::json;
namespace sj = virodada::json;

constexpr std::array<std::string_view, 9> kStatusNames = {
    "queued", "decoding", "transcribing", "writing", "complete", "no_audio", "failed", "cancelled", "interrupted",
};

Result<Status> req_status(const json& obj, const char* key) {
    std::string name = TRY(sj::req_string(obj, key));
    auto status = parse_status(name);
    if (!status) return failf("unknown variant `{}` for `{}`", name, key);
    return *status;
}

Result<RecordingIdentity> identity_from(const json& obj) {
    RecordingIdentity id;
    id.sha256 = TRY(sj::req_string(obj, "sha256"));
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
    if (!v) return std::optional<Failure>{};
    return std::optional<Failure>(TRY_CTX(failure_from(*v), "failure"));
}

Result<Attempt> attempt_from(const json& obj) {
    if (!obj.is_object()) return fail("invalid type: expected an attempt object");
    Attempt a;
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
    const json* source = TRY(sj::opt_object(doc, "source", true));
    m.source = TRY_CTX(identity_from(*source), "source");
    m.created_at_ms = *TRY(sj::opt_i64(doc, "created_at_ms", true));
    m.updated_at_ms = *TRY(sj::opt_i64(doc, "updated_at_ms", true));
    m.duration_us = TRY(sj::opt_u64(doc, "duration_us", false));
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
    if (const json* list = TRY(sj::opt_array(doc, "attempts", false))) {
        for (const json& item : *list) m.attempts.push_back(TRY(attempt_from(item)));
    }
    return m;
}

bool stem_is_safe(std::string_view text) {
    if (text.empty() || text.find_first_of(std::string_view("\0/\\", 3)) != std::string_view::npos) return false;
    return text != "." && text != "..";
}

// The stem of a job id "<stem>-<12 hex digits>".
std::optional<std::string> stem_of(std::string_view job) {
    auto dash = job.rfind('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view digest = job.substr(dash + 1);
    if (digest.size() != 12) return std::nullopt;
    for (char c : digest) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    }
    std::string_view stem = job.substr(0, dash);
    if (!stem_is_safe(stem)) return std::nullopt;
    return std::string(stem);
}

std::optional<uint32_t> attempt_number(std::string_view attempt) {
    auto at = attempt.rfind("-a");
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view digits = attempt.substr(at + 2);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    uint64_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<uint64_t>(c - '0');
        if (n > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    }
    return static_cast<uint32_t>(n);
}

// A moved or renamed recording keeps a manifest whose source is relative to
// the bundle, or the absolute path it had before it was organised.
Result<void> resolve_source(const fs::path& path, Manifest& m) {
    const fs::path folder = path.parent_path();
    if (folder.filename() == "transcript" && folder.has_parent_path()) {
        fs::path bundle = folder.parent_path();
        if (bundle.filename() == recordings::layout::kDataDirName && bundle.has_parent_path()) {
            bundle = bundle.parent_path();
        }
        if (auto index = recordings::layout::read_index(bundle);
            index && index->legacy_origin && *index->legacy_origin == m.source.path) {
            auto rel = recordings::layout::source_path(bundle / index->video);
            m.source.path = rel ? *rel : fs::path();
        }
    }
    if (m.source.path.is_absolute()) return {};
    if (folder.empty()) return fail("manifest has no directory");
    auto stem = stem_of(m.job);
    if (!stem) return fail("invalid transcript job");
    const fs::path video = recordings::video_for_transcript(folder, *stem);
    auto rel = recordings::layout::source_path(video);
    if (!recordings::layout::root(video) || !rel || *rel != m.source.path) {
        return fail("invalid relative transcript source");
    }
    if (!video.has_parent_path()) return fail("video has no folder");
    fs::path canonical = TRY(sys::realpath(video.parent_path()));
    m.source.path = canonical / video.filename();
    return {};
}

}  // namespace

std::string_view status_name(Status s) { return kStatusNames[static_cast<size_t>(s)]; }

std::optional<Status> parse_status(std::string_view name) {
    for (size_t i = 0; i < kStatusNames.size(); ++i) {
        if (kStatusNames[i] == name) return static_cast<Status>(i);
    }
    return std::nullopt;
}

Result<uint32_t> attempt_number_for_job(std::string_view job, std::string_view attempt) {
    auto n = attempt_number(attempt);
    if (!n || *n == 0) return failf("attempt {} is not a positive canonical id for {}", attempt, job);
    std::string canonical = fmt::format("{}-a{}", job, *n);
    if (attempt != canonical) return failf("attempt {} is not the canonical id {} for {}", attempt, canonical, job);
    return *n;
}

Result<void> Manifest::check_invariants() const {
    TRY(attempt_number_for_job(job, attempt));
    if (attempts.empty()) return {};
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
    if (!is_active(status) && !last.ended_at_ms) {
        return failf("last history status {} has no end time", status_name(last.status));
    }
    return {};
}

Result<Manifest> Manifest::load(const fs::path& path) {
    auto read = [&]() -> Result<std::string> {
        sys::Fd fd = TRY(sys::open(path, O_RDONLY));
        return sys::read_to_end(fd.get(), std::numeric_limits<size_t>::max() - 1);
    };
    std::string text = TRY_CTX(read(), "read {}", path.native());

    auto parsed = [&]() -> Result<std::pair<Manifest, bool>> {
        json doc = TRY(virodada::json::parse_strict(text));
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
    TRY(resolve_source(path, m));
    TRY_CTX(m.check_invariants(), "{} failed a transcript job invariant (left in place)", path.native());
    return m;
}

}  // namespace virodada::transcript::manifest
