/*
 * Opens a camera, settles its mode and turns device pictures into mirrored RGB frames for the
 * feed. A session walks the ranked modes until one reads back as requested, or else keeps the
 * device's current mode. It then starts the device with a shared delegate: pictures go from the
 * delegate to the frame slot, and errors return through it to the session's 50 ms polling loop.
 * That loop also watches stop, the generation and the wait for a first frame, and an outer step
 * reopens a silent camera once.
 */
#include "bubble/capture/session.hpp"

#include <cmath>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include "base/lines.hpp"

namespace virodada::bubble::capture {

using modes::CameraMode;
using nlohmann::json;

namespace {

bool usable(float fps) { return std::isfinite(fps) && fps > 0; }

// The tolerance lets 29.97 match 30, a gap of 0.03, but not 25. A mode with an unusable rate
// matches nothing, not even itself.
bool same_mode(const CameraMode& a, const CameraMode& b) {
    return usable(a.fps) && usable(b.fps) && a.width == b.width && a.height == b.height && a.format == b.format &&
           std::fabs(double(a.fps) - double(b.fps)) < 0.05;
}

json mode_json(const CameraMode& m) {
    return {{"width", m.width}, {"height", m.height}, {"fps", modes::fps_fact(m.fps)}, {"format", modes::label(m.format)}};
}

modes::Duration duration(v4l2::Interval i) { return {int64_t(i.num), int32_t(i.den)}; }

// An interval is seconds per frame, so the rate is its inverse: 1/30 gives 30 and 1001/30000 gives
// about 29.97. A zero in either part gives 0, which `usable` refuses.
double rate(v4l2::Interval i) { return i.num && i.den ? double(i.den) / double(i.num) : 0.0; }

// The longest interval is the lowest rate, so the order flips: intervals from 1/30 to 1/5 become
// rates from 5 to 30.
std::vector<modes::RateRange> ranges(const v4l2::FormatEntry& e) {
    std::vector<modes::RateRange> out;
    for (const auto& t : e.times)
        out.push_back({rate(t.longest), rate(t.shortest), duration(t.shortest), duration(t.longest)});
    return out;
}

// The device has a single active interval, so it is passed for both durations.
std::optional<CameraMode> readback(v4l2::CaptureDevice& dev) {
    auto a = dev.active();
    if (!a) return std::nullopt;
    return modes::readback_mode(a->width, a->height, label_code(a->code), duration(a->interval),
                                duration(a->interval));
}

void say(const Env& env, const std::string& text) {
    if (env.log)
        env.log(text);
    else
        line(text);
}

void pause(const Env& env, std::chrono::milliseconds d) {
    if (env.sleep)
        env.sleep(d);
    else
        std::this_thread::sleep_for(d);
}

// Stop and a changed generation are treated alike: the session ends quietly, without an error.
bool interrupted(const Inputs& in) { return in.stop.load() || in.generation_cell.load() != in.generation; }

// What the frame handler shares with the session; it lives as long as the
// longer of the two.
struct Delegate {
    // Borrowed from the session's caller. The handlers' shared pointer can keep the delegate alive
    // longer than these inputs, so the device must be stopped before the session returns.
    const Inputs* in = nullptr;
    std::function<frame::Instant()> now;
    // False until the device has started and again before it is stopped; pictures arriving outside
    // that span are dropped.
    std::atomic<bool> running{false};
    std::atomic<bool> got_frame{false};
    uint64_t seen_epoch = 0;
    bool delivered_reported = false;
    // The cadence of the current attachment.
    std::optional<frame::Instant> first_at;
    uint64_t frames = 0;
    bool done = false;
    std::mutex error_mu;
    std::optional<Error> error;

