/*
 * Turns a recording's revision-1 job manifest into the view the interface keeps, and answers
 * questions about that view. The status line is worked out from the view alone, without touching
 * the disk. Offering a file or a retry reads the manifest again through read_job, because the view
 * may be older than the record.
 */
#include "transcript/state/state.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/sys/sys.hpp"
#include "recordings/library.hpp"
#include "transcript/placement.hpp"
#include "transcript/sidecars.hpp"
#include "transcript/worker/queue.hpp"
#include "transcript/worker/recover.hpp"

namespace virodada::transcript::view {

using manifest::Status;

std::optional<manifest::Manifest> read_job(const fs::path& recording) {
    const fs::path path = manifest::SidecarPaths::for_revision(recording, 1).manifest;
    // A recording no job has run for has no manifest: nothing to say.
    if (auto st = sys::lstat(path); !st && st.error().os_code() == ENOENT) return std::nullopt;
    // Only a missing file returns early above; other lstat errors still go through the loader,
    // like a file that is present.
    auto m = worker::queue::load_if_regular(path);
    if (!m || !worker::queue::record_belongs_on_path(path, *m)) return std::nullopt;
    return m;
}

std::optional<TranscriptView> hydrate(const fs::path& recording, fs::path key) {
    auto m = read_job(recording);
    if (!m) return std::nullopt;
    // The manifest supplies no progress here, so both times start at 0 and the status line shows
    // no clock for a job that is transcribing.
    TranscriptView v{m->job, recording, std::move(key), {}, 0, 0, m->status};
    switch (m->status) {
        case Status::interrupted: v.detail = "Interrupted. Retry to run it again."; break;
        case Status::failed: v.detail = m->failure ? m->failure->message : std::string(); break;
        case Status::complete:
            v.detail = worker::recover::complete_artifact_note(recordings::transcript_dir(recording), *m).value_or("");
            break;
        default: break;
    }
    return v;
}

namespace {

// A complete job whose files are as it wrote them; any other detail is a
// warning about them.
bool is_ready(const TranscriptView& v) { return v.detail.empty() || v.detail == "Ready"; }

}  // namespace

// Rounds down to whole seconds and has no hours field: 65,900,000 us gives "1:05", and an hour
// gives "60:00".
std::string clock_text(int64_t us) {
    const int64_t secs = us < 0 ? 0 : us / 1'000'000;
    return fmt::format("{}:{:02}", secs / 60, secs % 60);
}

std::string line(const std::optional<TranscriptView>& view) {
    if (!view) return {};
    const TranscriptView& v = *view;
    switch (v.status) {
        case Status::queued:
        case Status::decoding: return "Transcript · Preparing";
        case Status::transcribing:
            // Without a known duration there is no total to show against the consumed time.
            if (v.duration_us <= 0) return "Transcript · Transcribing";
            return fmt::format("Transcript · Transcribing {} / {}", clock_text(v.consumed_us), clock_text(v.duration_us));
        case Status::writing: return "Transcript · Writing";
        case Status::complete:
            if (is_ready(v)) return "Transcript · Ready";
            return "Transcript · Warning · " + v.detail;
        case Status::no_audio: return "Transcript · No audio in this recording";
        case Status::failed: return "Transcript · Failed · " + v.detail;
        case Status::cancelled: return "Transcript · Cancelled";
        default: return "Transcript · Interrupted. Retry to run it again.";
    }
}

// The lstat at the end does not follow links, so a symlink in place of the artifact is not
// offered.
std::optional<fs::path> file(const TranscriptView& view, std::string_view suffix) {
    if (view.status != Status::complete || !is_ready(view)) return std::nullopt;
    auto m = read_job(view.path);
    if (!m || m->status != Status::complete) return std::nullopt;
    auto p = m->artifact_path(view.job_id, recordings::transcript_dir(view.path), suffix);
    if (!p) return std::nullopt;
    auto st = sys::lstat(*p);
    if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
    return p;
}

bool can_retry(const TranscriptView& view, bool ready) {
    if (view.status != Status::failed && view.status != Status::cancelled && view.status != Status::interrupted) {
        return false;
    }
    auto m = read_job(view.path);
    if (!m || m->job != view.job_id) return false;
    // A job without a recorded failure can be retried, as can one whose failure is marked
    // retryable. Otherwise only a setup failure qualifies, and only while `ready` is true;
    // prepare_retry applies the same split but calls the readiness check itself.
    if (!m->failure || m->failure->retryable) return true;
    return worker::queue::setup_failure(m->failure->code) && ready;
}

}  // namespace virodada::transcript::view
