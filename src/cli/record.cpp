#include "cli/record.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <limits.h>
#include <unistd.h>

#include "base/lines.hpp"
#include "base/sys/reserved_file.hpp"
#include "base/sys/stop_signals.hpp"
#include "bubble/avatar/sidecar.hpp"
#include "bubble/processor/processor.hpp"
#include "diag/diag.hpp"
#include "displays/displays.hpp"
#include "linux_rt/linux_rt.hpp"
#include "native/writer/mp4_output.hpp"
#include "paths/paths.hpp"
#include "paths/recording/recording_paths.hpp"
#include "platform/dbus/address.hpp"
#include "platform/sound/sound.hpp"
#include "platform/user_desktop/user_desktop.hpp"
#include "portal/portal.hpp"
#include "record/types.hpp"
#include "recordings/bundle.hpp"
#include "rss/rss.hpp"
#include "session/end_take.hpp"

#include <nlohmann/json.hpp>

namespace virodada::cli {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kLoopPoll = 50ms;
constexpr auto kSyntheticFrame = 100ms;
constexpr uint32_t kBubbleSide = 240;
constexpr auto kStreamSnapshot = 1s;
constexpr auto kStreamExitWait = 5s;
constexpr auto kFirstPictureWait = 5s;
constexpr auto kFirstPicturePoll = 10ms;

// Each is one line: a path or a name in it is shown, its newlines too.
void say(const std::string& text) { line("virodada: " + printable(text)); }

std::chrono::nanoseconds to_ns(double secs) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Seconds(secs));
}

