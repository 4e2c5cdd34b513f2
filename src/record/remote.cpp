/*
 * Records another computer's display by running a child process and feeding the pictures it sends
 * to the recording writer. `spawn` starts the child and three threads: one decodes its output and
 * pushes the pictures, one turns its standard error into presence state and failure texts, and one
 * writes its input from a bounded queue. They share the presence state, the host geometry, the
 * stop, streaming and paused flags, and a status slot that keeps the first text until it is taken.
 * `spawn` returns when the first picture is decoded or the start has failed. `shutdown` says
 * goodbye, waits for the child and only then joins the threads.
 */
#include "record/remote.hpp"

#include <turbojpeg.h>
#include <unistd.h>

#include <charconv>
#include <cctype>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ranges>
#include <span>
#include <thread>

#include "base/sys/child.hpp"
#include "base/sys/sys.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "native/remote_decode/decoder.hpp"
#include "paired/command.hpp"
#include "presence/presence.hpp"
#include "remote/probe.hpp"
#include "remote/ssh.hpp"

namespace virodada::record::remote {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace pc = persona::capture;

constexpr size_t kReadPiece = 65536;
constexpr int kMaxInflightImages = 4;
// At most about 15 bubble images a second (1000 / 67), however fast pictures are decoded.
constexpr auto kImageEvery = 67ms;
constexpr auto kExitPoll = 20ms;
// A fraction of the host display, not points: on a display 1920 points wide, 0.005 is 9.6 points.
constexpr float kMoveThreshold = 0.005f;
// Both the rate asked of the far side and the rate the decoder is set up with, so the two must
// stay one value.
constexpr uint32_t kFps = 30;
constexpr auto kStderrGrace = 1s;
// A serve that repeats an event is not echoed into our log without end.
constexpr int kLinesPerEvent = 2;

// Bubble images waiting in the control queue: `queue_bubble_frame` counts one in, `control_body`
// counts it out when it takes it. It is one count for the whole process, not one for each remote.
std::atomic<int> g_jpeg_inflight{0};
std::atomic<bool> g_warned_drop{false};

void say(const std::string& line) { presence::log_line(line); }

// The reader's single answer to `spawn`: the first picture was decoded, or the text of why none
// will come.
struct Ready {};
struct Failed {
    std::string text;
};
using Startup = std::variant<Ready, Failed>;

// The sizes must be above zero as well as finite, because `placement` divides by them.
bool finite_rect(const capture::Rect& r) {
    return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && std::isfinite(r.height) &&
           r.width > 0 && r.height > 0;
}

// The first host display whose half-open extent holds the bubble's centre.
const capture::Rect* display_under(const pc::Bubble& b, const std::vector<capture::Rect>& displays) {
    // Written as `!(size > 0)`; the finite checks before it keep NaN and infinity out of the
    // centre computed below.
    if (!std::isfinite(b.x) || !std::isfinite(b.y) || !std::isfinite(b.size) || !(b.size > 0)) return nullptr;
    const double cx = b.x + b.size / 2, cy = b.y + b.size / 2;
    for (const auto& d : displays) {
        // Half-open means a centre on a shared edge has one owner: with displays at 0 to 1920 and
        // 1920 to 3840, a centre at x = 1920 belongs to the second.
        if (cx >= d.x && cx < d.x + d.width && cy >= d.y && cy < d.y + d.height) return &d;
    }
    return nullptr;
}

// Halves go away from zero: 2.5 gives 3 and -2.5 gives -3. The value must fit 64 bits, which
// `preview_region` ensures by its 4e9 bound before calling.
int64_t round_away(double v) { return int64_t(std::llround(v)); }

bool fits_i32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

// Drops the image instead of waiting, so the reader is never held up by a slow far side. The count
// is raised first and taken back when it was already full: with four waiting, `fetch_add` returns
// 4 and the fifth is refused. A send the queue refuses must give its place back too, or the count
// would creep up until no image passed.
void queue_bubble_frame(const ControlQueue::Sender& queue, std::shared_ptr<const pc::Image> image) {
    if (g_jpeg_inflight.fetch_add(1) >= kMaxInflightImages) {
        g_jpeg_inflight.fetch_sub(1);
        return;
    }
    if (!queue.try_send(ControlOutbound(std::move(image)))) g_jpeg_inflight.fetch_sub(1);
}

// The reader's presence step after frames were decoded.
void send_presence_and_bubble(const ControlQueue::Sender& queue, LastSent& last, const SharedPresence& presence,
                              const Geometry& geometry, const std::optional<pc::BubbleSlot>& slot, bool paused,
                              Clock::time_point& next_image, bool force) {
    std::optional<pc::Bubble> bubble;
    if (slot) bubble = slot->get();
    // The presence lock is released before the geometry lock is taken. Keep them one after the
    // other, here and in the other methods, so that no lock order can arise between the threads.
    auto [has_bubble_feature, rect] = presence->with([](PresenceState& p) {
        bool feature = false;
        for (const auto& f : p.features) feature = feature || f == presence::kFeatureBubble;
        return std::pair{feature, p.bubble_rect};
    });
    auto place = geometry->with([&](BubbleGeometry& g) {
        // Copied only when there is one: a far side that has sent no rectangle must not erase what
        // the geometry holds.
        if (rect) g.remote_rect = rect;
        return placement(bubble, g.displays);
    });
    queue_presence_update(queue, last, place, paused, force);
    const auto now = Clock::now();
    if (has_bubble_feature && now >= next_image) {
        if (bubble && bubble->image) queue_bubble_frame(queue, bubble->image);
        // The next slot is set even when there was no image or the queue refused it, so a refused
        // image is not tried again on the very next picture.
        next_image = now + kImageEvery;
    }
}

// serve's standard error: presence events and failures.
// `done` closes when the body returns.
void stderr_body(sys::Fd fd, std::shared_ptr<StatusSlot> status, SharedPresence presence, std::string label,
                 std::optional<Channel<std::string>::Sender> hint, [[maybe_unused]] Channel<int>::Sender done) {
    // Bytes read but not yet used. One read may bring several lines or part of one, so the inner
    // loop reads only when no whole line is left here.
    std::string pending;
    std::vector<std::byte> buf(presence::kReaderBuffer);
    bool shown_plain = false;
    // A line over the limit is skipped to its end, and the pipe is still
    // drained: serve never blocks on a full standard error.
    bool skipping = false;
    int started_lines = 0, hello_lines = 0;
    for (;;) {
        size_t nl;
        while ((nl = pending.find('\n')) == std::string::npos) {
            if (pending.size() > presence::kMaxLine) {
                skipping = true;
                pending.clear();
            }
            auto got = sys::read(fd.get(), buf);
            // The end of the pipe ends the thread; a last piece without its newline is dropped.
            if (!got || *got == 0) return;
            pending.append(reinterpret_cast<const char*>(buf.data()), *got);
        }
        // The limit counts the newline. When `skipping` is set, what stands before this newline is
        // only the tail of an overlong line, so it is thrown away and the next line is read
        // normally.
        if (skipping || nl + 1 > presence::kMaxLine) {
            skipping = false;
            pending.erase(0, nl + 1);
            continue;
        }
        std::string raw = pending.substr(0, nl + 1);
        pending.erase(0, nl + 1);
        std::string line(trim_white_space(replace_invalid_utf8(raw)));
        if (line.empty()) continue;
        auto parsed = presence::parse_serve_to_host_line(line);
        if (!parsed) {
            // An answer that prints its usage did not understand the command line it was given,
            // which is taken as an older program there. The text goes to the status for a running
            // take, and to the hint, which `spawn` prefers over every other reason.
            if (remote_ssh::is_usage_line(line)) {
                std::string older =
                    fmt::format("Virodada on {} is an older version than this one. Update it there, then check again.",
                                label);
                status->set_once(fmt::format("Remote stream from {} failed: {}", label, older));
                if (hint) (void)hint->try_send(older);
            } else if (!shown_plain) {
                // Only the first line that is not an event is logged, so a chatty shell or ssh
                // cannot fill the log.
                shown_plain = true;
                say("virodada: remote stderr: " + line);
            }
            continue;
        }
        if (!*parsed) continue;
        std::visit(
            [&](const auto& e) {
                using E = std::decay_t<decltype(e)>;
                namespace s = presence::serve_to_host;
                if constexpr (std::is_same_v<E, s::Started>) {
                    // `preview_region` needs this size to turn the bubble's fractions into pixels;
                    // until it arrives no region is found.
                    presence->with([&](PresenceState& p) { return p.video_size = std::pair{e.width, e.height}; });
                    if (started_lines++ < kLinesPerEvent) {
                        say(fmt::format("virodada: remote started {}x{} @ {} fps via {}", e.width, e.height, e.fps,
                                        e.encoder));
                    }
                } else if constexpr (std::is_same_v<E, s::Error>) {
                    status->set_once(fmt::format("Remote stream from {} failed: {}", label, e.message));
                } else if constexpr (std::is_same_v<E, s::NeedsGrant>) {
                    // serve's own reason, as one line the notice can show.
                    status->set_once(fmt::format("Remote stream from {} needs grant: {}", label,
                                                 machines::probe::first_line(e.message, machines::probe::kGrantMessageLimit)));
                } else if constexpr (std::is_same_v<E, s::PresenceHello>) {
                    presence->with([&](PresenceState& p) { return p.features = e.features; });
                    std::string list;
                    for (const auto& f : e.features) list += (list.empty() ? "\"" : ", \"") + f + "\"";
                    if (hello_lines++ < kLinesPerEvent) say(fmt::format("virodada: remote presence-hello features=[{}]", list));
                } else if constexpr (std::is_same_v<E, s::BubbleRect>) {
                    // Fractions of the remote picture. The reader and `sync_remote_rect` copy it
                    // into the geometry, where `push_remote_sample` reads it.
                    presence->with([&](PresenceState& p) { return p.bubble_rect = RemoteRect{e.x, e.y, e.w, e.h}; });
                }
            },
            **parsed);
    }
}

// The only writer of serve's input.
void control_body(ControlQueue::Receiver queue, sys::Fd fd) {
    bool warned = false;
    for (;;) {
        // Blocks until something is queued. It also ends once the queue is closed, which takes
        // every sender being gone: the runtime's own and the reader's copy.
        auto item = queue.recv();
        if (item.status != RecvStatus::Got) break;
        if (auto* event = std::get_if<presence::HostToRemote>(&*item.value)) {
            if (!presence::write_jsonl(fd.get(), *event)) break;
            // Nothing follows the goodbye: what the reader queues while it
            // stops is dropped, and serve's input closes now.
            if (std::holds_alternative<presence::host_to_remote::Bye>(*event)) break;
            continue;
        }
        auto& image = std::get<std::shared_ptr<const pc::Image>>(*item.value);
        // Counted out before encoding, so the limit covers images still waiting, not the one being
        // worked on.
        g_jpeg_inflight.fetch_sub(1);
        auto jpeg = encode_bubble_jpeg(*image);
        if (!jpeg) {
            if (!warned) say(fmt::format("virodada: encode presence bubble failed: {:#}", jpeg.error()));
            warned = true;
            // An image that cannot be encoded costs only itself; presence updates keep flowing,
            // and the failure is logged once for this thread.
            continue;
        }
        // The line announces how many raw bytes follow, so nothing may be written between it and
        // the JPEG. That is why a single thread owns this descriptor.
        if (!presence::write_jsonl(fd.get(), presence::host_to_remote::Bubble{jpeg->size()})) break;
        if (!sys::write_all(fd.get(), std::as_bytes(std::span(*jpeg)))) break;
    }
    g_jpeg_inflight.store(0);
    // Closing the pipe gives the far side the end of its input, also when the loop ended on a
    // failed write.
    fd.reset();
}

// Everything the reader thread owns or shares. `spawn` fills it by position up to `stderr_done`,
// and neighbours share a type (three strings, three flags), so reordering fields here without
// changing `spawn` would compile and mix them up.
struct ReaderCtx {
    Channel<Startup>::Sender startup;
    ControlQueue::Sender control;
    std::string host, display_label, label;
    std::shared_ptr<StatusSlot> status;
    std::shared_ptr<std::atomic<bool>> stop, streaming, paused;
    std::shared_ptr<writer::Writer> writer;
    SharedPresence presence;
    std::shared_ptr<LastSent> last_sent;
    Geometry geometry;
    std::optional<pc::BubbleSlot> bubble;
    sys::Fd out;
    Channel<int>::Receiver stderr_done;
    std::optional<remote_decode::PictureLimit> limit;
    std::shared_ptr<std::atomic<int64_t>> last_picture;
};

void reader_body(ReaderCtx c) {
    bool sent = false, first = false;
    // Before the first picture a failure goes both to the status and to the waiting `spawn`;
    // afterwards `sent` is set and only the status carries it.
    auto failed = [&](std::string text) {
        c.status->set_once(text);
        if (!sent) c.startup.try_send(Failed{std::move(text)});
        sent = true;
    };
    remote_decode::RemoteDecoder decoder{int(kFps), nullptr, c.limit};
    auto consumer = [&](const media::SampleRef& s) {
        // Checked for each picture, since one read can decode into several and a stop may come
        // between them.
        if (c.stop->load()) return;
        push_remote_sample(*c.writer, s, c.bubble, c.geometry, c.presence);
    };
    Clock::time_point next_image = Clock::now();
    // Runs after each piece that gave pictures. The first one starts the session: local frames are
    // held out through `streaming`, `spawn` is released, and the greeting is queued ahead of the
    // first presence update, which is forced because there is nothing earlier to compare with.
    auto after_frames = [&](size_t frames) {
        if (frames == 0) return;
        // Steady clock ticks, read back by `silent_for`; there, zero means that no picture has
        // come yet.
        c.last_picture->store(Clock::now().time_since_epoch().count());
        bool force = !first;
        if (!first) {
            first = true;
            say(fmt::format("virodada: first picture from {}", c.label));
            c.streaming->store(true);
            if (!sent) c.startup.try_send(Ready{});
            sent = true;
            (void)c.control.try_send(ControlOutbound(presence::HostToRemote(
                presence::host_to_remote::Hello{std::string(presence::kProtocol), c.host, c.display_label})));
        }
        send_presence_and_bubble(c.control, *c.last_sent, c.presence, c.geometry, c.bubble, c.paused->load(),
                                 next_image, force);
    };
    std::vector<std::byte> buf(kReadPiece);
    while (!c.stop->load()) {
        auto got = sys::read(c.out.get(), buf);
        if (!got) {
            // A read that fails after a stop was asked for is part of the shutdown and is not
            // reported.
            if (!c.stop->load()) failed(fmt::format("Remote stream read failed: {}", got.error().to_string()));
            break;
        }
        if (*got == 0) break;
        auto n = decoder.push_bytes(std::span(reinterpret_cast<const uint8_t*>(buf.data()), *got), consumer);
        if (!n) {
            if (!c.stop->load()) failed(fmt::format("Remote decode failed: {:#}", n.error()));
            break;
        }
        after_frames(*n);
    }
    if (c.stop->load()) {
        // After a stop the output is read to its end and thrown away. Without this the child could
        // block on a full pipe and never exit while `shutdown` waits for it.
        while (true) {
            auto got = sys::read(c.out.get(), buf);
            if (!got || *got == 0) break;
        }
    } else {
        // The stream ended by itself. The decoder may still hold pictures back, and for a very
        // short stream the first picture may come only from this flush.
        if (auto n = decoder.flush(consumer); !n) {
            failed(fmt::format("Remote decode flush failed: {:#}", n.error()));
        } else {
            after_frames(*n);
        }
        // serve says why it stopped on its standard error, which may end a
        // moment after its output: its reason goes before ours. The take
        // records its local display again meanwhile.
        c.streaming->store(false);
        (void)c.stderr_done.recv_for(kStderrGrace);
        if (first) {
            c.status->set_once(fmt::format("Remote stream from {} ended; recording the local display", c.label));
        } else {
            failed(fmt::format("Remote stream from {} ended before first frame", c.label));
        }
    }
    // Needed after a stop as well: the last pass of the loop may have set the flag again, for a
    // first picture, after the stopping thread had cleared it.
    c.streaming->store(false);
    c.out.reset();
}

constexpr auto kLeftoverGrace = 2s;
// hostnamectl asks systemd over D-Bus; a computer without it answers at once
// or not at all.
constexpr auto kPrettyNameWait = 1s;
constexpr size_t kPrettyNameCap = 4096;
constexpr auto kLeftoverPoll = 20ms;

}  // namespace

