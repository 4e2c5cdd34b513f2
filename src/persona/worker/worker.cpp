/*
 * Makes the finished persona video inside the worker process and defines the JSON exchanged with
 * its owner. The worker checks its folder, owner, settings and source files, converts the voice if
 * one is set, renders the frames, muxes picture and sound into the candidate and verifies the
 * result before it writes the report. The order matters: source files are checked before use and
 * again afterwards, and intermediates are removed only once the report is written. The
 * verification is shared with the owner, which repeats it on the candidate.
 */
#include "persona/worker/worker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/fsio/fsio.hpp"
#include "base/json.hpp"
#include "base/sys/small_file.hpp"
#include "base/sys/sys.hpp"
#include "persona/jobs/store.hpp"
#include "persona/portrait/crop.hpp"
#include "persona/portrait/portrait.hpp"
#include "persona/render/audio.hpp"
#include "persona/render/frames.hpp"

namespace virodada::persona::render {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr size_t kSettingsLimit = 1 << 20;

// A checkpoint that never asks to stop: the worker is ended as a process, for example by
// OwnerWatch, not through these calls.
Result<void> go() { return {}; }

// Which of the recording's audio tracks goes into the mux beside the
// converted voice (or alone).
std::optional<uint32_t> recording_audio(const inputs::AudioLayout& layout, bool voice) {
    using L = inputs::AudioLayout;
    // With a converted voice, a microphone-only recording adds no track and a separate layout adds
    // its system track, so the original voice is not heard under the new one. Without a converted
    // voice, a separate layout takes track 0.
    return std::visit(
        [&](const auto& v) -> std::optional<uint32_t> {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, L::Silent>) return std::nullopt;
            if constexpr (std::is_same_v<T, L::Microphone>) return voice ? std::nullopt : std::optional(v.track);
            if constexpr (std::is_same_v<T, L::System> || std::is_same_v<T, L::Mixed>) return v.track;
            if constexpr (std::is_same_v<T, L::Separate>) return voice ? v.system_track : 0u;
        },
        layout.value);
}

Result<void> audio_tracks_exist(const inputs::AudioLayout& layout, uint32_t tracks) {
    using L = inputs::AudioLayout;
    // Track numbers count from 0, so a file with 2 audio tracks has 0 and 1. A separate layout
    // needs both of its tracks, even though at most one goes into the mux.
    bool ok = std::visit(
        [&](const auto& v) -> bool {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, L::Silent>) return true;
            else if constexpr (std::is_same_v<T, L::Separate>) return v.microphone_track < tracks && v.system_track < tracks;
            else return v.track < tracks;
        },
        layout.value);
    if (!ok) return fail("Saved persona audio track is missing");
    return {};
}

// A build without the digest of a file this render needs refuses it before
// anything is decoded or hashed.
Result<void> require_pins(const Settings& settings) {
    namespace rt = virodada_persona_native::runtime;
    std::vector<std::string_view> files(portrait::kModelFiles.begin(), portrait::kModelFiles.end());
    files.push_back(rt::kLibraryFile);
    if (settings.voice) files.insert(files.end(), std::begin(rt::kVoiceFiles), std::end(rt::kVoiceFiles));
    return rt::require_pins(files);
}

Result<RgbImage> read_picture(const fs::path& path) {
    auto reader = TRY(media::Reader::open(path, 0, false));
    auto sample = TRY(reader.next(go));
    if (!sample) return failf("{} holds no picture", path.string());
    return sample->image();
}

Result<void> write_plain(const fs::path& path, std::string_view text) {
    auto fd = TRY(sys::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    return sys::write_all(fd.get(), text);
}

Result<void> remove_file(const fs::path& path) {
    TRY_CTX(sys::unlink(path), "remove {}", path.string());
    return {};
}

}  // namespace

// The first call writes at once; later ones are dropped until interval_ has passed. last_ moves
// only after a successful write, so a failed one does not start a new interval.
Result<void> ProgressFile::update(uint64_t done, Clock::time_point now) {
    if (last_ && now - *last_ < interval_) return {};
    TRY(write(done));
    last_ = now;
    return {};
}

// Writes a JSON pair of done and total, such as [1500000,6000000] a quarter of the way through a
// six-second take.
Result<void> ProgressFile::write(uint64_t done) {
    ++writes_;
    return transcript::fsio::write_atomic(folder_ / jobs::kProgressFile, fmt::format("[{},{}]", done, total_));
}

// The keys must match settings_from_json, which the worker applies to the file Engine::render
// writes. Without a voice the key stays, holding null.
Result<std::string> to_json(const Settings& s) {
    ordered_json voice = nullptr;
    if (s.voice) voice = {{"pack", s.voice->pack.string()}, {"reference", jobs::identity_json(s.voice->reference)}};
    ordered_json doc = {{"portrait_pack", s.portrait_pack.string()},
                        {"portrait", jobs::identity_json(s.portrait)},
                        {"voice", std::move(voice)}};
    return virodada::json::dump_pretty(doc);
}

