/*
 * Runs a take from the screen grant to the finished file. Starting it configures the capture
 * stream, creates the writer and registers callbacks that carry pictures and sound from the
 * stream's delivery threads into that writer. The controls then change the stream while those
 * callbacks run, so what both sides use sits behind `Shared`, a mutex or an atomic. Pictures pass
 * a gate that holds back frames during a display switch, and sound passes a watch that adds up
 * silence. Stopping goes the same way round: sources first, then the writer, then the live stream,
 * then the checks on the file.
 */
#include "record/record.hpp"

#include "base/thread.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <system_error>

#include <fmt/ranges.h>

#include "base/lines.hpp"
#include "displays/displays.hpp"
#include "linux_rt/linux_rt.hpp"
#include "base/sys/sys.hpp"
#include "native/writer/fragments.hpp"

namespace virodada::record {

namespace {

void say(const std::string& text) { line(text); }

// The microphone could not be opened: the line for the log, and why in
// the user's words.
void skip_mic(std::optional<std::string>& why, const Error& e) {
    say(fmt::format("virodada: microphone skipped: {:#}", e));
    why = mic_unavailable_words(e);
}

// The system audio could not be opened: the line, and why in words.
void skip_system_audio(std::optional<std::string>& why, const Error& e) {
    say(fmt::format("virodada: system audio skipped: {:#}", e));
    why = system_audio_unavailable_words(e);
}

// Moves a rectangle measured from the display's corner into global coordinates: on a display at
// (1920, 0), one at (100, 50) lands at (2020, 50) with its size unchanged.
capture::Rect origin_plus(const x11::Monitor& m, const frame::Rect& r) {
    return {double(m.x) + r.x, double(m.y) + r.y, r.w, r.h};
}

constexpr uint32_t kFourCcBGRA = 0x42475241;  // 'BGRA'

// The display of `id`: on a shared screen the share's own (a stream that
// names no X display has a place of its own), else the X server's.
std::optional<x11::Monitor> display_in(const x11::Content& content, std::string_view id, const portal::Share* share) {
    if (share) return share->place(id, content);
    // The monitor is copied, so the result stays valid after `content` is gone.
    if (const x11::Monitor* m = portal::find_display(content, id)) return *m;
    return std::nullopt;
}

}  // namespace

// Needs the lock held by the caller. It counts the silence from the last sound up to now and moves
// the mark forward, so the same stretch is not counted twice.
void SoundWatch::close(int64_t now_ns) {
    if (!since_) return;
    if (const int64_t gap = now_ns - *since_; gap > kGapNs) silent_ns_ += gap;
    since_ = now_ns;
}

// A second call while the watch is running changes nothing, so it can be repeated after each
// change of the sources without losing a gap that is still open.
void SoundWatch::begin(int64_t now_ns) {
    std::lock_guard lock(mu_);
    if (!since_) since_ = begun_ = now_ns;
}

// Measures the gap between the end of the last sound and the start of this buffer. If sound is
// covered up to 10.00 s and a buffer spans 12.00 to 12.02 s, the gap is 2 s, and the mark moves to
// 12.02 s. Gaps up to `kGapNs` are left out altogether, not added up.
void SoundWatch::arrived(int64_t from_ns, int64_t until_ns, int64_t stalled_ns, int64_t now_ns) {
    std::lock_guard lock(mu_);
    // A buffer that comes in while no sound is expected, as after a pause, counts neither as
    // silence nor as delivered sound.
    if (!since_) return;
    int64_t gap = from_ns - *since_;
    // Only the part of a stall from when sound was expected is the take's.
    if (stalled_ns > 0) gap = std::max(gap, std::min(stalled_ns, now_ns - begun_));
    if (gap > kGapNs) silent_ns_ += gap;
    // The mark does not move back, so a buffer that overlaps the last one cannot make time already
    // covered count as a gap.
    since_ = std::max(*since_, until_ns);
    delivered_ = true;
}

// Silence at the tail is counted before the watch stops. The total is kept, so gaps from before
// and after a pause add up.
void SoundWatch::end(int64_t now_ns) {
    std::lock_guard lock(mu_);
    close(now_ns);
    since_.reset();
}

int64_t SoundWatch::silent_ns() const {
    std::lock_guard lock(mu_);
    return silent_ns_;
}

bool SoundWatch::delivered() const {
    std::lock_guard lock(mu_);
    return delivered_;
}

namespace {

constexpr std::string_view kNoAnswerWords = "the sound server did not answer in time. Check that it is running";

}  // namespace

// Gives the part of a sentence that follows the name of the source. A server that did not answer
// gets fixed words; other failures quote the error's message.
std::string system_audio_unavailable_words(const Error& e) {
    if (e.kind() == sound::kNoAnswer) return fmt::format("{}, or turn System audio off on the Record tab.", kNoAnswerWords);
    return fmt::format("the sound server could not record what the computer plays ({}). Check the sound settings, or "
                       "turn System audio off on the Record tab.",
                       e.message());
}

// Picks the advice by the kind of the error, so the kind has to survive any context added on the
// way here. An error of another kind is quoted by its root message, without that context.
std::string mic_unavailable_words(const Error& e) {
    if (e.kind() == sound::kNoAnswer) return fmt::format("{}, or turn Microphone off on the Record tab.", kNoAnswerWords);
    if (e.kind() == sound::kNoMicrophone)
        return "no microphone was found. Connect one, or turn Microphone off on the Record tab.";
    if (e.kind() == sound::kNoDefaultSource)
        return "the sound server has no default microphone. Choose a microphone on the Record tab, or set a default "
               "input in the desktop's sound settings.";
    if (e.kind() == sound::kNoSuchSource)
        return "the chosen microphone is not connected. Connect it, or choose another on the Record tab.";
    if (e.kind() == sound::kSourceBusy)
        return "another program is using the microphone. Close that program, or choose another microphone on the "
               "Record tab.";
    return fmt::format("the sound server could not record from it ({}). Check the sound settings, or choose another "
                       "microphone on the Record tab.",
                       e.root_message());
}

// ---- shared state ----

bool SwitchGate::admit(const std::optional<capture::Rect>& rect, int64_t now_ns) {
    // While the gate is closed no frame passes, not even one that already shows the expected area.
    if (closed) return false;
    if (!awaiting) return true;
    // A frame that does not say which area it shows cannot be compared, so it is let through and
    // ends the waiting.
    if (!rect) {
        awaiting.reset();
        return true;
    }
    const capture::Rect& a = *awaiting;
    // Each of the four values may differ by up to 1: with x expected at 1920, a frame at 1920.6
    // passes and one at 1922 is held back. The first match clears `awaiting`, and later frames are
    // no longer compared.
    if (std::fabs(rect->x - a.x) <= 1.0 && std::fabs(rect->y - a.y) <= 1.0 && std::fabs(rect->width - a.width) <= 1.0 &&
        std::fabs(rect->height - a.height) <= 1.0) {
        awaiting.reset();
        return true;
    }
    if (now_ns - awaiting_since_ns >= kAwaitLimitNs) {
        // The stream frames the new display differently than expected; a
        // take showing it is better than a take that stands still.
        awaiting.reset();
        return true;
    }
    return false;
}

// Pairs the recorded area in global coordinates with the size of the encoded picture. For a
// display at (1920, 0) whose framing starts at its corner, the source starts at (1920, 0) as well.
persona::capture::Projection edit_projection_for(const x11::Monitor& display, const frame::Framing& framing,
                                                 uint32_t width, uint32_t height) {
    capture::Rect r = origin_plus(display, framing.source_rect(display.width, display.height));
    persona::capture::Projection p;
    p.source = {r.x, r.y, r.width, r.height};
    p.canvas = {width, height};
    return p;
}

// Gives one rectangle for each monitor, in the order of `content`; without monitors the list is
// empty.
std::vector<capture::Rect> display_bounds(const x11::Content& content) {
    std::vector<capture::Rect> out;
    for (const x11::Monitor& m : content.monitors) {
        out.push_back({double(m.x), double(m.y), double(m.width), double(m.height)});
    }
    return out;
}

// ---- start ----

void open_sound_ahead(const portal::Grant& grant, const Audio& audio) {
    // Without a stream, or with both sources off, there is nothing to open.
    if (!grant.stream || (!audio.mic && !audio.system_audio)) return;
    std::optional<std::string> mic_id = audio.mic_id;
    // The name "default" stands for no particular microphone, which is passed on as an empty id.
    if (mic_id && *mic_id == "default") mic_id.reset();
    // The configuration is copied before the background work starts, so that work does not depend
    // on later changes to the stream.
    const screen::StreamConfig base = grant.stream->configuration();
    // On a thread of the stream's own: a sound server that takes its time
    // (or never answers) holds up neither the countdown nor its Cancel.
    grant.stream->open_sound_behind([stream = grant.stream.get(), base, mic_id, audio] {
        auto opened = stream->open_sound(stream_config::audio_config(base, audio.mic, mic_id, audio.system_audio));
        // As the start falls back: without system audio when that is what
        // failed; a microphone that failed leaves the system audio open.
        if (!opened && audio.system_audio && audio.mic && !stream_config::is_microphone_error(opened.error())) {
            (void)stream->open_sound(stream_config::audio_config(base, true, mic_id, false));
        }
    });
}

// Takes over the grant and builds the take step by step. A step that fails returns its error, and
// what was built so far is released by the locals that hold it. Sound is the exception: a source
// that cannot be opened is logged and left out, and the take goes on without it. The steps rely on
// their order: the encoded size comes before the writer, the filter before the outputs, and the
// outputs before the capture.
Result<Recording> Recording::start_with_stream(portal::Grant grant, fs::path path, Audio audio,
                                               frame::Framing framing, diag::Diag diagnostics,
                                               std::optional<stream::StreamConfig> stream_config,
                                               Environment env) {
    if (grant.share && !grant.share->listed()) {
        // A share the X server could not name at its start is recorded
        // without one: nothing of ours to paint out, no display to follow.
        env.content = [] { return Result<x11::Content>(x11::Content{}); };
    } else if (!env.content) {
        env.content = [server = env.backend.x] { return x11::content(server); };
    }
    // A process id of 0 means that none was given, so the running program's own is used.
    if (env.own_pid == 0) env.own_pid = int(::getpid());
    if (!grant.stream) return fail("the screen grant holds no capture stream");

    // 1. The folder. Whatever is at the path already stays: the writer
    // creates the file exclusively and fails when something is there.
    if (fs::path parent = path.parent_path(); !parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) return std::unexpected(Error::from_errno(ec.value()).add_context(fmt::format("mkdir {}", parent.string())));
    }