// Finds processes by their command line, asks them to end, gives them two seconds together and
// kills those that remain. Without a match, or when `pgrep` cannot run, it does nothing.
void end_leftover_processes(int owner_pid) {
    // Only this user's processes, and the whole number: owner 12 must not
    // match owner 123. ssh holds the remote command as one argument, its
    // words quoted as the command line builder quotes them.
    auto found = sys::run_to_completion({"pgrep", "-U", std::to_string(::getuid()), "-f", "--",
                                         fmt::format("{} {}( |$)", remote_ssh::quote("--owner-pid"),
                                                     remote_ssh::quote(std::to_string(owner_pid)))},
                                        {.in = sys::Stdio::null()});
    if (!found || !found->status.success()) return;
    const std::string self = std::to_string(sys::current_pid());
    std::vector<int> ending;
    for (std::string_view line : std::views::split(std::string_view(found->out), '\n') |
                                     std::views::transform([](auto r) { return std::string_view(r.begin(), r.end()); })) {
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
        int pid = 0;
        auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), pid);
        // The whole line must be a number above zero: a signal to 0 or to a negative number would
        // reach a process group. This process is left out of its own search.
        if (ec != std::errc() || end != line.data() + line.size() || pid <= 0 || line == self) continue;
        // Only processes that took the signal are waited for; one that has already gone needs
        // nothing more.
        if (sys::send_signal(pid, SIGTERM)) ending.push_back(pid);
    }
    const auto deadline = Clock::now() + kLeftoverGrace;
    while (!ending.empty()) {
        std::erase_if(ending, [](int pid) { return !sys::process_exists(pid); });
        if (ending.empty() || Clock::now() >= deadline) break;
        std::this_thread::sleep_for(kLeftoverPoll);
    }
    for (int pid : ending) (void)sys::send_signal(pid, SIGKILL);
}