    void on_frame(const v4l2::DeviceFrame& f) {
        if (!running.load()) return;
        auto [epoch, diag] = in->control.snapshot();
        // A new epoch means other diagnostics were attached, so the format is reported again and
        // the cadence count starts over.
        if (epoch != seen_epoch) {
            seen_epoch = epoch;
            delivered_reported = false;
            first_at.reset();
            frames = 0;
            done = false;
        }
        frame::Instant t = now();
        if (diag.on()) {
            if (!std::exchange(delivered_reported, true))
                diag.fact("camera.delivered", {{"width", f.width},
                                               {"height", f.height},
                                               {"stride", f.stride},
                                               {"pixel_format", modes::fourcc_label(label_code(f.code))}});
            if (!done) {
                if (!first_at) {
                    first_at = t;
                    frames = 1;
                } else {
                    ++frames;
                    double s = std::chrono::duration<double>(t - *first_at).count();
                    // The first picture at or past two seconds closes the measurement, and `done`
                    // keeps it to one report per attachment.
                    if (s >= 2.0) {
                        diag.fact("camera.cadence", {{"frames", frames}, {"seconds", s}, {"fps", double(frames) / s}});
                        done = true;
                    }
                }
            }
        }
        // The last row may come without its padding. At 640x480 with a stride of 2624, 2624 * 479
        // + 2560 = 1259456 bytes are enough. The height is tested first because height - 1 would
        // wrap at 0.
        if (f.code != v4l2::kBgra || f.width < 1 || f.height < 1 || !f.data ||
            f.size < size_t(f.stride) * (f.height - 1) + size_t(f.width) * 4)
            return;
        frame::RgbImage img(f.width, f.height);
        for (uint32_t y = 0; y < f.height; ++y) {
            const uint8_t* s = f.data + size_t(y) * f.stride;
            uint8_t* d = img.row(y);
            // Mirrored: the last source pixel comes first.
            for (uint32_t x = 0; x < f.width; ++x) {
                // In a row of 4 pixels, x = 0 reads pixel 3 at byte 12. The source order is blue,
                // green, red, alpha; the copies below reverse the colours and drop the alpha.
                const uint8_t* p = s + size_t(f.width - 1 - x) * 4;
                d[x * 3] = p[2];
                d[x * 3 + 1] = p[1];
                d[x * 3 + 2] = p[0];
            }
        }
        // The time was taken before the conversion, and the same value stamps both the tracking
        // state and the frame.
        in->control.with([&](feed::CtlState& st) { st.last_frame = std::pair{t, in->generation}; });
        in->frame_slot.set(frame::CameraFrame{std::move(img), t, in->generation});
        // Set only for a picture that was converted, so a camera sending unusable ones still runs
        // into the first-frame wait.
        got_frame.store(true);
    }