    // 2. The encoded picture for the framing.
    bool auto_size = framing.resolution == frame::CaptureResolution::Auto;
    // For the Auto resolution the input size is that of the granted configuration; otherwise it is
    // the size of the grant itself. The size in points is kept apart, because the framing is
    // worked out in points.
    uint32_t in_w = auto_size ? grant.config.width : grant.width;
    uint32_t in_h = auto_size ? grant.config.height : grant.height;
    double lw = grant.point_width, lh = grant.point_height;
    auto vf = stream_config::video_frame(grant.config, in_w, in_h, framing, lw, lh);
    // The stream has to accept the configuration before the writer is created, so a refusal here
    // leaves no file behind.
    TRY_CTX(grant.stream->update_configuration(vf.config), "apply frame");
    screen::StreamConfig cfg = vf.config;

    // 3, 4. What the take records, in words and in facts.
    say(fmt::format("virodada: the take records {} at {}x{}", frame::label(framing.frame), vf.width, vf.height));
    frame::Rect src = framing.source_rect(lw, lh);
    if (diagnostics.on()) {
        if (auto m = displays::metrics_for_id(grant.display_id)) diagnostics.fact("display", *m);
        diagnostics.fact("capture.scstream",
                         {{"display_id", grant.display_id},
                          {"granted_width", grant.config.width},
                          {"granted_height", grant.config.height},
                          {"live_width", vf.config.width},
                          {"live_height", vf.config.height},
                          {"out_w", vf.width},
                          {"out_h", vf.height},
                          {"frame", fmt::format("{}", framing.frame)},
                          {"source_rect", {src.x, src.y, src.w, src.h}},
                          {"logical_w", lw},
                          {"logical_h", lh},
                          {"scales_to_fit", true}});
        diagnostics.fact("encode.output",
                         {{"representation", "intended_profile"},
                          {"frame", fmt::format("{}", framing.frame)},
                          {"width", vf.width},
                          {"height", vf.height},
                          {"encoder", kEncoderName},
                          {"canvas", {{"width", vf.width}, {"height", vf.height}}},
                          {"video",
                           {{"AVVideoCodecKey", "h264"},
                            {"AVVideoWidthKey", vf.width},
                            {"AVVideoHeightKey", vf.height},
                            {"AVVideoAllowFrameReorderingKey", false},
                            {"AVVideoExpectedSourceFrameRateKey", 30},
                            {"AVVideoMaxKeyFrameIntervalKey", 60}}},
                          {"audio",
                           {{"AVFormatIDKey", "aac"},
                            {"AVSampleRateKey", 48000},
                            {"AVNumberOfChannelsKey", 2},
                            {"AVEncoderBitRateKey", 128000}}}});
    }

    // 5, 6. The writer and the live stream it feeds.
    auto writer = TRY(writer::Writer::create(path, vf.width, vf.height, audio.mic, audio.system_audio, audio.effects,
                                             audio.editable, env.clock));
    // The stream takes the size of the encoded picture as its starting point. It is held in a
    // local until the end of the start, so an error further down tears it down again.
    std::optional<live::Live> live =
        live::start_live(stream_config, vf.width, vf.height, writer->handle(), {env.start_stream, env.clock});

    // 7, 8. The display and the filter that keeps our windows out.
    const x11::Content content = TRY_CTX(env.content(), "capture content");
    const std::optional<x11::Monitor> display = display_in(content, grant.display_id, grant.share.get());
    if (!display) return fail("capture display disappeared");
    screen::ContentFilter filter;
    if (audio.editable) {
        filter = TRY(portal::filter_editable(content, *display, env.own_pid));
    } else {
        filter = portal::filter_display(content, *display, env.own_pid);
    }
    // The filter is in place before an output is registered or the capture starts, so no frame is
    // delivered to the writer without it.
    TRY_CTX(grant.stream->update_content_filter(filter), "isolate capture windows");