void StatusSlot::set_once(std::string text) {
    // The first reason wins, since later ones are mostly consequences of it.
    std::lock_guard lock(mu_);
    if (!text_) text_ = std::move(text);
}

std::optional<std::string> StatusSlot::take() {
    // Empties the slot, so each text is reported once and a later one can be stored again.
    std::lock_guard lock(mu_);
    return std::exchange(text_, std::nullopt);
}

// Turns an RGBA image whose colours are multiplied by their alpha into a JPEG, which has no alpha.
// The buffer must hold four bytes for each pixel; a result over the protocol's size limit is an
// error, so it is never announced to the far side.
Result<std::vector<uint8_t>> encode_bubble_jpeg(const pc::Image& image) {
    if (image.width == 0 || image.height == 0) return fail("presence bubble has zero size");
    if (image.pixels.size() < size_t(image.width) * image.height * 4) return fail("presence bubble image is short");
    // Encoded at the size the bubble slot holds.
    const uint32_t w = image.width, h = image.height;
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    for (size_t i = 0, n = size_t(w) * h; i < n; ++i) {
        const uint8_t* p = &image.pixels[i * 4];
        uint8_t* o = &rgb[i * 3];
        const uint32_t a = p[3];
        // Divides the alpha out again, rounded by adding half of it: alpha 128 and colour 64 give
        // (64 + 16320) / 128 = 128. A colour above its alpha would pass 255 and is capped; alpha 0
        // would divide by zero and becomes black.
        for (int k = 0; k < 3; ++k) o[k] = a == 0 ? 0 : uint8_t(std::min<uint32_t>(255, (a / 2 + p[k] * 255u) / a));
    }
    tjhandle tj = tjInitCompress();
    if (!tj) return fail("create JPEG encoder");
    unsigned char* out = nullptr;
    unsigned long size = 0;
    int rc = tjCompress2(tj, rgb.data(), int(w), int(w * 3), int(h), TJPF_RGB, &out, &size, TJSAMP_420, 80, 0);
    // Read before `tjDestroy`, because the message belongs to the handle.
    std::string why = rc != 0 ? tjGetErrorStr2(tj) : "";
    tjDestroy(tj);
    if (rc != 0) {
        tjFree(out);
        return failf("encode JPEG: {}", why);
    }
    // Copied out because the library allocated the buffer and only `tjFree` may release it.
    std::vector<uint8_t> bytes(out, out + size);
    tjFree(out);
    if (bytes.size() > presence::kMaxBubbleBytes) return fail(std::string(presence::kImageTooLarge));
    return bytes;
}