Result<Settings> settings_from_json(std::string_view text) {
    json doc = TRY(virodada::json::parse_strict(text));
    if (!doc.is_object()) return fail("persona render settings must be an object");
    Settings s;
    s.portrait_pack = TRY(virodada::json::req_string(doc, "portrait_pack"));
    s.portrait = TRY(jobs::identity_from_json(*TRY(virodada::json::field(doc, "portrait", true))));
    if (const json* v = TRY(virodada::json::field(doc, "voice", false))) {
        if (!v->is_object()) return fail("`voice` must be an object");
        VoiceSettings voice;
        voice.pack = TRY(virodada::json::req_string(*v, "pack"));
        voice.reference = TRY(jobs::identity_from_json(*TRY(virodada::json::field(*v, "reference", true))));
        s.voice = std::move(voice);
    }
    return s;
}

ordered_json report_json(const Report& r) {
    return {{"frames", r.frames},
            {"replaced_frames", r.replaced_frames},
            {"duration_us", r.duration_us},
            {"source", jobs::identity_json(r.source)},
            {"candidate", jobs::identity_json(r.candidate)}};
}

Result<Report> report_from_json(std::string_view text) {
    json doc = TRY(virodada::json::parse_strict(text));
    if (!doc.is_object()) return fail("render report must be an object");
    Report r;
    r.frames = TRY(virodada::json::req_u64(doc, "frames"));
    r.replaced_frames = TRY(virodada::json::req_u64(doc, "replaced_frames"));
    r.duration_us = TRY(virodada::json::req_u64(doc, "duration_us"));
    r.source = TRY(jobs::identity_from_json(*TRY(virodada::json::field(doc, "source", true))));
    r.candidate = TRY(jobs::identity_from_json(*TRY(virodada::json::field(doc, "candidate", true))));
    return r;
}

// Decodes the candidate beside video track 0 of the recording, frame by frame, so the result rests
// on the files themselves and not on the counts in the report.
Result<void> verify(const inputs::TakeInputs& take, const fs::path& candidate, const Checkpoint& checkpoint) {
    TRY(checkpoint());
    auto seen = TRY(media::inspect(candidate));
    bool silent = std::holds_alternative<inputs::AudioLayout::Silent>(take.audio.value);
    // Up to 1000 us either way is accepted: for a take of 10,000,000 us, 10,000,900 passes and
    // 10,001,001 fails.
    int64_t drift = seen.duration_us - int64_t(take.duration_us);
    if (drift < -1000 || drift > 1000 || seen.video_tracks != 1 || seen.audio_tracks != (silent ? 0u : 1u)) {
        return failf("Persona export changed duration or has unexpected tracks: {} us, {} video, {} audio",
                     seen.duration_us, seen.video_tracks, seen.audio_tracks);
    }
    auto original = TRY(media::Reader::open(take.recording.path, 0, false));
    auto rendered = TRY(media::Reader::open(candidate, 0, false));
    uint64_t pairs = 0;
    for (;;) {
        auto a = TRY(original.next(checkpoint));
        if (!a) break;
        auto b = TRY(rendered.next(checkpoint));
        if (!b) return fail("Persona export is truncated");
        // One microsecond of slack covers rounding between different timescales. 333,333 against
        // 333,334 passes, while a time cut to whole milliseconds, 333,000, fails.
        int64_t dt = to_us(a->value, a->scale) - to_us(b->value, b->scale);
        if (b->width != take.width || b->height != take.height || dt < -1 || dt > 1) {
            return fail("Persona export changed video dimensions or frame timestamps");
        }
        ++pairs;
    }
    if (pairs == 0) return fail("Persona export has an invalid frame count");
    // The loop ends with the original's last frame, so one more rendered frame means the candidate
    // is too long.
    if (TRY(rendered.next(checkpoint))) return fail("Persona export has an invalid frame count");
    if (silent) return {};
    auto audio = TRY(media::Reader::open(candidate, 0, true));
    uint64_t samples = 0;
    while (auto chunk = TRY(audio.next(checkpoint))) samples += TRY(chunk->pcm()).size();
    if (samples == 0) return fail("Persona export is missing audio");
    return {};
}