    // 9. The state the delivery threads share.
    std::unique_ptr<ScreenCapture> sc(new ScreenCapture());
    sc->writer_ = writer;
    // The grant's error slot is kept when there is one, so the take goes on reading the slot that
    // the grant came with.
    sc->error_ = grant.error ? grant.error : std::make_shared<portal::ErrorSlot>();
    sc->bubble_ = audio.bubble;
    sc->editable_ = audio.editable;
    sc->diag_ = diagnostics;
    sc->framing_ = framing;
    sc->logical_width_ = lw;
    sc->logical_height_ = lh;
    sc->out_width_ = vf.width;
    sc->out_height_ = vf.height;
    sc->display_ = grant.display_id;
    sc->mic_id_ = audio.mic_id;
    if (sc->mic_id_ && *sc->mic_id_ == "default") sc->mic_id_.reset();
    if (audio.editable) {
        // Only an editable take has a projection. The picture callback and `push_screenshot` test
        // this pointer to choose between `push_editable` and a plain push.
        sc->projection_ = std::make_shared<Shared<persona::capture::Projection>>(
            edit_projection_for(*display, framing, vf.width, vf.height));
    }
    sc->env_ = env;
    // Reads the framing, the output size and the projection, so it has to come after those are
    // set.
    sc->refresh_geometry(content, *display);
    sc->share_ = grant.share;
    sc->stream_ = std::move(grant.stream);
    // The reference stays good for the rest of the start, because the stream object itself does
    // not move when its owner does.
    screen::Stream& stream = *sc->stream_;

    // 10. Screen frames into the writer.
    auto on_frame = [gate = sc->gate_, frames = sc->frames_captured_, streaming = sc->streaming_, writer,
                     projection = sc->projection_, bubble = sc->local_bubble(), diag = diagnostics,
                     once = std::make_shared<std::atomic<bool>>(false)](const capture::VideoFrame& f) {
        if (!f.complete) return;
        // A frame that the gate holds back is not counted. The frame's own time stamp serves as
        // the current time for the waiting limit.
        if (!gate->with([&](SwitchGate& g) { return g.admit(f.screen_rect, f.pts_ns); })) return;
        frames->fetch_add(1);
        // The flag is shared by the copies of this callback, so the fact is written once for the
        // take, even after a display switch registers the callback on a new stream.
        if (diag.on() && !once->exchange(true)) {
            diag.fact("capture.sample", {{"width", f.width},
                                         {"height", f.height},
                                         {"pixel_format", kFourCcBGRA},
                                         {"bytes_per_row", f.stride}});
        }
        // While a remote source feeds the writer, local frames are counted but not written, so the
        // number captured can be higher than the number in the file.
        if (streaming->load()) return;
        auto sample = capture::to_sample(f);
        if (projection) {
            // Projection and bubble are read afresh for each frame, each under its own lock, so a
            // moved crop or a switched display shows in the next frame.
            auto place = projection->get();
            std::optional<persona::capture::Bubble> b;
            if (bubble) b = bubble->get();
            writer->push_editable(sample, b, place);
        } else {
            writer->push(sample, kSampleScreen);
        }
    };
    // Kept because a display switch within a share builds a new stream and has to register the
    // same callback there.
    sc->on_frame_ = on_frame;
    auto screen_id = stream.add_screen_output(on_frame);
    if (!screen_id) return fail("stream rejected screen output");
    sc->screen_output_ = *screen_id;

    // 11. The sound sources, each falling back on its own.
    bool sys_on = false, mic_on = false;
    // System audio is tried first, together with the microphone if that is wanted. If the stream
    // refuses, the next block tries the microphone alone, so one failing source does not cost the
    // other.
    if (audio.system_audio) {
        auto c = stream_config::audio_config(cfg, audio.mic, sc->mic_id_, true);
        if (auto r = stream.update_configuration(c); r) {
            cfg = c;
            sys_on = true;
            mic_on = audio.mic;
        } else {
            skip_system_audio(sc->system_audio_unavailable_, r.error());
        }
    }
    // Reached with the microphone wanted and system audio either off or just refused. A refusal
    // leaves `cfg` as it was, so the take then starts without sound.
    if (!sys_on && audio.mic) {
        auto c = stream_config::audio_config(cfg, true, sc->mic_id_, false);
        if (auto r = stream.update_configuration(c); r) {
            cfg = c;
            mic_on = true;
        } else {
            skip_mic(sc->mic_unavailable_, r.error());
        }
    }
    sc->configuration_ = cfg;
    // The stream can accept a configuration and still refuse the output. The source is then taken
    // out of the configuration again, and the other one stays as it is.
    if (sys_on && !sc->register_audio(screen::OutputKind::SystemAudio)) {
        skip_system_audio(sc->system_audio_unavailable_, Error("stream rejected audio output"));
        auto c = stream_config::audio_config(cfg, mic_on, sc->mic_id_, false);
        if (stream.update_configuration(c)) cfg = c;
        sys_on = false;
    }
    if (mic_on && !sc->register_audio(screen::OutputKind::Microphone)) {
        skip_mic(sc->mic_unavailable_, Error("stream rejected microphone output"));
        auto c = stream_config::audio_config(cfg, false, sc->mic_id_, sys_on);
        if (stream.update_configuration(c)) cfg = c;
        mic_on = false;
    }

    // 12. Capture, without the source that keeps it from starting. The
    // first picture comes with the sound: sources opened before the
    // countdown have long been flowing, ones opened now are waited for.
    sc->configuration_ = cfg;
    // These flags say what is configured, not what was asked for. `start_leaving_out` reads them
    // and clears the flag of a source that it has to drop.
    sc->mic_ = mic_on;
    sc->system_audio_ = sys_on;
    TRY_CTX(sc->start_leaving_out(true), "start capture");
    // The writer mixes what really arrives.
    if (sc->mic_ != audio.mic || sc->system_audio_ != audio.system_audio)
        vd_writer_mute(writer->handle(), sc->mic_, sc->system_audio_);
    // The watches start only after the capture has started, so the time spent waiting for the
    // sources does not count as silence in the take.
    sc->expect_sound(sc->mic_, sc->system_audio_);

    // 13.
    Recording rec;
    rec.path_ = std::move(path);
    rec.live_ = std::move(live);
    rec.screen_ = std::move(sc);
    rec.writer_ = std::move(writer);
    rec.diag_ = diagnostics;
    return rec;
}

Recording::Recording(Recording&&) noexcept = default;
Recording& Recording::operator=(Recording&&) noexcept = default;
Recording::~Recording() = default;

// Once the recording has been moved from, there is no capture or writer behind it, and the getters
// answer with empty values.
AudioState Recording::audio() const { return screen_ ? screen_->audio() : AudioState{}; }
uint32_t Recording::width() const { return writer_ ? writer_->width() : 0; }
uint32_t Recording::height() const { return writer_ ? writer_->height() : 0; }