// Turns the bubble's global points into fractions of the display under its centre, so the far side
// needs no host geometry. The side is a fraction of the width alone: on a 1920x1080 display at
// 0,0, a bubble of 192 at 960,540 becomes 0.5, 0.5 and 0.1. None when the centre is on no display.
std::optional<presence::Bubble> placement(const std::optional<pc::Bubble>& bubble,
                                          const std::vector<capture::Rect>& displays) {
    if (!bubble) return std::nullopt;
    const capture::Rect* d = display_under(*bubble, displays);
    if (!d || !finite_rect(*d)) return std::nullopt;
    return presence::Bubble{float((bubble->x - d->x) / d->width), float((bubble->y - d->y) / d->height),
                            float(bubble->size / d->width)};
}

void queue_presence_update(const ControlQueue::Sender& queue, LastSent& last, std::optional<presence::Bubble> bubble,
                           bool paused, bool force) {
    std::lock_guard lock(last.mu);
    // A change of the paused state or a forced update skips the comparison and is sent even when
    // the bubble stands still.
    if (last.value && last.value->second == paused && !force) {
        const auto& before = last.value->first;
        bool changed = before.has_value() != bubble.has_value();
        if (before && bubble) {
            // Compared with what was last sent, not last seen, so a slow drift adds up: from
            // 0.500, a move to 0.504 is held back and the next one to 0.508 is sent.
            changed = std::fabs(before->x - bubble->x) > kMoveThreshold ||
                      std::fabs(before->y - bubble->y) > kMoveThreshold ||
                      std::fabs(before->side - bubble->side) > kMoveThreshold;
        }
        if (!changed) return;
    }
    // Remembered only when the queue took it; otherwise the next call still sees a change and
    // tries again.
    if (queue.try_send(ControlOutbound(presence::HostToRemote(presence::host_to_remote::Presence{bubble, paused})))) {
        last.value = std::pair{bubble, paused};
    }
}

