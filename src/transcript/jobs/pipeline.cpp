/*
 * Carries one transcript job through its stages and records how it ended. run takes the
 * recording's lease, stages checks the source and the free space and decodes to a WAV, and
 * transcribe runs the helper, checks its report and writes the sidecar files. Each stage hands
 * back an End, or an error that run turns into an internal failure, and commit alone writes the
 * final status. The stages share the Job: its manifest gathers the facts of the run, while
 * finished files wait in pending_artifacts until commit. The cancel token is polled between steps,
 * so a stop takes effect at the next checkpoint.
 */
#include "transcript/jobs/pipeline.hpp"

#include <sys/stat.h>

#include <cstdio>

#include "base/fsio/fsio.hpp"
#include "base/lines.hpp"
#include "base/sys/sys.hpp"
#include "recordings/bundle.hpp"
#include "recordings/layout.hpp"
#include "recordings/library.hpp"
#include "transcript/decode/wav.hpp"
#include "transcript/jobs/backend.hpp"
#include "transcript/jobs/temps.hpp"
#include "transcript/placement.hpp"
#include "transcript/render/render.hpp"
#include "transcript/sidecars.hpp"

namespace virodada::transcript::pipeline {

namespace {

using manifest::Status;
namespace pe = protocol::event;

std::string chain(const Error& e) { return fmt::format("{:#}", e); }

// The last field is the retryable flag: set for internal and protocol errors, clear for a changed
// source.
End internal(const Error& e) { return end::Failed{"internal", chain(e), true}; }
End source_changed(const Error& e) { return end::Failed{"source_changed", chain(e), false}; }
End protocol_error(std::string message) { return end::Failed{"protocol_error", std::move(message), true}; }

// Result of a stage: how the job ended, or go on.
using Step = std::optional<End>;

std::optional<End> checkpoint(const child::CancelToken& token) {
    switch (token.state()) {
        case child::StopState::Cancel: return end::Cancelled{};
        case child::StopState::Defer: return end::Deferred{};
        case child::StopState::Idle: return std::nullopt;
    }
    return std::nullopt;
}

// Transition, save, then send, in that order: a status is announced only once it is on disk. An
// error in either of the first two steps leaves the event unsent.
Result<void> advance(Job& job, const EventSender& events, Status to, std::string text) {
    TRY(job.manifest.transition(to));
    TRY(job.manifest.save(job.manifest_path));
    state(events, job.manifest, job.video, std::move(text));
    return {};
}

// Returns the error when something is wrong and none when the source still matches. The sibling
// test comes first because the second one hashes the whole recording.
std::optional<Error> check_source(const Job& job) {
    if (auto e = worker::queue::require_sibling_source(job.video, job.manifest.source)) return e;
    if (auto r = identity::RecordingIdentity::verify_unchanged(job.manifest.source); !r) return std::move(r).error();
    return std::nullopt;
}

// Holds what the event callback sees while the helper runs. The callback returns nothing, so a bad
// event is kept here and looked at after the helper has ended; only the first is kept.
struct ChildEvents {
    model::TranscriptBuilder builder;
    std::optional<pe::Accepted> accepted;
    std::optional<Error> first_failure;