// There is no check here: the recording must still hold its capture, so this may not be called
// after a move or after `stop`.
LiveControls& Recording::controls() { return *screen_; }

std::optional<remote::RemoteFailure> Recording::poll_remote_status() {
    return screen_ ? screen_->poll_remote_status() : std::nullopt;
}

std::optional<std::string> Recording::poll_remote_notice() {
    return screen_ ? screen_->poll_remote_notice() : std::nullopt;
}

std::string Recording::current_display() const { return screen_ ? screen_->current_display() : std::string(); }

std::optional<std::string> Recording::poll_sound_notice() {
    return screen_ ? screen_->poll_sound_notice() : std::nullopt;
}

std::optional<std::string> Recording::poll_error() {
    // The capture's error comes first, and the writer is asked only if the slot had none.
    if (screen_ && screen_->error_) {
        if (auto text = screen_->error_->take()) return text;
    }
    return writer_ ? writer_->error() : std::nullopt;
}

std::optional<std::string> Recording::poll_ended() {
    if (screen_ && screen_->error_) return screen_->error_->take_ended();
    return std::nullopt;
}

ScreenCapture::~ScreenCapture() {
    // A remote retired earlier may still be shutting down. Its thread is joined before the members
    // are released.
    for (auto& t : retired_remotes_) {
        if (t.joinable()) t.join();
    }
}

// Returns a copy made under the lock, since a display switch can replace the id while another
// thread asks for it.
std::string ScreenCapture::current_display() const {
    std::lock_guard lock(display_mu_);
    return display_;
}

std::optional<persona::capture::Projection> ScreenCapture::projection() const {
    if (!projection_) return std::nullopt;
    return projection_->get();
}

screen::Stats ScreenCapture::stream_stats() const { return stream_ ? stream_->stats() : screen::Stats{}; }

Result<x11::Content> ScreenCapture::content() const {
    return context(env_.content(), "X11 screen content unavailable");
}

Result<screen::ContentFilter> ScreenCapture::filter_for(const x11::Content& content,
                                                        const x11::Monitor& display) const {
    if (editable_) return portal::filter_editable(content, display, env_.own_pid);
    return portal::filter_display(content, display, env_.own_pid);
}

void ScreenCapture::refresh_geometry(const x11::Content& content, const x11::Monitor& display) {
    capture::Rect region = origin_plus(display, framing_.source_rect(display.width, display.height));
    // The list is built before the lock is taken, so threads that read the geometry wait only for
    // the assignment.
    auto bounds = display_bounds(content);
    geometry_->with([&](BubbleGeometry& g) {
        g.displays = std::move(bounds);
        g.region = region;
        g.canvas_width = g.output_width = out_width_;
        g.canvas_height = g.output_height = out_height_;
        return 0;
    });
    if (projection_) projection_->set(edit_projection_for(display, framing_, out_width_, out_height_));
}