// Where the far side's bubble lies on the canvas, with a two pixel margin around it. For a
// 1920x1080 video fitted as 960x540 at 0,0 and the fractions 0.5, 0.5, 0.1, 0.2, the scale is 0.5,
// the area is 96x108 at 480,270 and the result is 100x112 at 478,268.
std::optional<pc::CanvasRect> preview_region(const PresenceState& p, uint32_t cw, uint32_t ch) {
    if (!p.video_size || !p.bubble_rect) return std::nullopt;
    const auto [vw, vh] = *p.video_size;
    const RemoteRect& r = *p.bubble_rect;
    if (vw == 0 || vh == 0 || !std::isfinite(r.x) || !std::isfinite(r.y) || !std::isfinite(r.w) ||
        !std::isfinite(r.h) || !(r.w > 0) || !(r.h > 0)) {
        return std::nullopt;
    }
    const auto fit = canvas::fit(vw, vh, cw, ch);
    const double sx = double(fit.width) / vw, sy = double(fit.height) / vh;
    // At least one video pixel before scaling, so a tiny fraction still covers something.
    const double W = std::max(double(vw) * r.w, 1.0) * sx, H = std::max(double(vh) * r.h, 1.0) * sy;
    const double X = double(vw) * r.x * sx + fit.x, Y = double(vh) * r.y * sy + fit.y;
    // Bounded before rounding, as `llround` has no defined result for values beyond its type. The
    // bound is wider than 32 bits, so `fits_i32` still has to check the final numbers.
    if (!std::isfinite(W) || !std::isfinite(H) || !std::isfinite(X) || !std::isfinite(Y) || !(W > 0) || !(H > 0) ||
        std::fabs(X) > 4e9 || std::fabs(Y) > 4e9 || W > 4e9 || H > 4e9) {
        return std::nullopt;
    }
    const int64_t x = round_away(X) - 2, y = round_away(Y) - 2;
    const int64_t w = std::max<int64_t>(round_away(W), 1) + 4, h = std::max<int64_t>(round_away(H), 1) + 4;
    if (!fits_i32(x) || !fits_i32(y) || !fits_i32(w) || !fits_i32(h)) return std::nullopt;
    return pc::CanvasRect{int32_t(x), int32_t(y), int32_t(w), int32_t(h)};
}