double secs_of(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

void print_stream_status(const session::StreamStatus& s) {
    const bool exited = s.state.is(stream::StreamState::Kind::Ended);
    auto text = [](const std::optional<std::string>& t) { return t ? nlohmann::json(*t) : nlohmann::json(nullptr); };
    nlohmann::json j = {{"audio_sent", s.audio_sent},
                        {"dropped", s.dropped},
                        {"dropped_audio", s.dropped_audio},
                        {"error", text(s.error)},
                        {"feeder_dropped", s.feeder_dropped},
                        {"feeder_dropped_audio", s.feeder_dropped_audio},
                        {"kbps", s.kbps},
                        {"notice", text(s.notice)},
                        {"outcome", exited ? nlohmann::json(s.state.outcome.name()) : nlohmann::json(nullptr)},
                        {"rtt_ms", s.rtt_ms ? nlohmann::json(*s.rtt_ms) : nlohmann::json(nullptr)},
                        {"state", stream::status::state_name(s.state)},
                        {"video_sent", s.video_sent}};
    say("stream " + j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string mib(uint64_t kib) { return fmt::format("{:.1f} MiB", double(kib) / 1024.0); }

uint64_t rss_cap_kib(uint32_t width, uint32_t height, int encoders, media::X264Threads threads) {
    const double mpx = double(width) * double(height) / 1e6;
    const uint64_t per_encoder =
        threads.sliced ? kRssCapSlicedEncoderKibPerMpx
                       : kRssCapFrameEncoderKibPerMpx + uint64_t(std::max(threads.count, 1)) * kRssCapFrameThreadKibPerMpx;
    const double per_mpx = double(kRssCapPictureKibPerMpx + uint64_t(std::max(encoders, 1)) * per_encoder);
    return kRssCapBaseKib + uint64_t(std::llround(mpx * per_mpx));
}

bool is_decimal_number(std::string_view t) {
    auto digits = [&] {
        size_t n = 0;
        while (!t.empty() && t.front() >= '0' && t.front() <= '9') {
            t.remove_prefix(1);
            ++n;
        }
        return n;
    };
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) t.remove_prefix(1);
    size_t mantissa = digits();
    if (!t.empty() && t.front() == '.') {
        t.remove_prefix(1);
        mantissa += digits();
    }
    if (mantissa == 0) return false;
    if (!t.empty() && (t.front() == 'e' || t.front() == 'E')) {
        t.remove_prefix(1);
        if (!t.empty() && (t.front() == '+' || t.front() == '-')) t.remove_prefix(1);
        if (digits() == 0) return false;
    }
    return t.empty();
}

std::string quote_text(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

Result<std::optional<PauseWindow>> parse_pause_window(std::optional<double> from, std::optional<double> until,
                                                      uint64_t secs) {
    if (!from && !until) return std::optional<PauseWindow>{};
    if (!from) return fail("--pause-from is required");
    if (!until) return fail("--pause-until is required");
    if (!std::isfinite(*from) || *from < 0) return fail("--pause-from must be a non-negative number");
    if (!(*from < *until && std::isfinite(*until) && *until < double(secs))) {
        return fail("--pause-until must be after --pause-from and before --secs");
    }
    // A take of a few pictures that says it was saved is no take: what the
    // pause leaves to record must be at least as long as the shortest take
    // of whole seconds.
    if (*from + (double(secs) - *until) < kMinRecordedSecs) {
        return fail("--pause-from and --pause-until leave less than a second of the take to record");
    }
    return std::optional<PauseWindow>(PauseWindow{to_ns(*from), to_ns(*until)});
}

Result<std::optional<RemoteWindow>> parse_remote_window(const std::optional<std::string>& remote,
                                                        std::optional<double> from, std::optional<double> until,
                                                        const config::Config& settings,
                                                        const PairedMachines& paired) {
    if (!remote && !from && !until) return std::optional<RemoteWindow>{};
    if (!remote) return fail("--remote is required");
    if (!from) return fail("--remote-from is required");
    if (!until) return fail("--remote-until is required");
    if (!std::isfinite(*from) || *from < 0) return fail("--remote-from must be a non-negative number");
    if (!(*from < *until && std::isfinite(*until))) return fail("--remote-until must be greater than --remote-from");
    // A time past the longest take is no time of any take, and its
    // nanoseconds would not fit.
    if (*until > double(kMaxTakeSecs)) return failf("--remote-until must be at most {} s (a year)", kMaxTakeSecs);
    std::vector<config::Machine> machines = settings.machines;
    for (auto& m : TRY(paired())) machines.push_back(std::move(m));
    for (const auto& m : machines) {
        if (m.name != *remote) continue;
        RemoteWindow w;
        w.target.machine_name = std::string(m.name) + '\0' + m.ssh + '\0' + m.remote_bin.value_or("") + '\0' +
                                m.paired.value_or("");
        w.target.machine_label = m.name;
        w.target.ssh = m.ssh;
        w.target.display_label = "Display 0";
        w.target.display_index = 0;
        w.target.remote_bin = m.remote_bin;
        w.target.paired = m.paired;
        w.from = to_ns(*from);
        w.until = to_ns(*until);
        return std::optional<RemoteWindow>(std::move(w));
    }
    return failf("machine is not configured or paired: {}", *remote);
}

namespace {

// The word without its sign, in lower case.
std::string number_word(std::string_view t) {
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) t.remove_prefix(1);
    std::string lower(t);
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

// "inf", "infinity" or "nan", in any case, with an optional sign.
bool names_no_finite_number(std::string_view t) {
    const std::string w = number_word(t);
    return w == "inf" || w == "infinity" || w == "nan";
}

}  // namespace

bool names_infinity(std::string_view t) {
    const std::string w = number_word(t);
    return w == "inf" || w == "infinity";
}

namespace schedule {

Result<std::vector<ScheduledSwitch>> parse_switches(const std::vector<std::string>& texts) {
    std::vector<ScheduledSwitch> out;
    for (const auto& text : texts) {
        // One "@": no display id holds one, so a second one is a mistake
        // the take would only find at its time.
        const auto at = text.rfind('@');
        if (at == std::string::npos || text.find('@') != at) {
            return failf("--switch expects DISPLAY@SECONDS, got {}", quote_text(text));
        }
        std::string target = text.substr(0, at);
        if (target.empty()) {
            return failf("--switch needs a display id, `next` or `prev` before the @ in {}", quote_text(text));
        }
        const std::string time = text.substr(at + 1);
        // Decimal digits, or a word for a time that is no time; strtod
        // would also read "0x10" as sixteen.
        const bool decimal = is_decimal_number(time);
        if (!decimal && !names_no_finite_number(time)) {
            return failf("--switch time is not a number in {}", quote_text(text));
        }
        const double secs = decimal ? std::strtod(time.c_str(), nullptr) : NAN;
        if (decimal && secs > double(kMaxTakeSecs)) {
            return failf("--switch time must be at most {} s (a year) in {}", kMaxTakeSecs, quote_text(text));
        }
        if (!std::isfinite(secs) || secs < 0) {
            return failf("--switch time must be a non-negative number in {}", quote_text(text));
        }
        out.push_back({std::move(target), to_ns(secs)});
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
    return out;
}

void Schedule::apply(std::chrono::nanoseconds elapsed, session::Recording& recording, std::string& current,
                     const std::function<std::vector<std::string>()>& display_ids) {
    if (cursor_ >= switches_.size() || elapsed < switches_[cursor_].at) return;
    const ScheduledSwitch& s = switches_[cursor_++];
    std::string id = s.target;
    if (s.target == "next" || s.target == "prev") {
        const auto ids = display_ids();
        auto it = std::find(ids.begin(), ids.end(), current);
        if (it == ids.end()) {
            say(fmt::format("scheduled switch {} has no target", quote_text(s.target)));
            return;
        }
        const size_t p = size_t(it - ids.begin()), n = ids.size();
        id = ids[s.target == "next" ? (p + 1) % n : (p + n - 1) % n];
    }
    auto done = recording.switch_display(id);
    if (!done) {
        say(fmt::format("scheduled switch failed: {:#}", done.error()));
        return;
    }
    say(fmt::format("scheduled switch display={} at={:.3f}", id, secs_of(elapsed)));
    current = id;
}

}  // namespace schedule

namespace synthetic {

Placement bubble_desktop(const std::string& display_id) {
    for (const auto& d : displays::list()) {
        if (d.id != display_id || !(d.width > 1 && d.height > 1)) continue;
        if (std::getenv("VIRODADA_SYNTHETIC_BUBBLE_OVERHANG")) return {d.x + d.width - 144.0, d.y + 40.0, 240};
        return {d.x + std::max(double(d.width) - 280.0, 0.0), d.y + 40.0, 240};
    }
    return {};
}

void Feed::tick(const persona::capture::BubbleSlot& slot, const Placement& placement) {
    const auto now = Clock::now();
    if (now < due) return;
    const uint32_t n = ++frames;
    auto image = std::make_shared<persona::capture::Image>();
    image->width = image->height = kBubbleSide;
    image->pixels.assign(size_t(kBubbleSide) * kBubbleSide * 4, 0);
    for (uint32_t j = 0; j < kBubbleSide; ++j) {
        for (uint32_t k = 0; k < kBubbleSide; ++k) {
            const double dy = j - 119.5, dx = k - 119.5;
            if (dy * dy + dx * dx > 14400) continue;
            uint8_t* p = &image->pixels[(size_t(j) * kBubbleSide + k) * 4];
            p[0] = 255;
            p[1] = uint8_t(6 * (n % 40));
            p[2] = 255;
            p[3] = 255;
        }
    }
    slot.set(persona::capture::Bubble{placement.x, placement.y, placement.side, std::move(image), now});
    due = now + kSyntheticFrame;
}

}  // namespace synthetic

namespace {

// After the stop the publisher gets the end of its input; its exit is the
// stream's last status.
// A publisher that ended during the take (rejected, failed) has reported
// its exit already; only what is left is printed then.
void await_stream_exit(session::Recording& recording, bool exited) {
    if (exited) {
        for (const auto& s : recording.stream_updates()) print_stream_status(s);
        return;
    }
    const auto deadline = Clock::now() + kStreamExitWait;
    while (Clock::now() < deadline) {
        for (const auto& s : recording.stream_updates()) {
            print_stream_status(s);
            if (s.state.is(stream::StreamState::Kind::Ended)) return;
        }
        std::this_thread::sleep_for(kLoopPoll);
    }
    say("stream publisher did not report its exit");
}

// " sound_gaps=mic:2.56s,system:1.20s": how long each source the take
// asked for delivered nothing; empty without gaps.
std::string gap_fields(const record::Stats& stats) {
    std::vector<std::string> parts;
    if (stats.mic_gap_ms) parts.push_back(fmt::format("mic:{:.2f}s", double(stats.mic_gap_ms) / 1000.0));
    if (stats.system_audio_gap_ms)
        parts.push_back(fmt::format("system:{:.2f}s", double(stats.system_audio_gap_ms) / 1000.0));
    if (parts.empty()) return {};
    return fmt::format(" sound_gaps={}", fmt::join(parts, ","));
}

const char* audio_text(bool mic, bool system) {
    if (mic && system) return "mic+system";
    if (mic) return "mic";
    if (system) return "system";
    return "none";
}

// The longest of the records a take keeps beside a video outside a bundle
// (an editable take's capture clock; the presentation record is one byte
// shorter): their names are the video's stem and these.
constexpr std::string_view kLongestRecordExtension = "persona-clock.json";

// Whether the names of --out and of the records kept beside it fit the
// limit of its file system for one name.
Result<void> out_name_fits(const fs::path& out) {
    long limit = ::pathconf(out.parent_path().c_str(), _PC_NAME_MAX);
    if (limit <= 0) limit = NAME_MAX;
    const size_t name = out.filename().native().size();
    const fs::path record = fs::path(out.filename()).replace_extension(std::string(kLongestRecordExtension));
    const size_t longest = std::max(name, record.native().size());
    if (longest <= size_t(limit)) return {};
    const size_t allowed = size_t(limit) - (longest - name);
    return failf("cannot record to {}: its name has {} bytes, and the records kept beside the video (such as "
                 "NAME.{}) need it to have at most {}, as the file system allows {} bytes in a name",
                 out.string(), name, kLongestRecordExtension, allowed, limit);
}

// --out made for this take, or the mistake in it in words.
Result<sys::ReservedFile> reserve_out(const fs::path& out) {
    TRY(out_name_fits(out));
    auto made = sys::ReservedFile::make(out, 0644);
    if (made) return made;
    const int err = made.error().os_code();
    switch (err) {
    case EEXIST:
        return failf("{} already exists; choose another path", out.string());
    case EISDIR:
        return failf("cannot record to {}: it names a folder, not a file", out.string());
    case ENOENT:
    case ENOTDIR:
    case EACCES:
    case EPERM:
    case EROFS:
        return failf("cannot record to {}: {}", out.string(), paths::folder_fault(out.parent_path(), err));
    default:
        return failf("cannot record to {}: {:#}", out.string(), made.error());
    }
}

// The take from the grant to the summary; the caller records the outcome.
// The settings the take runs with; a file that cannot be read or parsed is
// said, since its audio effects and capture resolution are then not used.
config::Config settings_for_the_take() {
    const fs::path path = paths::config_path();
    auto loaded = config::Config::load_at(path);
    if (loaded) return std::move(*loaded);
    say(fmt::format("settings file {} could not be read, so this take runs on the default settings: {:#}",
                    path.string(), loaded.error()));
    return config::Config::defaults();
}

// The mistakes of the command line itself, which no desktop can mend, told
// before one is looked for. A take never replaces or removes anything of the
// user's: --out is made now, before the countdown, by the exclusive create
// that the writer then takes over, so a mistake in it is told at once.
Result<std::optional<sys::ReservedFile>> check_before_the_desktop(const RecordArgs& args) {
    if (args.synthetic_bubble && !args.remote) return fail("--synthetic-bubble requires --remote");
    if (args.secs > kMaxTakeSecs) return failf("--secs must be at most {} (a year)", kMaxTakeSecs);
    std::optional<sys::ReservedFile> reserved;
    if (args.out) reserved.emplace(TRY(reserve_out(*args.out)));
    return reserved;
}

Result<void> record_take(const RecordArgs& args, session::Engine& engine, const diag::Diag& diagnostics) {
    // Ctrl-C, a kill and a closed terminal end the take as its deadline
    // would; the handlers only count, the loop below looks.
    if (!sys::stop_signals::install()) return fail("could not install the stop signal handlers");
    // A wait on the sound server hears them too: a server that says nothing
    // holds the command no longer than a signal's poll.
    sound::InterruptScope signals_heard([] { return sys::stop_signals::pending(); });

    // The guard marks a bundle failed on every way out that does not
    // complete it, so no failure of ours leaves it "recording".
    recordings::Take bundle = args.out ? TRY(recordings::begin_take(*args.out))
                                       : TRY(paths::begin_take(paths::default_out_dir()));
    const fs::path& path = bundle.video;
    auto stop_requested = [] {
        const sys::stop_signals::Requests r = sys::stop_signals::take();
        return r.count > 0 ? r.last : 0;
    };

    (void)rss::avoid_huge_pages();
    say("idle RSS " + mib(rss::resident_kib().value_or(0)));
    say("starting screen capture");
    // A stop while the desktop's sharing dialog waits withdraws the
    // dialog's request and ends the command at once.
    int stopped_before = 0;
    auto stop_before = [&] {
        if (!stopped_before) stopped_before = stop_requested();
        return stopped_before != 0;
    };
    std::unique_ptr<session::Source> grant;
    if (auto asked = engine.grant_display_asking(std::nullopt, stop_before)) {
        if (stopped_before) {
            return failf("stopped by {} before the take began", sys::stop_signals::name(stopped_before));
        }
        grant = TRY(std::move(*asked));
    } else {
        grant = TRY(engine.grant_display(std::nullopt));
    }
    std::string current = grant->display_id();

    std::optional<persona::capture::BubbleSlot> slot;
    synthetic::Placement placement;
    if (args.synthetic_bubble) {
        slot.emplace();
        placement = synthetic::bubble_desktop(current);
    }

    // The sound sources flow through the countdown, so the take's first
    // words are in it.
    session::Audio sound;
    sound.mic = args.mic;
    sound.system_audio = args.system_audio;
    grant->open_sound(sound);

    for (int n = 3; n >= 1; --n) {
        say(std::to_string(n));
        for (const auto until = Clock::now() + 1s; Clock::now() < until;) {
            if (int signo = stop_requested()) {
                return failf("stopped by {} before the take began", sys::stop_signals::name(signo));
            }
            std::this_thread::sleep_for(kLoopPoll);
        }
    }

    const config::Config settings = settings_for_the_take();
    session::Audio audio;
    audio.mic = args.mic;
    audio.system_audio = args.system_audio;
    audio.effects = settings.audio_effects;
    audio.editable = settings.features.persona;
    audio.bubble = slot;
    frame::Framing framing{frame::Frame::Native, settings.capture_resolution, frame::Crop{}};
    std::unique_ptr<session::Recording> recording =
        TRY(engine.start(std::move(grant), path, audio, framing, diagnostics, args.stream));
    const bool streaming = recording->has_stream();
    auto next_snapshot = Clock::now() + kStreamSnapshot;
    bool stream_exited = false;
    auto print = [&](const session::StreamStatus& s) {
        print_stream_status(s);
        if (s.state.is(stream::StreamState::Kind::Ended)) stream_exited = true;
    };
    auto print_stream = [&] {
        if (!streaming) return;
        for (const auto& s : recording->stream_updates()) print(s);
        if (Clock::now() < next_snapshot) return;
        next_snapshot = Clock::now() + kStreamSnapshot;
        if (auto s = recording->stream_snapshot()) print(*s);
    };

    // The file begins with the first picture, which a busy machine may
    // deliver a while after the capture started; the take's length counts
    // from there too. Without one the writer says so at the end.
    synthetic::Feed feed;
    int stopped_by = 0;
    for (const auto until = Clock::now() + kFirstPictureWait;;) {
        if (slot) feed.tick(*slot, placement);
        if (recording->pictures_started() || Clock::now() >= until) break;
        if ((stopped_by = stop_requested())) break;
        linux_rt::run_main_queue_for(kFirstPicturePoll);
    }

    auto sampler_stop = std::make_shared<std::atomic<bool>>(false);
    rss::Sampler sampler = rss::sampler(sampler_stop);

    const auto started = Clock::now();
    const auto deadline = started + std::chrono::seconds(args.secs);
    // Where the file's cut came, as the time since the start: the pause and
    // resume lines state the very span the file leaves out, not the rounds
    // that asked for it (stopping the pictures first takes up to a frame).
    // The capture clock is the host's monotonic one, as the steady clock is.
    auto cut_elapsed = [&](const session::Cut& cut) {
        return std::chrono::nanoseconds(cut.at_ns) - started.time_since_epoch();
    };
    schedule::Schedule schedule(args.switches);
    bool pause_done = false, resume_done = false;
    bool remote_tried = false, remote_active = false, return_tried = false;
    auto display_ids = [] {
        std::vector<std::string> ids;
        for (const auto& d : displays::list()) ids.push_back(d.id);
        return ids;
    };
    // A take that ends in a failure (a lost display, a full disk) keeps the
    // whole file its stop left; the command says what that is and where.
    auto keep_taken = [&](const record::Stats& stats) { say("cut short: " + session::keep_cut_short(bundle, stats)); };
    auto stop_and_fail = [&](std::string text) -> Result<void> {
        if (auto stats = recording->stop()) keep_taken(*stats);
        recording.reset();
        return std::unexpected(session::stop_failed(bundle, Error(std::move(text))));
    };

    while (!stopped_by && Clock::now() < deadline) {
        if ((stopped_by = stop_requested())) break;
        if (slot) feed.tick(*slot, placement);
        const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started);
        if (args.pause) {
            if (!pause_done && elapsed >= args.pause->from) {
                auto p = recording->pause();
                if (!p) return stop_and_fail(fmt::format("pause capture: {:#}", p.error()));
                pause_done = true;
                say(fmt::format("scheduled pause at={:.3f}", secs_of(cut_elapsed(*p))));
            } else if (pause_done && !resume_done && elapsed >= args.pause->until) {
                auto r = recording->resume();
                if (!r) return stop_and_fail(fmt::format("resume capture: {:#}", r.error()));
                resume_done = true;
                say(fmt::format("scheduled resume at={:.3f}", secs_of(cut_elapsed(*r))));
            }
        }
        schedule.apply(elapsed, *recording, current, display_ids);
        if (args.remote) {
            if (!remote_tried && elapsed >= args.remote->from) {
                remote_tried = true;
                if (auto s = recording->switch_remote(args.remote->target); s) {
                    remote_active = true;
                } else {
                    say(fmt::format("remote switch failed: {:#}", s.error()));
                }
            }
            if (remote_active && !return_tried && elapsed >= args.remote->until) {
                return_tried = true;
                if (auto back = recording->switch_display(current); back) {
                    remote_active = false;
                } else {
                    say(fmt::format("return to local display failed: {:#}", back.error()));
                }
            }
        }
        if (auto stalled = recording->poll_remote_notice(); stalled && !stalled->empty()) say(*stalled);
        if (auto sound = recording->poll_sound_notice()) say(*sound);
        if (auto lost = recording->poll_remote_status()) {
            say("remote source lost: " + lost->message);
            say(lost->message);
            remote_active = false;
            return_tried = true;
        }
        if (auto error = recording->poll_error()) return stop_and_fail(*error);
        if (auto ended = recording->poll_ended()) {
            say(*ended);
            break;
        }
        print_stream();
        // The last round ends at the deadline, not up to a poll later.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        linux_rt::run_main_queue_for(std::clamp(left, 0ms, kLoopPoll));
    }
    if (stopped_by) {
        say(fmt::format("stopped early by {} at {:.1f} s of {} s", sys::stop_signals::name(stopped_by),
                        secs_of(Clock::now() - started), args.secs));
    }
    say("saving");
    // The take is as long as it was asked to be: the way back from a remote
    // display (its goodbye, the end of its ssh) comes after its end.
    recording->mark_end();
    if (remote_active) (void)recording->switch_display(current);

    auto stats = recording->stop();
    if (streaming) await_stream_exit(*recording, stream_exited);
    recording.reset();
    if (!stats) return std::unexpected(session::stop_failed(bundle, std::move(stats.error())));
    if (stats->cut_short) {
        keep_taken(*stats);
        return fail(*stats->cut_short);
    }
    // Where the video is now: its bundle may have been renamed or moved.
    stats->path = TRY(session::save_take(bundle, *stats, [](const fs::path& video) {
        return bubble::avatar::sidecar::write_take_sidecar(video, false, {}, {}, {});
    }));
    record::fact_encode_file(diagnostics, *stats);
    if (stats->notice) say(*stats->notice);

    sampler_stop->store(true);
    const rss::Usage usage = sampler.join();
    const uint64_t cap = rss_cap_kib(stats->width, stats->height, audio.editable ? 2 : 1,
                                     media::x264_thread_rule(int(stats->width), int(stats->height), audio.editable ? 2 : 1));
    // The writer's own count: captured less written would take the repeat
    // of the last picture for a kept one and frames after the end for drops.
    say(fmt::format("wrote {} encoder={} audio={} frames_in={} frames_out={} drops={}{}", stats->path.string(),
                    stats->encoder, audio_text(stats->mic, stats->system_audio), stats->frames_in,
                    stats->frames_out, stats->drops, gap_fields(*stats)));
    say(fmt::format("RSS start={} peak={} last={} cap={}{}", mib(usage.start_kib), mib(usage.peak_kib),
                    mib(usage.last_kib), mib(cap),
                    rss::kResidentIsProgramsOwn ? "" : " (not checked in a sanitizer build)"));
    // The share of the cap beyond the program's own base, beside what the
    // take's work held (its heap and shared memory, counted alike in a
    // sanitizer build).
    say(fmt::format("working set peak={} cap beyond the base={}", mib(usage.working_peak_kib),
                    mib(cap - kRssCapBaseKib)));
    if (rss::kResidentIsProgramsOwn && usage.peak_kib > cap) {
        return failf("RSS cap exceeded (peak {} > {})", mib(usage.peak_kib), mib(cap));
    }
    return {};
}

}  // namespace

Result<void> reach_session() {
    if (portal::capture_path() == portal::CapturePath::Portal) return {};
    if (const char* named = std::getenv("DISPLAY"); named && *named) return {};
    user_desktop::SystemSources sources;
    const user_desktop::Desktop found = TRY(user_desktop::find_desktop(sources));
    const user_desktop::Account& me = sources.account();
    for (const std::string& note : found.notes) say(note);
    if (found.x) {
        ::setenv("DISPLAY", found.x->display.c_str(), 1);
        if (found.x->authority) ::setenv("XAUTHORITY", found.x->authority->c_str(), 1);
    }
    if (!found.wayland_display) {
        say(fmt::format("recording the X11 desktop on {} (found in {})", found.x->display, found.source));
        return {};
    }
    ::setenv("WAYLAND_DISPLAY", found.wayland_display->c_str(), 1);
    ::setenv("XDG_SESSION_TYPE", "wayland", 1);
    // The portal is asked over the session's own bus, which the search
    // checked is this user's socket.
    ::setenv("XDG_RUNTIME_DIR", me.runtime_dir.c_str(), 0);
    if (found.bus && !me.bus_address) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", platform::dbus::socket_address(*found.bus).c_str(), 1);
    }
    say(fmt::format("recording the Wayland desktop on {} through its portal (found in {})", *found.wayland_display,
                    found.source));
    if (found.x) {
        say(fmt::format("its displays are named through XWayland's {}", found.x->display));
    } else {
        say(fmt::format("its screens are recorded as shared-N: {}", found.no_x));
    }
    return {};
}

Result<void> cli_record(const RecordArgs& args, const std::function<std::unique_ptr<session::Engine>()>& make_engine) {
    linux_rt::set_main_thread();
    // The command line's own mistakes come first on any machine, then the
    // desktop is found, still before any thread starts (it sets the
    // environment).
    auto reserved = check_before_the_desktop(args);
    Result<void> reached = reserved ? reach_session() : Result<void>(std::unexpected(reserved.error()));
    diag::Diag diagnostics = diag::Diag::from_env();
    if (diagnostics.on()) {
        say(fmt::format("diagnostics {}", std::getenv(std::string(diag::kEnvVar).c_str())));
        diagnostics.fact("session.kind", "cli");
        // The camera settings a take of this user would run with, and the
        // effects' state before any frame was measured.
        diagnostics.fact("camera.effects", bubble::processor::effects_fact_value(config::Config::load().camera_effects));
        diagnostics.fact("camera.bypass", bubble::processor::bypass_fact_value(bubble::processor::Budget{}));
    }
    // Said once diagnostics have started, so a refusal is in their report.
    Result<void> result = reached;
    if (result) {
        std::unique_ptr<session::Engine> engine = make_engine();
        result = record_take(args, *engine, diagnostics);
    }
    diagnostics.set_outcome(result ? "saved" : "failed");
    diag::Diag::finish_logged(std::move(diagnostics));
    return result;
}

}  // namespace virodada::cli