    void record(Error e) {
        if (!first_failure) first_failure = std::move(e);
    }
    std::optional<End> failure() const {
        if (!first_failure) return std::nullopt;
        return protocol_error(chain(*first_failure));
    }
};

// Turns the helper's outcome into a transcript or an End. A completed run must pass every
// cross-check against the events received and the expected duration before the builder is
// finished.
std::variant<End, model::Transcript> finish_child(const child::ChildOutcome& outcome, ChildEvents& events,
                                                  int64_t expected) {
    namespace co = child::outcome;
    if (auto* c = std::get_if<co::Completed>(&outcome)) {
        if (!events.accepted) return protocol_error("completed without an accepted event");
        const size_t received = events.builder.size();
        // Guards against lost segments: a helper that reports 12 when 11 reached the builder is a
        // protocol error.
        if (c->segment_count != received) {
            return protocol_error(fmt::format("transcriber reported {} segments and sent {}", c->segment_count, received));
        }
        // no_speech must be true exactly when there are no segments: true with 0 and false with 3
        // pass, while true with 3 and false with 0 are refused.
        if (c->no_speech != (c->segment_count == 0)) {
            return protocol_error(
                fmt::format("transcriber reported no_speech={} with {} segments", c->no_speech, c->segment_count));
        }
        // Allows 100 ms either way: for an expected 60,000,000 us, reports from 59,900,000 to
        // 60,100,000 pass. Negative values are refused first, so the subtraction does not see
        // them.
        if (c->duration_us < 0 || std::abs(c->duration_us - expected) > 100'000) {
            return protocol_error(
                fmt::format("transcriber duration {} differs from decoded duration {}", c->duration_us, expected));
        }
        // Finishing consumes the builder, so its size has to be read before this.
        auto t = std::move(events.builder).finish(expected);
        if (!t) return protocol_error(chain(t.error()));
        return std::move(*t);
    }
    if (auto* f = std::get_if<co::Failed>(&outcome)) {
        return end::Failed{f->code, f->message, f->retryable};
    }
    if (auto* c = std::get_if<co::Cancelled>(&outcome)) {
        if (c->deferred) return end::Deferred{};
        return end::Cancelled{};
    }
    if (auto* b = std::get_if<co::Broken>(&outcome)) return protocol_error(b->message);
    // std::get relies on NotStarted being the one outcome left. transcribe has already dealt with
    // it for the bundled helper, so this serves a configured one.
    return end::Failed{"tool_missing", std::get<co::NotStarted>(outcome).message, true};
}

// Writes the three sidecar files under one revision number. The files are recorded on the job, not
// in the manifest, so that commit can attach them only when the job is complete.
Result<void> write_sidecars(Job& job, const model::Transcript& transcript) {
    std::optional<manifest::SidecarPaths> paths;
    auto exists = [](const fs::path& p) { return sys::lstat(p).has_value(); };
    for (uint32_t n = 1; n <= 99 && !paths; ++n) {
        auto p = manifest::SidecarPaths::for_revision(job.video, n);
        // A revision is free only when none of its three names exists: a lone .txt of revision 1
        // moves the whole set to revision 2. Using lstat makes a dangling symbolic link count as
        // taken.
        if (!exists(p.jsonl) && !exists(p.txt) && !exists(p.vtt)) paths = p;
    }
    if (!paths) return failf("too many transcript revisions beside {}", job.video.native());
    const manifest::Manifest& m = job.manifest;
    render::SidecarMeta meta;
    meta.job = m.job;
    meta.attempt = m.attempt;
    meta.source = m.source;
    // Changes only the copy that goes into the sidecar; the manifest keeps its canonical path,
    // which later source checks use.
    if (auto rel = recordings::layout::source_path(job.video)) meta.source.path = *rel;
    meta.protocol = m.protocol.value_or(std::string(protocol::kExternal));
    meta.provider = m.provider.value_or("");
    meta.model_id = m.model_id.value_or("");
    meta.model_revision = m.model_revision.value_or("");
    if (m.provenance) {
        meta.provenance = protocol::Provenance{m.provenance->runtime_revision, m.provenance->vad_revision,
                                               m.provenance->segmentation_revision};
    }
    meta.timing = m.timing.value_or("utterance");
    TRY(fsio::write_new_atomic_with(paths->jsonl, [&](fsio::BufWriter& w) { return render::render_jsonl(w, meta, transcript); }));
    TRY(fsio::write_new_atomic(paths->txt, render::to_text(transcript, true)));
    TRY(fsio::write_new_atomic(paths->vtt, render::to_vtt(transcript)));
    std::vector<manifest::Artifact> written;
    for (const fs::path* p : {&paths->jsonl, &paths->txt, &paths->vtt}) written.push_back(TRY(manifest::Artifact::of(*p)));
    job.pending_artifacts = std::move(written);
    return {};
}

// The decode stage: none for no audio, else the duration.
Result<std::optional<int64_t>> decode_stage(Job& job, const Deps& deps, const child::CancelToken& token,
                                            const fs::path& wav, temps::Temps& temps) {
    // Creation fails if the name is already taken, and the path is registered only afterwards, so
    // cleanup cannot delete a file this run did not create. The descriptor is dropped at once; the
    // assembler opens the file by its path.
    TRY(temps::create_private(wav));
    temps.add(wav);
    wav::TimelineAssembler assembler = TRY(wav::TimelineAssembler::create(wav));
    uint64_t looked_at = 0;
    auto on_block = [&](decode::PcmBlock&& block) -> Result<void> {
        TRY(assembler.push(block));
        // Asks for free space only after at least 160,000 more bytes, not at each block. With
        // blocks adding 64,000 bytes, the first look comes at 192,000 and the next at 384,000.
        if (assembler.data_bytes() >= looked_at + 160'000) {
            looked_at = assembler.data_bytes();
            uint64_t free = TRY(fsio::free_space(job.transcript_dir));
            if (free < kDecodeFloor) return fail("the save folder ran out of space while decoding audio");
        }
        return {};
    };
    auto end_us = TRY(deps.decoder->decode(job.video, on_block, token.flag()));
    int64_t duration = TRY(assembler.finish());
    if (assembler.gaps_filled() || assembler.overlaps_trimmed()) {
        linef("virodada: transcript decode filled {} gap(s) and trimmed {} overlap(s) in {}", assembler.gaps_filled(),
              assembler.overlaps_trimmed(), job.video.string());
    }
    // No audio is a success holding an empty optional, distinct from an error. The assembler has
    // been finished by then in either case.
    if (!end_us) return std::optional<int64_t>{};
    // Compares the length of the assembled WAV with the track end the decoder gave, allowing 100
    // ms either way. The decoder's figure is the one returned.
    if (std::abs(duration - *end_us) > 100'000) return failf("decoded {} us of audio for a {} us track", duration, *end_us);
    return end_us;
}

// The transcribe stage; a failure of its own is an error value.
Result<End> transcribe(Job& job, const Deps& deps, const child::CancelToken& token, const EventSender& events,
                       int64_t expected, const fs::path& wav, temps::Temps& temps) {
    if (auto e = checkpoint(token)) return *e;
    auto resolved = backend::resolve(job.transcriber_path, deps.native);
    // end::Failed is the same type as manifest::Failure, so the setup failure becomes the job's
    // end with its code and message intact.
    if (auto* f = std::get_if<manifest::Failure>(&resolved)) return End(*f);
    // This local holds the model lease until the function returns, which covers the whole helper
    // run.
    backend::Backend be = std::move(std::get<backend::Backend>(resolved));
    const std::string run = identity::run_id(job.attempt_id);
    protocol::Request request = protocol::Request::make(run, wav, std::nullopt);
    be.configure(request, *deps.native.registry);
    // For the native protocol the duration is worked out again from the WAV's size. That figure
    // replaces the decoded one in the manifest and is what finish_child holds the helper to.
    if (request.protocol == protocol::kNative) {
        auto st = TRY(sys::stat(wav));
        expected = TRY(protocol::native_wav_duration(uint64_t(st.st_size)));
    }
    job.manifest.duration_us = expected;
    job.manifest.protocol = request.protocol;
    if (!job.manifest.attempts.empty()) {
        // Hashes the helper before it starts, so the attempt records which program was run, along
        // with its model.
        auto exe = TRY(identity::RecordingIdentity::of(be.executable));
        job.manifest.attempts.back().backend = manifest::AttemptBackend{
            request.protocol, be.executable.string(), exe.sha256, request.model_dir, request.model_revision,
            request.language};
    }
    const fs::path request_path = temp_request(job.transcript_dir, job.attempt_id);
    TRY(temps::write_private(request_path, TRY(request.to_json()), temps));
    // The save in here also puts the duration, protocol and backend set above on disk before the
    // helper starts.
    TRY(advance(job, events, Status::transcribing, "Transcribing"));
    if (auto e = checkpoint(token)) return *e;

    ChildEvents collected;
    auto on_event = [&](const protocol::Event& ev) {
        if (auto* a = std::get_if<pe::Accepted>(&ev)) {
            auto blank = [](const std::string& s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; };
            // A second accepted event is a failure and does not replace the first. Blank covers
            // spaces, tabs and line ends as well as an empty string.
            if (collected.accepted) {
                collected.record(Error("a second accepted event"));
            } else if (blank(a->provider) || blank(a->model_id)) {
                collected.record(Error("accepted event is missing a provider or model"));
            } else {
                collected.accepted = *a;
            }
        } else if (auto* p = std::get_if<pe::Progress>(&ev)) {
            // An unknown total is sent as 0, so a receiver must not divide by it unchecked.
            events.send(evt::JobProgress{job.manifest.job, job.video, p->consumed_us, p->duration_us.value_or(0)});
        } else if (auto* s = std::get_if<pe::Segment>(&ev)) {
            // Once an event has failed, later segments are dropped, since the run can no longer
            // give a transcript.
            if (collected.first_failure) return;
            if (auto r = collected.builder.push(model::Segment{s->segment_id, s->text, s->start_us, s->end_us}); !r) {
                collected.record(std::move(r).error());
            }
        }
    };
    child::ChildOutcome outcome = TRY(deps.run_child(be.executable, request_path, on_event, token));
    // A bundled helper that does not start is a setup problem and not retryable, whereas
    // finish_child calls the same outcome tool_missing and retryable for a configured helper.
    if (be.model && std::holds_alternative<child::outcome::NotStarted>(outcome)) {
        return End(end::Failed{"runtime_unavailable", std::get<child::outcome::NotStarted>(outcome).message, false});
    }
    // Looked at before the outcome, so a bad event makes the run a protocol error however the
    // helper ended.
    if (auto f = collected.failure()) return *f;
    auto finished = finish_child(outcome, collected, expected);
    if (auto* e = std::get_if<End>(&finished)) return *e;
    model::Transcript transcript = std::move(std::get<model::Transcript>(finished));

    TRY(advance(job, events, Status::writing, "Writing transcript"));
    if (auto e = checkpoint(token)) return *e;
    // finish_child gives a transcript only when an accepted event was stored, so the optional
    // holds a value here.
    const pe::Accepted& a = *collected.accepted;
    // These fields must be set before write_sidecars, which copies them from the manifest into the
    // sidecar's metadata. The provenance is reset first so that a value from before cannot remain
    // when the helper sends none.
    job.manifest.provider = a.provider;
    job.manifest.model_id = a.model_id;
    job.manifest.model_revision = a.model_revision;
    job.manifest.timing = a.timing;
    job.manifest.provenance.reset();
    if (a.provenance) {
        job.manifest.provenance = manifest::Provenance{a.provenance->runtime_revision, a.provenance->vad_revision,
                                                       a.provenance->segmentation_revision};
    }
    // The source is checked just before the files are written and again after, so a recording that
    // changed meanwhile does not end as complete. Hashing can take long, hence a checkpoint after
    // each check.
    if (auto e = check_source(job)) return source_changed(*e);
    if (auto e = checkpoint(token)) return *e;
    TRY(write_sidecars(job, transcript));
    if (auto e = checkpoint(token)) return *e;
    if (auto e = check_source(job)) return source_changed(*e);
    if (auto e = checkpoint(token)) return *e;
    return End(end::Complete{});
}

// Everything before the commit; the work files go when `temps` does.
Result<End> stages(Job& job, const Deps& deps, const child::CancelToken& token, const EventSender& events,
                   temps::Temps& temps) {
    state(events, job.manifest, job.video, "Queued");
    if (auto e = checkpoint(token)) return *e;
    if (auto e = check_source(job)) return source_changed(*e);
    TRY(advance(job, events, Status::decoding, "Preparing"));
    if (auto e = checkpoint(token)) return *e;
    // Checked before any work file is created. The message rounds down to whole MiB, so
    // kNeededBytes, 131,977,216, shows as 125.
    const uint64_t free = TRY(fsio::free_space(job.transcript_dir));
    if (free < kNeededBytes) {
        return End(end::Failed{"disk_full",
                               fmt::format("{} MiB free in the save folder, {} MiB needed", free / 1'048'576,
                                           kNeededBytes / 1'048'576),
                               true});
    }
    const fs::path wav = temp_wav(job.transcript_dir, job.attempt_id);
    auto decoded = decode_stage(job, deps, token, wav, temps);
    // The token is read before the decode result, because a stop can itself make the decoder
    // return an error. A deferral must be caught here: the test below maps a cancelled decode to
    // Cancelled only.
    if (auto e = checkpoint(token)) return *e;
    if (!decoded) {
        if (decode::is_cancelled(decoded.error())) return End(end::Cancelled{});
        return End(end::Failed{"decode_failed", chain(decoded.error()), true});
    }
    // The outer test was for an error; this one is for the empty optional that means no audio.
    if (!*decoded) return End(end::NoAudio{});
    job.manifest.duration_us = **decoded;
    return transcribe(job, deps, token, events, **decoded, wav, temps);
}

// Records the end in the manifest, saves it and only then reports it. It expects the work files to
// be gone already.
void commit(Job& job, const EventSender& events, End end, const child::CancelToken& token) {
    // A last look at the token: a stop that came late still overrides a successful end, but a
    // failure stays a failure.
    if (std::holds_alternative<end::NoAudio>(end) || std::holds_alternative<end::Complete>(end)) {
        if (auto stop = checkpoint(token)) end = *stop;
    }
    manifest::Manifest& m = job.manifest;
    // Deferred before decoding began: the attempt is unused, so it stays queued and the manifest
    // is not saved.
    if (std::holds_alternative<end::Deferred>(end) && m.status == Status::queued) {
        state(events, m, job.video, "Waiting for the recording to finish");
        return;
    }
    std::string text;
    Result<void> changed;
    if (std::holds_alternative<end::NoAudio>(end)) {
        changed = m.transition(Status::no_audio);
        text = "No audio in this recording";
    } else if (std::holds_alternative<end::Complete>(end)) {
        changed = m.transition(Status::complete);
        if (changed && !job.pending_artifacts.empty()) m.artifacts = job.pending_artifacts;
        text = "Ready";
    } else if (auto* f = std::get_if<end::Failed>(&end)) {
        m.failure = *f;
        changed = m.transition(Status::failed);
        text = f->message;
    } else if (std::holds_alternative<end::Cancelled>(end)) {
        changed = m.transition(Status::cancelled);
        text = "Cancelled";
    } else {
        // A deferral after work had begun starts a new attempt: with 3 as the highest so far, the
        // next is 4. At UINT32_MAX the number is passed unchanged rather than wrapping to 0.
        uint32_t highest = m.highest_attempt();
        changed = m.begin_attempt(highest == UINT32_MAX ? highest : highest + 1);
        text = "Waiting for the recording to finish";
    }
    // An end that cannot be recorded is not reported either: the manifest
    // on disk still says the job runs, so a Retry would be refused, and the
    // next recovery scan ends it as interrupted.
    if (!changed) {
        linef("virodada: transcript job {}: {}", m.job, chain(changed.error()));
        return;
    }
    if (auto saved = m.save(job.manifest_path); !saved) {
        linef("virodada: transcript manifest: {}", chain(saved.error()));
        return;
    }
    state(events, m, job.video, std::move(text));
}

}  // namespace

Job Job::of(manifest::Manifest m, const fs::path& video, std::optional<fs::path> transcriber_path) {
    Job job;
    job.video = video;
    // The manifest path always comes from revision 1, even when the transcript files get a higher
    // revision.
    job.manifest_path = manifest::SidecarPaths::for_revision(video, 1).manifest;
    // Copied before the manifest is moved. It keeps naming this run's work files even if commit
    // begins another attempt.
    job.attempt_id = m.attempt;
    job.transcript_dir = recordings::transcript_dir(video);
    job.transcriber_path = std::move(transcriber_path);
    job.manifest = std::move(m);
    return job;
}

fs::path temp_wav(const fs::path& dir, const std::string& attempt_id) {
    // For attempt "talk-0123456789ab-a2", which is short enough to serve as its own run id, the
    // name is ".virodada-transcript-talk-0123456789ab-a2.wav".
    return dir / (".virodada-transcript-" + identity::run_id(attempt_id) + ".wav");
}

fs::path temp_request(const fs::path& dir, const std::string& attempt_id) {
    return dir / (".virodada-transcript-" + identity::run_id(attempt_id) + ".request.json");
}

// Holds the recording's lease until after the commit. The inner block ends first, so the work
// files are removed before the final state is saved and announced. A lease that cannot be had
// still goes through commit, as an internal failure.
void run(Job job, const Deps& deps, const child::CancelToken& token, const EventSender& events) {
    auto lease = recordings::lease(job.video, false);
    End end;
    {
        temps::Temps temps;
        if (!lease) {
            end = internal(lease.error());
        } else {
            auto r = stages(job, deps, token, events, temps);
            end = r ? *r : internal(r.error());
        }
    }
    commit(job, events, std::move(end), token);
}

}  // namespace virodada::transcript::pipeline