void push_remote_sample(const writer::Writer& writer, const media::SampleRef& frame,
                        const std::optional<pc::BubbleSlot>& slot, const Geometry& geometry,
                        const SharedPresence& presence) {
    // When the encoder is behind, the remote picture is dropped rather than queued, which bounds
    // the memory held. The log line is written once per process.
    if (vd_writer_pending(writer.handle()) >= kMaxPendingRemote) {
        if (!g_warned_drop.exchange(true)) say("virodada: remote frames skipped while the encoder catches up");
        return;
    }
    std::optional<pc::Bubble> bubble;
    if (slot) bubble = slot->get();
    PresenceState p = presence->get();
    std::optional<pc::CanvasRect> region;
    pc::Projection projection;
    geometry->with([&](BubbleGeometry& g) {
        PresenceState over = p;
        // The rectangle comes from the geometry, not from the presence state: `spawn` and
        // `shutdown` clear it there, and the last one known stays in use between updates.
        over.bubble_rect = g.remote_rect;
        if (bubble && bubble->image) region = preview_region(over, g.canvas_width, g.canvas_height);
        projection.source = {g.region.x, g.region.y, g.region.width, g.region.height};
        projection.canvas = {g.canvas_width, g.canvas_height};
        // With no region from the far side, the bubble is placed by the host display under it, so
        // its points on that display map onto the whole canvas. If it is on none, the framing's
        // own region stays the source.
        if (!region && bubble) {
            if (const capture::Rect* d = display_under(*bubble, g.displays)) {
                projection.source = {d->x, d->y, d->width, d->height};
            }
        }
        return 0;
    });
    if (region) {
        const pc::Image& img = *bubble->image;
        // An image with no size or too few bytes is not handed over as raw pixels; the picture
        // then takes the ordinary path below.
        if (img.width > 0 && img.height > 0 && img.pixels.size() >= size_t(img.width) * img.height * 4) {
            int32_t r[4] = {region->x, region->y, region->width, region->height};
            vd_writer_push_editable(writer.handle(), frame, img.pixels.data(), img.width, img.height, r);
            return;
        }
    }
    writer.push_core_media_with_bubble(frame, bubble, projection);
}

std::string host_name() {
    // The name the user gave this computer (its pretty host name), when
    // there is one.
    using sys::Stdio;
    if (auto child = sys::Child::start({"hostnamectl", "--pretty"},
                                       {.in = Stdio::null(), .out = Stdio::pipe(), .err = Stdio::null()})) {
        sys::CollectOptions how;
        how.out.cap = kPrettyNameCap;
        how.deadline = Clock::now() + kPrettyNameWait;
        auto got = sys::collect(*child, how);
        // Used only when the command ended in time, with success and valid UTF-8; anything else
        // falls through to the network name.
        if (got && got->stopped == sys::Stopped::no && got->status && got->status->success() && is_valid_utf8(got->out)) {
            std::string name(trim_white_space(got->out));
            if (!name.empty()) return name;
        }
    }
    // One byte is kept back and zeroed, because `gethostname` need not end a cut name with a zero.
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) == 0) {
        std::string name(trim_white_space(replace_invalid_utf8(std::string_view(buf))));
        while (name.ends_with(".local")) name.resize(name.size() - 6);
        name = std::string(trim_white_space(name));
        if (!name.empty()) return name;
    }
    return "Linux";
}

namespace {

// Lets the environment shorten a wait but never lengthen it: the value must be a whole number from
// `at_least` up to, but not including, `normal`. Anything else, such as "5s", gives the normal
// wait.
std::chrono::seconds shorter_for_tests(const char* variable, std::chrono::seconds normal,
                                       std::chrono::seconds at_least) {
    const char* text = std::getenv(variable);
    if (!text) return normal;
    const std::string_view v(text);
    int secs = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
    if (ec != std::errc{} || end != v.data() + v.size()) return normal;
    const std::chrono::seconds asked(secs);
    return asked >= at_least && asked < normal ? asked : normal;
}

}  // namespace

std::chrono::seconds first_frame_wait() { return shorter_for_tests(kTestFirstFrameWait, kFirstFrameWait, 1s); }
// At least a second above the stall notice, so the notice can come before the remote is given up.
std::chrono::seconds stall_limit() { return shorter_for_tests(kTestStallLimit, kStallLimit, kStallNotice + 1s); }