    void on_error(const Error& e) {
        std::lock_guard lock(error_mu);
        // The first error is kept, as later ones may just follow from it.
        if (!error) error = e;
    }
};

}  // namespace

// V4L2 puts the first character in the lowest byte, so YUYV is 0x56595559 and becomes 0x59555956
// here.
uint32_t label_code(uint32_t v4l2_code) { return __builtin_bswap32(v4l2_code); }

Result<SessionResult> capture_session(const Inputs& in, const OpenDevice& open, const Env& env) {
    auto device = TRY(open(in.camera_id));
    v4l2::CaptureDevice& dev = *device;

    struct Candidate {
        CameraMode mode;
        v4l2::FormatEntry entry;
        bool tried = false;
    };
    std::vector<Candidate> candidates;
    for (const v4l2::FormatEntry& e : dev.formats())
        if (auto m = modes::candidate_mode(e.width, e.height, label_code(e.code), ranges(e)))
            candidates.push_back({*m, e});
    std::vector<CameraMode> all;
    for (const Candidate& c : candidates) all.push_back(c.mode);

    std::optional<CameraMode> chosen;
    std::string via;
    for (const CameraMode& mode : modes::rank_modes(all, in.target_side)) {
        in.control.remember_session_fact("camera.format.try", mode_json(mode));
        if (!usable(mode.fps)) continue;
        Candidate* pick = nullptr;
        // Finds the device entry behind a ranked mode. The tried flag lets two entries with the
        // same mode have a turn each instead of the first being set twice.
        for (Candidate& c : candidates)
            if (!c.tried && usable(c.mode.fps) && c.mode.width == mode.width && c.mode.height == mode.height &&
                c.mode.format == mode.format && std::fabs(double(c.mode.fps) - double(mode.fps)) < 0.05) {
                pick = &c;
                break;
            }
        if (!pick) continue;
        pick->tried = true;
        auto d = modes::frame_duration(ranges(pick->entry), mode.fps);
        // Both parts must be positive before they are cast to unsigned for the interval below.
        if (!d || d->value <= 0 || d->timescale <= 0) continue;
        if (auto set = dev.set_format(pick->entry.width, pick->entry.height, pick->entry.code,
                                      {uint32_t(d->value), uint32_t(d->timescale)});
            !set) {
            say(env, "virodada: camera set format: " + set.error().to_string());
            continue;
        }
        // A V4L2 driver may accept a request and adjust it, so success is judged by what the
        // device reports, pixel code included.
        auto active = dev.active();
        auto back = readback(dev);
        if (active && active->code == pick->entry.code && back && same_mode(*back, mode)) {
            chosen = mode;
            via = "activeFormat";
            break;
        }
        json rejected = {{"ok", false}, {"reason", "readback mismatch"}};
        rejected["width"] = back ? json(back->width) : json(nullptr);
        rejected["height"] = back ? json(back->height) : json(nullptr);
        rejected["fps"] = back ? modes::fps_fact(back->fps) : json(nullptr);
        rejected["format"] = back ? json(modes::label(back->format)) : json(nullptr);
        rejected["subtype"] = active ? json(modes::fourcc_label(label_code(active->code))) : json(nullptr);
        rejected["wanted_subtype"] = modes::fourcc_label(label_code(pick->entry.code));
        in.control.remember_session_fact("camera.format.try", std::move(rejected));
    }
    if (!chosen) {
        // V4L2 has no session presets: the device keeps the mode it has.
        via = "default";
        // This can be empty too, when the device reports no active mode; the session still goes on
        // to start it.
        chosen = readback(dev);
    }

    // Read once more because this is the mode the feed publishes, and observe_target compares its
    // shorter side with the side the view needs. If it no longer matches the mode picked above,
    // `via` becomes "sessionOverride".
    if (auto back = readback(dev)) {
        in.delivered_mode_slot.set(*back);
        bool retained = chosen && same_mode(*chosen, *back);
        if (via == "activeFormat" && !retained) via = "sessionOverride";
        std::string fps = usable(back->fps) ? fmt::format("{:.2f}", back->fps) : "unknown";
        say(env, fmt::format("virodada: camera {}x{} {} {} fps via {} retained={}", back->width, back->height,
                             modes::label(back->format), fps, via, retained));
        json f = mode_json(*back);
        f["via"] = via;
        f["output_pixel_format"] = "32BGRA";
        f["chosen_width"] = chosen ? json(chosen->width) : json(nullptr);
        f["chosen_height"] = chosen ? json(chosen->height) : json(nullptr);
        f["chosen_fps"] = chosen ? modes::fps_fact(chosen->fps) : json(nullptr);
        f["chosen_format"] = chosen ? json(modes::label(chosen->format)) : json(nullptr);
        f["retained"] = retained;
        f["retained_scope"] = "dimensions_format_rate";
        f["input_priority"] = false;
        in.control.remember_session_fact("camera.format.accepted", std::move(f));
    } else if (chosen) {
        json f = mode_json(*chosen);
        f["via"] = via;
        f["input_priority"] = false;
        in.control.remember_session_fact("camera.format.chosen", std::move(f));
    }

    auto delegate = std::make_shared<Delegate>();
    delegate->in = &in;
    delegate->now = env.now;
    delegate->seen_epoch = in.control.snapshot().first;
    TRY_CTX(dev.start([delegate](const v4l2::DeviceFrame& f) { delegate->on_frame(f); },
                      [delegate](const Error& e) { delegate->on_error(e); }),
            "start the camera");
    delegate->running.store(true);

    Result<SessionResult> result = SessionResult{};
    // Taken after the device has started, so time spent opening it and trying modes does not count
    // towards the first-frame wait.
    const frame::Instant started = env.now();
    while (true) {
        pause(env, std::chrono::milliseconds(50));
        // Checked ahead of the error, so a device that fails while the feed is being stopped or
        // restarted reports nothing.
        if (interrupted(in)) break;
        {
            std::lock_guard lock(delegate->error_mu);
            if (delegate->error) {
                result = std::unexpected(*delegate->error);
                break;
            }
        }
        // Once a picture has come, the session runs until it is stopped: a
        // camera that pauses comes back by itself, and the view says
        // "Waiting for camera frames" meanwhile.
        if (!delegate->got_frame.load() && env.now() - started >= kFirstFrameWait) {
            result = SessionResult{true};
            break;
        }
    }
    // No frame handler runs once `stop` has returned.
    delegate->running.store(false);
    dev.stop();
    return result;
}

// Interruption is checked around both sessions, so a stopped or restarted feed is neither reopened
// nor blamed for sending nothing. Errors from either session are passed up at once; only silence
// earns the second try, and a camera silent twice has been given five seconds each time.
Result<void> with_first_frame_retry(const Inputs& in, const OpenDevice& open, const Env& env) {
    if (interrupted(in)) return {};
    auto first = TRY(capture_session(in, open, env));
    if (!first.no_frames || interrupted(in)) return {};
    say(env, "virodada: camera sent no frames; reopening once");
    in.control.remember_session_fact("camera.startup.retry", {{"reason", "no frames"}});
    // The mode belonged to the closed session; left in place, it would still be used to judge new
    // target sides.
    in.delivered_mode_slot.clear();
    if (interrupted(in)) return {};
    auto second = TRY(capture_session(in, open, env));
    // classify_error looks for "no video frames" in this text, so the two must change together.
    if (second.no_frames && !interrupted(in)) return fail("camera started but sent no video frames after restarting");
    return {};
}

Result<void> capture_loop(const Inputs& in, const OpenDevice& open, const Env& env) {
    // Linux asks no permission: a node the user may not open says so when it
    // is opened.
    return with_first_frame_retry(in, open, env);
}

}  // namespace virodada::bubble::capture