Result<void> worker(const fs::path& inputs_path, const fs::path& settings_path, const fs::path& folder,
                    std::optional<uint32_t> owner) {
    TRY(jobs::store::directory(folder));
    // The owner named on the command line decides; only without one does a
    // parent of 0 or 1 (the worker handed to init) mean the owner is gone.
    pid_t parent = ::getppid();
    if (owner ? *owner != uint32_t(parent) : parent <= 1) return fail("Persona worker owner has exited");
    // The pid read before the check is passed on, so an owner that exits in between is noticed by
    // the thread's first comparison. The watch must stay in scope, because its destructor stops
    // the watching.
    auto watch = TRY(engine::OwnerWatch::start(parent));

    inputs::TakeInputs take =
        TRY(inputs::from_json(TRY(sys::read_small_file(inputs_path, inputs::kInputLimit))));
    Settings settings = TRY(settings_from_json(TRY(sys::read_small_file(settings_path, kSettingsLimit))));
    TRY(require_pins(settings));
    TRY(take.validate());
    TRY(RecordingIdentity::verify_unchanged(take.recording));
    TRY(RecordingIdentity::verify_unchanged(settings.portrait));

    const fs::path& recording = take.recording.path;
    // A take of our own writer reads back with its video ending at the last
    // frame's start and its AAC tracks padded to whole encoder frames, so the
    // take's duration must lie between the two ends (within the tolerance),
    // not on the file's longest track.
    auto seen = TRY(media::inspect(recording));
    const int64_t duration = int64_t(take.duration_us);
    // With the video ending at 9,966,667 and the longest track at 10,005,333, a take of 10,000,000
    // us is accepted, while 10,006,400 lies past the upper limit of 10,006,333.
    if (duration < seen.video_end_us - 1000 || duration > seen.duration_us + 1000 ||
        take.clean_video_track >= seen.video_tracks) {
        return failf(
            "Saved persona inputs do not match the original media timeline/tracks: media {} us / {} video tracks; "
            "inputs {} us / clean ordinal {}",
            seen.duration_us, seen.video_tracks, take.duration_us, take.clean_video_track);
    }
    TRY(audio_tracks_exist(take.audio, seen.audio_tracks));
    if (int64_t(take.duration_us) < 0 || take.width > 8192 || take.height > 8192) {
        return fail("Unsupported video dimensions or duration");
    }

    std::optional<fs::path> voice;
    if (settings.voice) {
        // The reference is checked before and after the conversion, so a file swapped in between
        // does not go unnoticed. The converted file is muxed below and deleted at the end.
        TRY(RecordingIdentity::verify_unchanged(settings.voice->reference));
        uint32_t track = TRY(take.audio.replacement_voice_track());
        voice = TRY(audio::convert(recording, track, settings.voice->reference.path, settings.voice->pack, folder,
                                   take.duration_us, go));
        TRY(RecordingIdentity::verify_unchanged(settings.voice->reference));
    }
    std::optional<uint32_t> recording_track = recording_audio(take.audio, voice.has_value());

    const fs::path video = folder / kVideoFile;
    ProgressFile progress(folder, take.duration_us);
    frames::Counts counts;
    {
        // The enclosing scope releases the photo, the model and its source before the mux and the
        // verifying decodes begin.
        RgbImage photo = TRY(read_picture(settings.portrait.path));
        auto face = TRY(portrait::crop::FaceCrop::detect(photo));
        RgbImage portrait_face = face.extract(photo);
        auto model = TRY(portrait::Portrait::load(settings.portrait_pack, go));
        auto source = TRY(model.source(portrait_face, go));
        // The frame callback cannot return an error, so the first failed progress write is kept
        // here, later updates are skipped, and the failure is returned once the frames are done.
        Result<void> progress_written;
        counts = TRY(frames::render(take, model, source, video, go, [&](uint64_t t) {
            if (progress_written) progress_written = progress.update(t, std::chrono::steady_clock::now());
        }));
        TRY(std::move(progress_written));
    }

    const fs::path candidate = folder / jobs::kCandidateFile;
    TRY(media::mux(video, recording, voice, recording_track, candidate, take.duration_us, go));
    TRY(verify(take, candidate, go));
    // A source file that changed during the render fails here, before a report naming it exists.
    TRY(RecordingIdentity::verify_unchanged(take.recording));
    TRY(RecordingIdentity::verify_unchanged(settings.portrait));

    // The identity is taken from the finished candidate after it passed verify; Validator::verify
    // later checks the file against it.
    Report report{counts.frames, counts.replaced, take.duration_us, take.recording,
                  TRY(RecordingIdentity::of(candidate))};
    TRY(write_plain(folder / kReportFile, TRY(virodada::json::dump_pretty(report_json(report)))));
    TRY(remove_file(video));
    if (voice) TRY(remove_file(*voice));
    TRY(progress.finish());
    // Paths may hold invalid UTF-8, on which dump would throw by default; the replace handler
    // substitutes those bytes. The indent of -1 keeps the report on one line.
    std::string line = report_json(report).dump(-1, ' ', false, ordered_json::error_handler_t::replace) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return {};
}

// The mask is process-wide and set before the worker creates files or starts its thread. It strips
// group and other access, so a file created with mode 0666 ends up as 0600.
Result<void> run_worker(const WorkerArgs& args) {
    ::umask(077);
    return worker(args.inputs, args.settings, args.folder, args.owner_pid);
}

}  // namespace virodada::persona::render