// Starts the child and its threads and blocks the caller until the first picture or a failure.
// Once `rt` exists, each early return destroys it, and its destructor runs `shutdown`, which ends
// the child and joins the threads started so far.
Result<std::unique_ptr<RemoteRuntime>> RemoteRuntime::spawn(const RemoteTarget& target,
                                                           std::shared_ptr<writer::Writer> writer,
                                                           std::shared_ptr<std::atomic<bool>> streaming,
                                                           std::optional<pc::BubbleSlot> bubble, Geometry geometry) {
    // A rectangle left by an earlier remote would place the bubble by another computer's picture.
    geometry->with([](BubbleGeometry& g) { return g.remote_rect = std::nullopt; });
    end_leftover_processes(sys::current_pid());
    // A canvas with a zero side is not sized yet: then neither the far side is given a largest
    // size nor the decoder a limit.
    const auto [cw, ch] = geometry->with([](BubbleGeometry& g) { return std::pair{g.canvas_width, g.canvas_height}; });
    std::vector<std::string> args;
    if (target.paired) {
        // A paired computer is reached through this program's paired-pipe,
        // which stands in for the other computer's serve.
        std::optional<std::pair<uint32_t, uint32_t>> largest;
        if (cw > 0 && ch > 0) largest = std::pair{cw, ch};
        args = TRY(paired_command::host_command(*target.paired,
                                                paired_command::Stream{target.display_index, kFps, largest}));
    } else {
        const char* pattern = std::getenv("VIRODADA_REMOTE_TEST_PATTERN");
        std::optional<remote_ssh::MaxSize> max_size;
        if (cw > 0 && ch > 0) max_size = remote_ssh::MaxSize{cw, ch};
        args = TRY_CTX(remote_ssh::stream_display_ssh_argv(target.ssh, target.remote_bin, target.display_index, kFps,
                                                           uint32_t(::getpid()),
                                                           pattern && std::string_view(pattern) == "1", max_size),
                       "connect to {}", target.machine_label);
        args.insert(args.begin(), "ssh");
    }
    using sys::Stdio;
    auto started = sys::Child::start(args, {.in = Stdio::pipe(), .out = Stdio::pipe(), .err = Stdio::pipe()});
    if (!started) return std::unexpected(std::move(started).error().add_context(fmt::format("connect to {}", target.machine_label)));

    std::unique_ptr<RemoteRuntime> rt(new RemoteRuntime());
    rt->target_ = target;
    rt->streaming_ = std::move(streaming);
    rt->geometry_ = std::move(geometry);
    rt->bubble_ = bubble;
    rt->child_.emplace(std::move(*started));
    sys::Fd in = std::move(rt->child_->stdin_pipe());
    sys::Fd out = std::move(rt->child_->stdout_pipe());
    sys::Fd err = std::move(rt->child_->stderr_pipe());
    if (!out.valid()) return fail("remote stream unavailable");
    if (!err.valid()) return fail("remote stderr unavailable");
    if (!in.valid()) return fail("remote control channel unavailable");

    // The control queue is bounded and is filled with `try_send`, so a far side that stops reading
    // loses updates instead of blocking the take. The other channels carry at most one message.
    auto [control_tx, control_rx] = ControlQueue::make(kControlQueue);
    auto [hint_tx, hint_rx] = Channel<std::string>::make(1);
    auto [startup_tx, startup_rx] = Channel<Startup>::make(1);
    auto [stderr_done_tx, stderr_done_rx] = Channel<int>::make(1);
    try {
        rt->control_thread_ = spawn_named("virodada-remote-control",
                                          [rx = std::move(control_rx), fd = std::move(in)]() mutable {
                                              control_body(std::move(rx), std::move(fd));
                                          });
    } catch (const std::system_error& e) {
        return failf("spawn remote control thread: {}", e.what());
    }
    // Stored before the next thread is started, so that a failure from here on lets `shutdown`
    // reach the control thread and end it.
    rt->control_ = std::move(control_tx);
    try {
        rt->stderr_thread_ = spawn_named(
            "virodada-remote-stderr", [fd = std::move(err), status = rt->status_, presence = rt->presence_,
                                       label = target.machine_label, hint = std::move(hint_tx),
                                       done = std::move(stderr_done_tx)]() mutable {
                stderr_body(std::move(fd), status, presence, label, std::move(hint), std::move(done));
            });
    } catch (const std::system_error& e) {
        return failf("spawn remote stderr thread: {}", e.what());
    }
    ReaderCtx ctx{std::move(startup_tx), *rt->control_, host_name(), target.display_label, target.machine_label,
                  rt->status_, rt->stop_, rt->streaming_, rt->paused_, std::move(writer), rt->presence_,
                  rt->last_sent_, rt->geometry_, bubble, std::move(out), std::move(stderr_done_rx)};
    // serve fits its picture into the canvas it was given, so a larger one
    // is refused.
    if (cw > 0 && ch > 0) ctx.limit = remote_decode::PictureLimit{int(cw), int(ch)};
    ctx.last_picture = rt->last_picture_;
    try {
        rt->reader_thread_ = spawn_named("virodada-remote-reader",
                                         [c = std::move(ctx)]() mutable { reader_body(std::move(c)); });
    } catch (const std::system_error& e) {
        return failf("spawn remote reader thread: {}", e.what());
    }

    const auto wait = first_frame_wait();
    auto got = startup_rx.recv_for(wait);
    if (got.status == RecvStatus::Got && std::holds_alternative<Ready>(*got.value)) return rt;
    // A timeout leaves the channel open and empty; a closed one means the reader ended without an
    // answer.
    std::string text = got.status == RecvStatus::Got ? std::get<Failed>(*got.value).text
                       : got.status == RecvStatus::Empty ? fmt::format("No remote frame arrived within {}s", wait.count())
                                                         : "Remote stream setup failed";
    // Done before the reasons are read: it joins the standard error thread, so what the far side
    // said last is already in place. The hint goes first, then the status, then the text chosen
    // above.
    rt->shutdown();
    if (auto h = hint_rx.try_recv(); h.status == RecvStatus::Got) {
        return failf("Remote stream from {} failed: {}", target.machine_label, *h.value);
    }
    if (auto s = rt->status_->take()) return fail(std::move(*s));
    return fail(std::move(text));
}