Result<void> ScreenCapture::register_audio(screen::OutputKind kind) {
    bool mic = kind == screen::OutputKind::Microphone;
    auto& slot = mic ? mic_output_ : audio_output_;
    return slot.with([&](std::optional<screen::OutputId>& id) -> Result<void> {
        // An output that is already registered is left alone, so switching a source on twice does
        // not record its sound twice.
        if (id) return {};
        auto added = stream_->add_audio_output(
            kind, [writer = writer_, k = mic ? kSampleMicrophone : kSampleSystemAudio,
                   watch = mic ? mic_watch_ : system_watch_, clock = env_.backend.clock](const capture::AudioBuffer& b) {
                // The length comes from the frame count: 480 frames at 48000 per second last
                // 10000000 ns. A rate of 0 gives length 0 and avoids a division by zero.
                const int64_t length = b.rate() ? int64_t(b.frames() * 1'000'000'000ull / b.rate()) : 0;
                // The clock is read only for a buffer that reports a stall, because the watch uses
                // that time only then.
                watch->arrived(b.pts_ns, b.pts_ns + length, b.stalled_ns, b.stalled_ns > 0 ? clock->now_ns() : 0);
                writer->push(capture::to_sample(b), k);
            });
        if (!added) return std::unexpected(std::move(added).error());
        id = *added;
        return {};
    });
}

void ScreenCapture::remove_audio(screen::OutputKind kind) {
    auto& slot = kind == screen::OutputKind::Microphone ? mic_output_ : audio_output_;
    // The id is taken out of the slot under its lock, and the output is removed after the lock is
    // released. A second call finds the slot empty and does nothing.
    auto id = slot.with([](std::optional<screen::OutputId>& v) { return std::exchange(v, std::nullopt); });
    if (id) stream_->remove_output(*id);
}

// Starts the capture and, when that fails, drops one sound source and tries again. Each new try
// has one registered output less, so with two sources there are at most three starts before the
// error is returned. A source left out is cleared from its flag and from the configuration, and
// the caller has to compare the flags to learn of it.
Result<void> ScreenCapture::start_leaving_out(bool wait_for_sound) {
    screen::Stream& stream = *stream_;
    for (;;) {
        if (wait_for_sound) {
            (void)stream.open_sound(configuration_);
            stream.await_sound(screen::kSoundStartLimit);
        }
        auto started = stream.start_capture();
        if (started) return {};
        const Error& first = started.error();
        const bool mic_registered = mic_output_.get().has_value();
        const bool sys_registered = audio_output_.get().has_value();
        // The microphone goes when the error is the microphone's, or when it is the only source
        // left to drop. In the other cases system audio goes first, and the microphone gets
        // another chance.
        const bool drop_mic = mic_registered && (stream_config::is_microphone_error(first) || !sys_registered);
        if (!drop_mic && !sys_registered) return std::unexpected(std::move(started).error());
        // A start that failed captures nothing: the sources it opened
        // stay open for the next one, which keeps their sound flowing.
        if (stream.capturing()) (void)stream.stop_capture();
        if (drop_mic) {
            skip_mic(mic_unavailable_, first);
            remove_audio(screen::OutputKind::Microphone);
            mic_ = false;
        } else {
            skip_system_audio(system_audio_unavailable_, first);
            remove_audio(screen::OutputKind::SystemAudio);
            system_audio_ = false;
        }
        auto c = stream_config::audio_config(configuration_, mic_, mic_id_, system_audio_);
        TRY_CTX(stream.update_configuration(c), "leave a sound source out");
        // Stored only once the stream has accepted it, so the next round builds on what the stream
        // really uses.
        configuration_ = c;
    }
}

// Sets both watches to the given state. Starting one that runs and ending one that is stopped
// change nothing, so callers need not know the state before.
void ScreenCapture::expect_sound(bool mic, bool system_audio) {
    // The clock the sound server's samples are stamped on.
    const int64_t now = env_.backend.clock->now_ns();
    mic ? mic_watch_->begin(now) : mic_watch_->end(now);
    system_audio ? system_watch_->begin(now) : system_watch_->end(now);
}

// The stream is paused first; if that fails, neither the watches nor the writer are touched. The
// watches end next, so the pause is not counted as missing sound. The returned cut holds what the
// writer answered.
Result<Cut> ScreenCapture::pause() {
    TRY_CTX(stream_->pause_capture(), "pause capture");
    expect_sound(false, false);
    const Cut cut{vd_writer_pause(writer_->handle(), true)};
    if (remote_) remote_->send_presence(true);
    return cut;
}

Result<Cut> ScreenCapture::resume() {
    // The flags are noted before the start, which may clear them if a source no longer opens.
    const bool mic = mic_, system_audio = system_audio_;
    TRY_CTX(start_leaving_out(false), "resume capture");
    // The writer's mute is changed only when the restart lost a source.
    if (mic_ != mic || system_audio_ != system_audio) vd_writer_mute(writer_->handle(), mic_, system_audio_);
    // A source the resume had to leave out is silent from here: a gap of
    // the take, said at its end.
    expect_sound(mic, system_audio);
    const Cut cut{vd_writer_pause(writer_->handle(), false)};
    if (remote_) remote_->send_presence(false);
    return cut;
}

Result<void> ScreenCapture::set_mic(bool on) { return set_sound(screen::OutputKind::Microphone, on); }
Result<void> ScreenCapture::set_system_audio(bool on) { return set_sound(screen::OutputKind::SystemAudio, on); }

// Changes the stream first and the take's own state after it, so a refused configuration leaves
// everything as it was. The flag, the watch, the output and the writer's mute must agree in the
// end: a source that is on has an output and is not muted.
Result<void> ScreenCapture::set_sound(screen::OutputKind kind, bool on) {
    const bool mic = kind == screen::OutputKind::Microphone;
    const std::string_view name = mic ? "microphone" : "system audio";
    bool& captured = mic ? mic_ : system_audio_;
    auto c = stream_config::audio_config(configuration_, mic ? on : mic_, mic_id_, mic ? system_audio_ : on);
    if (auto updated = stream_->update_configuration(c); !updated) {
        Error e = std::move(updated.error()).add_context(fmt::format("{} {}", on ? "enable" : "disable", name));
        // Only a microphone that cannot be switched on gets the user's words and the special kind.
        // Other failures are returned with a context such as "disable microphone".
        if (!(mic && on)) return std::unexpected(std::move(e));
        say(fmt::format("virodada: microphone still off: {:#}", e));
        return std::unexpected(Error(mic_unavailable_words(e)).with_kind(std::string(kMicUnavailableKind)));
    }
    // Kept so that the stream can go back if the output is refused below.
    screen::StreamConfig before = configuration_;
    configuration_ = c;
    captured = on;
    (mic ? mic_switched_off_ : system_audio_switched_off_) = !on;
    // A source that opens now is no longer unavailable, so the old reason is dropped.
    if (mic && on) mic_unavailable_.reset();
    if (!mic && on) system_audio_unavailable_.reset();
    if (on && !register_audio(kind)) {
        // Without an output no sound reaches the file: say so instead of
        // reporting a source that records nothing.
        if (stream_->update_configuration(before)) configuration_ = before;
        captured = false;
        return failf("enable {}: stream rejected {} output", name, mic ? "microphone" : "audio");
    }
    if (!on) remove_audio(kind);
    vd_writer_mute(writer_->handle(), mic_, system_audio_);
    // In a paused take the watches stay stopped; `resume` starts them.
    if (stream_->capturing()) expect_sound(mic_, system_audio_);
    say(fmt::format("virodada: {} {}", name, on ? "on" : "off"));
    return {};
}

Result<void> ScreenCapture::set_crop(const frame::Framing& framing) {
    // A native frame is left as it is, so a request to move its crop succeeds without doing
    // anything.
    if (framing_.frame == frame::Frame::Native) return {};
    // Only the crop is taken from the request; the kind of frame and the output size stay as the
    // take began. The new crop has to be in `framing_` before the configuration is worked out, and
    // the old one is put back if the stream refuses.
    frame::Crop before = framing_.crop;
    framing_.crop = framing.crop;
    auto c = stream_config::locked_video(configuration_, framing_, out_width_, out_height_, logical_width_,
                                         logical_height_);
    if (auto r = stream_->update_configuration(c); !r) {
        framing_.crop = before;
        return std::unexpected(std::move(r).error().add_context("move capture area"));
    }
    configuration_ = c;
    // The stream already shows the new area at this point. If the screen content cannot be read,
    // the call still succeeds and the shared geometry keeps its last values.
    if (auto content = env_.content()) {
        if (auto m = display_in(*content, current_display(), share_.get())) refresh_geometry(*content, *m);
    }
    return {};
}

// Reads the screen content anew and builds the filter for the current display from it, so windows
// opened since the last filter are taken into account. The new filter replaces the old one only if
// every step before it worked.
Result<void> ScreenCapture::refresh_exclusions() {
    auto c = TRY(content());
    std::string id = current_display();
    const std::optional<x11::Monitor> m = display_in(c, id, share_.get());
    if (!m) return failf("display {} not found", id);
    auto filter = TRY(filter_for(c, *m));
    TRY_CTX(stream_->update_content_filter(filter), "refresh exclusions");
    return {};
}

namespace {

// Holds the gate closed while a switch reconfigures the stream; a switch
// that does not finish normally leaves the gate open with nothing awaited.
class SwitchUpdate {
public:
    SwitchUpdate(Shared<SwitchGate>& gate, const capture::Rect& expected) : gate_(gate) {
        // Closes the gate and names the area to wait for in one step, so no frame can slip in
        // between.
        gate_.set(SwitchGate{expected, true, 0});
    }
    // Opens the gate but keeps the expected area: frames of the old display that are still on
    // their way are held back until one matches or the waiting limit has passed. That limit runs
    // from `now_ns`.
    void done(int64_t now_ns) {
        gate_.with([&](SwitchGate& g) {
            g.closed = false;
            g.awaiting_since_ns = now_ns;
            return 0;
        });
        finished_ = true;
    }
    ~SwitchUpdate() {
        // A switch that returned early resets the gate, or the picture would stay held back for
        // the rest of the take.
        if (!finished_) gate_.set(SwitchGate{});
    }

private:
    Shared<SwitchGate>& gate_;
    bool finished_ = false;
};

}  // namespace

// Moves the take to another display while the encoded size stays the same. A remote source is
// retired first, so this is also the way back from a remote picture. With a share a new stream is
// needed; otherwise the running one gets a new configuration and filter. The display's id and
// geometry are updated only after the stream has followed, so a failed switch leaves the old id in
// place.
Result<void> ScreenCapture::switch_display(const std::string& id) {
    // Has to be noted here, because `retire_remote` empties the pointer.
    const bool was_remote = remote_ != nullptr;
    retire_remote();
    auto content = TRY(this->content());
    const std::optional<x11::Monitor> display = display_in(content, id, share_.get());
    if (!display) {
        if (share_) {
            return failf("Display {} is not among the screens the desktop shares with this take, so the take cannot "
                         "switch to it",
                         id);
        }
        return failf("display {} not found", id);
    }

    double new_w = display->width, new_h = display->height;
    // The framing is worked out again for the new display's size, while the output size is the one
    // that the writer was created with.
    auto config = stream_config::locked_video(configuration_, framing_, out_width_, out_height_, new_w, new_h);
    auto filter = TRY(filter_for(content, *display));
    frame::Rect src = framing_.source_rect(new_w, new_h);
    capture::Rect expected = origin_plus(*display, src);

    if (share_) {
        SwitchUpdate update(*gate_, expected);
        TRY(switch_shared(*display, config, filter));
        logical_width_ = new_w;
        logical_height_ = new_h;
        update.done(env_.backend.clock ? env_.backend.clock->now_ns() : capture::monotonic_ns());
    } else {
        SwitchUpdate update(*gate_, expected);
        // Configuration and filter are two separate calls, so the old configuration is kept in
        // case the second one fails.
        screen::StreamConfig before = configuration_;
        TRY_CTX(stream_->update_configuration(config), "switch display configuration");
        configuration_ = config;
        if (auto r = stream_->update_content_filter(filter); !r) {
            // Back to the old display's framing: the old filter with the new
            // configuration would record the wrong area.
            if (stream_->update_configuration(before)) configuration_ = before;
            return std::unexpected(std::move(r).error().add_context("switch display filter"));
        }
        logical_width_ = new_w;
        logical_height_ = new_h;
        // The waiting starts on the backend's clock when it has one, and on the monotonic clock
        // otherwise.
        update.done(env_.backend.clock ? env_.backend.clock->now_ns() : capture::monotonic_ns());
    }
    {
        std::lock_guard lock(display_mu_);
        display_ = id;
    }
    refresh_geometry(content, *display);
    // After a remote source the writer's last picture is the remote one. A single shot of the
    // local display replaces it without waiting for the next frame of the stream.
    if (was_remote) TRY_CTX(push_screenshot(filter), "capture return display frame");
    say(fmt::format("virodada: switched display={} canvas={}x{}", id, out_width_, out_height_));
    return {};
}

Result<void> ScreenCapture::switch_shared(const x11::Monitor& display, const screen::StreamConfig& config,
                                          const screen::ContentFilter& filter) {
    const portal::Share::Display* shared = share_->find(display.id);
    if (!shared) {
        return failf("Display {} is not among the screens the desktop shares with this take, so the take cannot "
                     "switch to it",
                     display.id);
    }
    screen::Backend source = env_.backend;
    source.pipewire = TRY(share_->target(*shared));
    // The new stream is created, and the picture output added to it, before the old one is
    // touched. If either fails, the take goes on with the old stream.
    auto fresh = TRY_CTX(screen::Stream::create(filter, config, portal::shared_stream_errors(error_), source),
                         "switch display stream");
    // The outputs move over; sound restarts with the new stream.
    const bool capturing = stream_->capturing();
    // Read before `remove_audio` empties the slots, since they decide which sources are registered
    // again.
    const bool mic = mic_output_.get().has_value(), sys = audio_output_.get().has_value();
    auto screen_id = TRY_CTX(fresh->add_screen_output(on_frame_), "switch display output");
    if (screen_output_) stream_->remove_output(*std::exchange(screen_output_, std::nullopt));
    remove_audio(screen::OutputKind::Microphone);
    remove_audio(screen::OutputKind::SystemAudio);
    if (capturing) (void)stream_->stop_capture();
    // The old stream is held until the end of this call and released after the new one has taken
    // over.
    std::unique_ptr<screen::Stream> old = std::exchange(stream_, std::move(fresh));
    screen_output_ = screen_id;
    configuration_ = config;
    // A source that cannot be registered on the new stream is logged and does not make the switch
    // fail.
    if (mic && !register_audio(screen::OutputKind::Microphone)) say("virodada: microphone lost in the display switch");
    if (sys && !register_audio(screen::OutputKind::SystemAudio)) say("virodada: system audio lost in the display switch");
    // A take that is paused stays paused: the new stream is started only if the old one was
    // capturing.
    if (capturing) TRY_CTX(stream_->start_capture(), "start the switched display's capture");
    return {};
}

// Writes one still picture straight to the writer, past the gate and the frame counter. It goes in
// with the same projection and bubble as a delivered frame would.
Result<void> ScreenCapture::push_screenshot(const screen::ContentFilter& filter) {
    auto shot = TRY(screen::screenshot(filter, configuration_, env_.backend));
    auto sample = capture::to_sample(shot);
    if (projection_) {
        std::optional<persona::capture::Bubble> b;
        if (auto slot = local_bubble()) b = slot->get();
        writer_->push_editable(sample, b, projection_->get());
    } else {
        writer_->push(sample, kSampleScreen);
    }
    return {};
}

std::optional<Error> ScreenCapture::end_capture() {
    // The outputs are removed before the stream is stopped. Taking the id out of its slot keeps a
    // later call from removing the same output twice.
    if (screen_output_) stream_->remove_output(*std::exchange(screen_output_, std::nullopt));
    remove_audio(screen::OutputKind::Microphone);
    remove_audio(screen::OutputKind::SystemAudio);
    if (!stream_->capturing()) {
        // A paused take has no pictures to stop; its sound sources are still open.
        (void)stream_->stop_capture();
        return std::nullopt;
    }
    if (auto r = stream_->stop_capture(); !r) return std::move(r).error().add_context("stop capture");
    return std::nullopt;
}

// Waits for the remote to shut down, and for those retired earlier, so none of them is still at
// work on the writer when it is finished.
void ScreenCapture::end_remote() {
    if (remote_) {
        remote_->shutdown();
        remote_.reset();
    }
    streaming_->store(false);
    for (auto& t : retired_remotes_) {
        if (t.joinable()) t.join();
    }
    retired_remotes_.clear();
}

void ScreenCapture::retire_remote() {
    if (remote_) {
        // Feeding stops before this call returns, while the slower shutdown runs on a thread of
        // its own. That thread is kept, to be joined in `end_remote` or the destructor.
        remote_->stop_feeding();
        retired_remotes_.push_back(spawn_named("virodada-remote-retire", [rt = std::move(remote_)] { rt->shutdown(); }));
    }
    // Cleared after the remote has stopped feeding, so local frames are written again only from
    // then on.
    streaming_->store(false);
}

Result<void> ScreenCapture::switch_remote(const remote::RemoteTarget& target) {
    say(fmt::format("virodada: switching to {} display {}", target.machine_label, target.display_index));
    // Going from one remote to another passes through the local display, which retires the old
    // remote. If the return fails, the new remote is not started.
    if (remote_) {
        const std::string local = current_display();
        TRY(linux_rt::on_main([&] { return switch_display(local); }));
    }
    remote_ = TRY(remote::RemoteRuntime::spawn(target, writer_, streaming_, bubble_, geometry_));
    return {};
}

std::optional<remote::RemoteFailure> ScreenCapture::poll_remote_status() {
    if (!remote_) return std::nullopt;
    auto failure = remote_->take_status();
    if (!failure) return std::nullopt;
    say(fmt::format("virodada: remote source lost: {}", failure->message));
    // The take goes back to the display it showed before the remote. If that fails too, the caller
    // gets both reasons in one message.
    const std::string local = current_display();
    if (auto back = linux_rt::on_main([&] { return switch_display(local); }); !back) {
        failure->message = fmt::format("{}; return to local display failed: {:#}", failure->message, back.error());
    }
    return failure;
}

namespace {

// A moment of the take as its bar shows it: "0:01.5", or "1:02:03.4".
std::string take_time(int64_t us) {
    // Cuts to tenths without rounding, and a negative time counts as 0. For 3723400000 µs there
    // are 37234 tenths and 3723 seconds, which gives "1:02:03.4"; 1500000 µs gives "0:01.5".
    const int64_t tenths = std::max<int64_t>(us, 0) / 100'000;
    const int64_t secs = tenths / 10;
    if (secs >= 3600) return fmt::format("{}:{:02}:{:02}.{}", secs / 3600, secs / 60 % 60, secs % 60, tenths % 10);
    return fmt::format("{}:{:02}.{}", secs / 60, secs % 60, tenths % 10);
}

// "the microphone", "the microphone and the system audio".
std::string sources_words(const std::vector<std::string>& sources) { return fmt::format("{}", fmt::join(sources, " and ")); }

}  // namespace

// Turns the stream's new notes into one text for the user and keeps each outage in `sound_away_`
// for the end of the take. Without new notes it returns nothing. The times come from the writer's
// timeline, so they match the finished file and not the wall clock.
std::optional<std::string> ScreenCapture::poll_sound_notice() {
    // What happened to both sources at once (one server for both) is said once.
    struct Said {
        bool back;
        std::string at;
        std::vector<std::string> sources;
    };
    std::vector<Said> said;
    for (screen::SoundNote& n : stream_->take_sound_notes()) {
        const std::string source = n.kind == screen::OutputKind::Microphone ? "the microphone" : "the system audio";
        const std::string at = take_time(vd_writer_timeline_at(writer_->handle(), n.at_ns));
        if (!n.back) {
            say(fmt::format("virodada: {} lost its sound server: {}", source, n.why));
            sound_away_.push_back({source, at, std::nullopt});
        } else {
            // Searches from the newest entry, so a return closes the latest outage of that source
            // that is still open. With none open, the note is spoken but changes no entry.
            for (auto it = sound_away_.rbegin(); it != sound_away_.rend(); ++it) {
                if (it->source == source && !it->back) {
                    it->back = at;
                    break;
                }
            }
        }
        // Notes are joined only if they follow each other and agree in direction and displayed
        // time. If both sources are lost at "0:10.0", one sentence names the two; a tenth of a
        // second apart, there are two sentences.
        if (!said.empty() && said.back().back == n.back && said.back().at == at) {
            said.back().sources.push_back(source);
        } else {
            said.push_back({n.back, at, {source}});
        }
    }
    if (said.empty()) return std::nullopt;
    std::vector<std::string> words;
    for (const Said& s : said) {
        const std::string who = sources_words(s.sources);
        words.push_back(s.back ? fmt::format("The sound server is back: {} {} again from {}", who,
                                             s.sources.size() > 1 ? "record" : "records", s.at)
                               : fmt::format("The sound server went away at {}, so {} {} silence until it is back",
                                             s.at, who, s.sources.size() > 1 ? "record" : "records"));
    }
    return fmt::format("{}", fmt::join(words, ". "));
}

// Describes each outage for the summary after the take. Neighbouring entries with the same start
// and end times share one phrase that names their sources together. The spans point into
// `sound_away_`, which this call does not change.
std::vector<std::string> ScreenCapture::sound_server_words() const {
    std::vector<std::string> out;
    std::vector<std::pair<const SoundAway*, std::vector<std::string>>> spans;
    for (const SoundAway& a : sound_away_) {
        if (!spans.empty() && spans.back().first->went == a.went && spans.back().first->back == a.back) {
            spans.back().second.push_back(a.source);
        } else {
            spans.push_back({&a, {a.source}});
        }
    }
    for (const auto& [a, sources] : spans) {
        const std::string who = sources_words(sources);
        const char* is = sources.size() > 1 ? "are" : "is";
        if (a->back) {
            out.push_back(fmt::format("the sound server went away at {} and was back at {}, so {} {} silent in between",
                                      a->went, *a->back, who, is));
        } else {
            out.push_back(fmt::format("the sound server went away at {} and did not come back, so {} {} silent from "
                                      "there to the end",
                                      a->went, who, is));
        }
    }
    return out;
}

// Returns nothing when the text on show need not change, and an empty text when it should be
// cleared. The silence is cut to whole seconds, so a lasting stall gives a new text once its
// second has changed.
std::optional<std::string> ScreenCapture::poll_remote_notice() {
    auto silent = remote_ ? remote_->silent_for() : std::nullopt;
    int64_t secs = silent ? std::chrono::duration_cast<std::chrono::seconds>(*silent).count() : 0;
    // A silence shorter than the notice limit counts as none, so a brief hitch shows nothing.
    if (secs < remote::kStallNotice.count()) secs = 0;
    if (secs == stall_shown_) return std::nullopt;
    stall_shown_ = secs;
    if (secs == 0) return std::string();
    return fmt::format("No picture from {} for {} s", remote_->target().machine_label, secs);
}

// ---- stop ----

namespace finalize {

Error wrap_finalize(std::string_view text) {
    constexpr std::string_view kPrefix = "finalize recording:";
    // Text that already has the prefix is kept as it is, so an error that passes through twice
    // does not carry it twice.
    if (text.size() >= kPrefix.size() && text.starts_with(kPrefix)) return Error(std::string(text));
    return Error(fmt::format("{} {}", kPrefix, text));
}

Error wrap_finalize(const Error& error) { return wrap_finalize(error.message()); }

// Finishes the writer and combines its result with that of the capture's stop. The frame count is
// an error exactly when the writer failed. If only the capture failed, the count is valid and the
// trouble goes into `capture_error`; if both failed, one error names the two.
FinishOutcome finish_after_capture(std::optional<Error> capture_stop_error, const writer::Writer& writer) {
    struct Finished {
        bool ok = false;
        uint64_t frames = 0;
        std::string text;
    };
    // The writer is finished away from the main thread, and this call waits for the result, so the
    // references it passes stay valid.
    Finished f = linux_rt::run_off_main([&writer] {
        std::vector<char> buf(writer::kErrorBufferSize, '\0');
        Finished out;
        out.ok = vd_writer_finish(writer.handle(), buf.data(), buf.size(), &out.frames);
        out.text = writer::message({buf.data(), buf.size()});
        return out;
    });
    FinishOutcome o{std::unexpected(Error("")), f.ok, std::nullopt};
    // Set even when the writer failed, because `stop` needs the number for a take that was cut
    // short.
    o.frames_written = f.frames;
    o.writer_failed_after_start = !f.ok && vd_writer_failed_after_start(writer.handle());
    if (!capture_stop_error) {
        if (f.ok) o.frames = f.frames;
        else o.frames = std::unexpected(wrap_finalize(f.text));
    } else if (!f.ok) {
        o.frames = std::unexpected(wrap_finalize(
            fmt::format("{:#}; writer finalization also failed: {}", *capture_stop_error, f.text)));
    } else {
        // The file is complete: the take is kept and the capture's trouble
        // is reported beside it, not instead of it.
        o.frames = f.frames;
        o.capture_error = std::move(capture_stop_error);
    }
    return o;
}

uint64_t report_drops(const writer::Writer& writer, const diag::Diag& diagnostics) {
    // The count goes to the diagnostics even when it is 0; the log line is written only when
    // frames were lost.
    const uint64_t drops = vd_writer_drops(writer.handle());
    if (drops > 0) {
        say(fmt::format("virodada: {} screen frames dropped while the video encoder was behind (audio complete)",
                        drops));
    }
    diagnostics.fact("encode.writer", nlohmann::json{{"drops", drops}});
    return drops;
}

Result<fs::path> complete_file(writer::Writer& writer, bool writer_finished) {
    auto located = writer.locate();
    // A file that cannot be found, or whose writer did not finish, is not completed: the caller
    // gets the place or the error as it stands.
    if (!located || !writer_finished) return located;
    linux_rt::run_off_main([&writer] { writer.complete(); });
    // Asked again because the file may have been moved while it was being completed.
    return writer.locate();
}

Result<uint64_t> check_output(const writer::Writer& writer) {
    auto size = writer.size();
    if (!size) return std::unexpected(wrap_finalize(size.error()));
    return size;
}

}  // namespace finalize

void Recording::mark_end() { vd_writer_mark_end(writer_->handle()); }

// Consumes the recording. The end is marked first, the sources are stopped next, and only then is
// the writer finished, so what is still arriving has somewhere to go. Once the file is closed, its
// place, length and size are checked, and troubles that did not cost the take are gathered in one
// notice. An error is returned only if there is no usable file to report.
Result<Stats> Recording::stop(Recording rec) {
    Stats stats;
    stats.encoder = kEncoderName;
    stats.path = rec.path_;
    std::optional<Error> stop_error;
    ScreenCapture* sc = rec.screen_.get();
    // The take ends when it is asked to; a remote source's goodbye and the
    // capture's stop that follow do not lengthen it.
    vd_writer_mark_end(rec.writer_->handle());
    if (sc) {
        // The sound expected until the end; what comes after it is not the take's.
        sc->expect_sound(false, false);
        sc->end_remote();
        stop_error = linux_rt::on_main([sc] { return sc->end_capture(); });
        // Read after the outputs are gone, so the total includes the last frames.
        stats.frames_in = sc->frames_captured();
        // The sources that delivered, less those the user switched off (the
        // file mutes them from then): one that never delivered recorded
        // nothing, whatever was asked of it.
        stats.mic = sc->mic_watch_->delivered() && !sc->mic_switched_off_;
        stats.system_audio = sc->system_watch_->delivered() && !sc->system_audio_switched_off_;
        // The watches were closed above, so silence that lasted until the end is already in these
        // totals.
        stats.mic_gap_ms = uint64_t(sc->mic_watch_->silent_ns() / 1'000'000);
        stats.system_audio_gap_ms = uint64_t(sc->system_watch_->silent_ns() / 1'000'000);
        // What the sound server did since the last look is said at the end too.
        if (auto last = sc->poll_sound_notice()) say(fmt::format("virodada: {}", *last));
        // Has to follow the poll above, which also moves the last notes into the list that these
        // words are made from.
        stats.sound_server_words = sc->sound_server_words();
    }
    auto outcome = finalize::finish_after_capture(std::move(stop_error), *rec.writer_);
    // The live stream goes after the writer is finished, because the writer holds its encoder and
    // feeds it until then. Its own finish runs on another thread and does not delay the stop.
    if (rec.live_) {
        (void)rec.live_->finish();
        rec.live_.reset();
    }
    // The file, or its folder, may have been renamed or moved while it was
    // written or completed: the take is finished where it is now.
    auto located = finalize::complete_file(*rec.writer_, outcome.writer_finished);
    // If the file cannot be found, the last known path stays in the result; the error itself is
    // returned further down, unless the writer's failure comes first.
    if (located) rec.path_ = *located;
    stats.path = rec.path_;
    stats.file_id = rec.writer_->file_id();
    stats.drops = finalize::report_drops(*rec.writer_, rec.diag_);
    if (!outcome.frames) {
        // A file whose writing failed (a full disk) keeps its whole
        // fragments: the take is what they hold, with the failure beside it.
        if (outcome.writer_failed_after_start) {
            // Only whole video in the file makes it a take. If no end can be read, or it lies at
            // 0, the writer's error is returned instead.
            if (auto end = media::video_end_us(rec.writer_->through().string()); end && *end > 0) {
                stats.frames_out = outcome.frames_written;
                stats.width = rec.writer_->width();
                stats.height = rec.writer_->height();
                // The rest below a second is turned into nanoseconds: 12345678 µs is 12 s and
                // 345678000 ns.
                stats.duration = Duration{uint64_t(*end / 1'000'000), uint32_t((*end % 1'000'000) * 1000)};
                stats.cut_short = fmt::format("{:#}", outcome.frames.error());
                return stats;
            }
        }
        return std::unexpected(std::move(outcome.frames).error());
    }
    stats.frames_out = *outcome.frames;
    stats.width = rec.writer_->width();
    stats.height = rec.writer_->height();
    // A capture that failed just before the stop (its display went away)
    // left a whole file: the take is kept, and the failure said beside it.
    std::optional<std::string> capture_failed;
    if (sc && sc->error_) capture_failed = sc->error_->take();
    if (!located) return std::unexpected(finalize::wrap_finalize(located.error()));
    TRY(finalize::check_output(*rec.writer_));
    int64_t us = vd_writer_duration(rec.writer_->handle());
    // A length of 0 or less means that no finished video can be reported, even though the file
    // exists.
    if (us <= 0) return std::unexpected(finalize::wrap_finalize("finalized video duration is unavailable"));
    stats.duration = Duration{uint64_t(us / 1'000'000), uint32_t((us % 1'000'000) * 1000)};
    // An error that the capture reported during the take goes before one from its stop, and only
    // one of the two is put into the notice.
    if (capture_failed) {
        stats.capture_stopped = true;
        stats.notice = fmt::format("The recording was saved, but the screen capture had stopped: {}", *capture_failed);
        say(fmt::format("virodada: {}", *stats.notice));
    } else if (outcome.capture_error) {
        stats.notice = fmt::format("The recording was saved, but the screen capture did not stop cleanly: {:#}",
                                   *outcome.capture_error);
        say(fmt::format("virodada: {}", *stats.notice));
    }
    // Outages of the sound server come first, then the gaps that the watches measured.
    std::vector<std::string> parts = stats.sound_server_words;
    if (auto gaps = sound_gap_words(stats)) parts.push_back(*gaps);
    if (!parts.empty()) {
        const std::string words = fmt::format("The recording was saved, but {}.", fmt::join(parts, "; "));
        // The sentence about sound is added after a notice on the capture, so neither hides the
        // other.
        stats.notice = stats.notice ? fmt::format("{} {}", *stats.notice, words) : words;
    }
    return stats;
}

}  // namespace virodada::record