RemoteRuntime::~RemoteRuntime() { shutdown(); }

// Carries the rectangle over between pictures too, when the reader thread is waiting in a read.
void RemoteRuntime::sync_remote_rect() {
    auto rect = presence_->with([](PresenceState& p) { return p.bubble_rect; });
    if (rect) geometry_->with([&](BubbleGeometry& g) { return g.remote_rect = rect; });
}

// None unless remote pictures are being recorded, so neither the time before the first picture nor
// the time after a stop counts as a stall.
std::optional<std::chrono::steady_clock::duration> RemoteRuntime::silent_for() const {
    const int64_t last = last_picture_->load();
    if (last == 0 || stop_->load() || !streaming_ || !streaming_->load()) return std::nullopt;
    return Clock::now() - Clock::time_point(Clock::duration(last));
}

// Meant to be polled. The stall check goes through `set_once`, so a reason already stored by
// another thread is reported instead of the silence.
std::optional<RemoteFailure> RemoteRuntime::take_status() {
    sync_remote_rect();
    if (auto silent = silent_for(); silent && *silent >= stall_limit()) {
        status_->set_once(fmt::format("No picture from {} for {} s; recording the local display", target_.machine_label,
                                      std::chrono::duration_cast<std::chrono::seconds>(*silent).count()));
    }
    auto text = status_->take();
    if (!text) return std::nullopt;
    return RemoteFailure{target_.machine_name, target_.machine_label, std::move(*text)};
}

void RemoteRuntime::send_presence(bool paused) {
    if (stop_->load()) return;
    // Stored for the reader thread, whose own updates must carry the same state, or they would
    // undo this one.
    paused_->store(paused);
    sync_remote_rect();
    if (!control_) return;
    std::optional<pc::Bubble> bubble;
    if (bubble_) bubble = bubble_->get();
    auto displays = geometry_->with([](BubbleGeometry& g) { return g.displays; });
    // Forced, so a pause or resume is sent at once even if the bubble has not moved.
    queue_presence_update(*control_, *last_sent_, placement(bubble, displays), paused, true);
}

// Only sets flags and returns at once: the reader turns to draining the output and local frames
// may be recorded again. The child and the threads still need `shutdown`.
void RemoteRuntime::stop_feeding() {
    stop_->store(true);
    if (streaming_) streaming_->store(false);
}

// Can be called again, as the destructor does after a failed `spawn`: the queue, the child and the
// joined threads are then gone and each step is skipped.
void RemoteRuntime::shutdown() {
    stop_->store(true);
    if (streaming_) streaming_->store(false);
    if (geometry_) geometry_->with([](BubbleGeometry& g) { return g.remote_rect = std::nullopt; });
    if (control_) {
        (void)control_->try_send(ControlOutbound(presence::HostToRemote(presence::host_to_remote::Bye{})));
        // Dropping this sender lets the control thread end even if the full queue refused the
        // goodbye, once the reader's copy is gone too.
        control_.reset();
    }
    if (child_) {
        sys::Child child = std::move(*child_);
        child_.reset();
        const auto end = Clock::now() + kChildExitWait;
        bool ended = false;
        while (Clock::now() < end) {
            auto st = child.try_wait();
            // An error from the wait also ends the loop, as there is then no child left to wait
            // for here.
            if (!st || *st) {
                ended = true;
                break;
            }
            std::this_thread::sleep_for(kExitPoll);
        }
        // Whatever the child started in its group goes with it.
        if (!ended) child.kill_and_reap();
    }
    // Joined after the child, because the threads sit in reads and writes on its pipes that end
    // when it does.
    for (std::thread* t : {&control_thread_, &stderr_thread_, &reader_thread_}) {
        if (t->joinable()) t->join();
    }
}

}  // namespace virodada::record::remote
