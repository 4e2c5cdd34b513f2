/*
 * Runs a private PipeWire daemon with WirePlumber in a temporary folder, and feeds a synthetic
 * screen into it as a video source. The order of starting matters: a session bus unless the test
 * gives one, then the daemon, and WirePlumber once the daemon's socket exists. A video source
 * connects to that socket and runs its own PipeWire loop thread, where callbacks settle the
 * buffers and a timer draws the pictures. Starting a source waits until that thread has seen a
 * node id, so the id can be used at once.
 */
#include "testing/pipewire_rig.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>

#include "testing/wait.hpp"

namespace vd_test {

using virodada::Error;
using virodada::Result;
namespace sys = virodada::sys;

namespace {

// Applies to each wait by itself: the bus's address, the daemon's socket and the source's node.
constexpr auto kStartLimit = std::chrono::seconds(20);

// The rig's programs are killed when the test's thread that started them
// ends, even when the test dies without its destructors (a crash, a kill
// at its time limit): otherwise they would run on with nobody to stop them.
std::vector<std::string> dying_with_test(std::vector<std::string> argv) {
    // setpriv replaces itself with the program, so the child that was started is the program
    // itself. The "--" keeps setpriv from reading the program's options as its own.
    argv.insert(argv.begin(), {"setpriv", "--pdeathsig", "KILL", "--"});
    return argv;
}

// WirePlumber with the session's policy (it links streams to their targets)
// and none of the device monitors: no sound cards, cameras or Bluetooth
// nodes of the machine show up beside the test's own. Its default nodes as
// a desktop keeps them: WirePlumber's own device defaults, which pick the
// default source and sink by priority and follow the user's choice.
constexpr const char* kMainScripts = R"(load_module("metadata")
default_access.enable()
stream_defaults.enable()
)";
constexpr const char* kDefaultNodes = "device_defaults.enable()\n";

// PipeWire's pulse server as the pipewire-pulse program runs it, in the
// daemon itself, on an address of the rig's own.
constexpr const char* kPulseModule = R"(context.modules = [
    {{ name = libpipewire-module-protocol-pulse
      args = {{ server.address = [ "unix:{}" ] }} }}
]
)";

}  // namespace

// A constructor has no result to return, so the error is kept in failure_ together with the logs.
// Programs that did start run on until the destructor.
PipeWireRig::PipeWireRig(Options options) {
    if (auto started = start(std::move(options)); !started) {
        failure_ = fmt::format("{:#}\n{}", started.error(), logs());
    }
}

PipeWireRig::~PipeWireRig() {
    // WirePlumber first, so it does not log the daemon's end as a failure.
    session_manager_.kill_and_reap();
    daemon_.kill_and_reap();
    bus_.kill_and_reap();
}

// The same runtime folder that start() gives the rig's own programs, so a program run with these
// finds this daemon and not the desktop's.
std::vector<std::string> PipeWireRig::env() const {
    return {"XDG_RUNTIME_DIR=" + runtime_.string(), "PIPEWIRE_RUNTIME_DIR=" + runtime_.string(), "PIPEWIRE_REMOTE"};
}

// An empty log gets no heading. The bus's log is not included.
std::string PipeWireRig::logs() const {
    std::string out;
    for (const char* name : {"pipewire", "wireplumber"}) {
        std::string text = read_file(dir_ / (std::string(name) + ".log"));
        if (!text.empty()) out += fmt::format("--- {} ---\n{}", name, text);
    }
    return out;
}

// The caller owns the returned descriptor; a video source hands it on to PipeWire.
Result<int> PipeWireRig::connect() const {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = (runtime_ / "pipewire-0").string();
    // On Linux sun_path holds 108 bytes with the closing zero, so a path of 107 characters is the
    // longest that fits. A deep temporary folder can go past that.
    if (path.size() >= sizeof addr.sun_path) return virodada::failf("the socket path {} is too long", path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    sys::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return std::unexpected(Error::from_errno(errno, "make a socket"));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        return std::unexpected(Error::from_errno(errno, "connect to " + path));
    }
    return fd.release();
}

Result<void> PipeWireRig::start(Options options) {
    runtime_ = dir_ / "run";
    fs::create_directories(runtime_);
    // Replaced rather than added to, so only the owner has access whatever the umask allowed; that
    // is the mode expected of XDG_RUNTIME_DIR.
    fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(dir_ / "config/wireplumber/main.lua.d");
    fs::create_directories(dir_ / "config/wireplumber/bluetooth.lua.d");
    // Same-named files here take the place of the system's own.
    write_file(dir_ / "config/wireplumber/main.lua.d/90-enable-all.lua",
               std::string(kMainScripts) + (options.default_nodes ? kDefaultNodes : ""));
    if (options.pulse) {
        fs::create_directories(dir_ / "config/pipewire/pipewire.conf.d");
        fs::create_directories(runtime_ / "pulse");
        // The doubled braces in kPulseModule come out as single ones, and the lone {} takes the
        // path. "pulse/native" under the runtime folder is where pulse clients look by default.
        write_file(dir_ / "config/pipewire/pipewire.conf.d/pulse.conf",
                   fmt::format(fmt::runtime(kPulseModule), (runtime_ / "pulse" / "native").string()));
    }
    write_file(dir_ / "config/wireplumber/bluetooth.lua.d/90-enable-all.lua", "");

    if (options.bus_address) {
        bus_address_ = *options.bus_address;
    } else {
        // --nofork keeps the bus as this child, so that killing the child ends it. The address
        // comes as one line on standard output, which is the pipe read below.
        bus_ = TRY(sys::Child::start(dying_with_test({"dbus-daemon", "--session", "--nofork", "--print-address=1"}),
                                     {.in = sys::Stdio::null(), .out = sys::Stdio::pipe(),
                                      .err = sys::Stdio::file(dir_ / "dbus.log")}));
        const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
        std::string printed;
        // The line may come in parts, so reading goes on up to the newline. If the bus dies, the
        // read returns 0 and the loop ends at once instead of at the deadline.
        while (printed.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{bus_.stdout_pipe().get(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[256];
            ssize_t n = ::read(p.fd, buf, sizeof buf);
            if (n <= 0) break;
            printed.append(buf, size_t(n));
        }
        if (printed.find('\n') == std::string::npos) return virodada::fail("the session bus printed no address");
        bus_address_ = printed.substr(0, printed.find('\n'));
    }

    // Settings, state and home lie in the rig's folder, so the user's own neither steer the run
    // nor get changed by it. The entries without a value are variables that could lead to the
    // desktop's daemon or display.
    std::vector<sys::EnvChange> env = {
        {"XDG_RUNTIME_DIR", runtime_.string()},
        {"PIPEWIRE_RUNTIME_DIR", runtime_.string()},
        {"XDG_CONFIG_HOME", (dir_ / "config").string()},
        {"XDG_STATE_HOME", (dir_ / "state").string()},
        {"HOME", dir_.path().string()},
        {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
        {"PIPEWIRE_REMOTE", std::nullopt},
        {"DISPLAY", std::nullopt},
        {"WAYLAND_DISPLAY", std::nullopt},
    };
    daemon_ = TRY(sys::Child::start(dying_with_test({"pipewire"}), {.in = sys::Stdio::null(),
                                                   .out = sys::Stdio::file(dir_ / "pipewire.log"),
                                                   .err = sys::Stdio::as_stdout(),
                                                   .env = env}));
    const fs::path socket = runtime_ / "pipewire-0";
    wait_until(
        [&] {
            // A daemon that has ended, or whose state cannot be read, stops the wait early; the
            // check for the socket afterwards decides between success and failure.
            auto ended = daemon_.has_ended();
            return fs::exists(socket) || !ended || *ended;
        },
        kStartLimit);
    if (!fs::exists(socket)) return virodada::fail("the PipeWire daemon did not start");
    // WirePlumber is a client of the socket, so it comes after it. Nothing waits for it to be
    // ready: links may appear some time after start() returns.
    session_manager_ = TRY(sys::Child::start(dying_with_test({"wireplumber"}), {.in = sys::Stdio::null(),
                                                              .out = sys::Stdio::file(dir_ / "wireplumber.log"),
                                                              .err = sys::Stdio::as_stdout(),
                                                              .env = env}));
    return {};
}

const char* format_name(PixelFormat f) {
    // Without a default case a compiler can warn when a new format is missing here.
    switch (f) {
        case PixelFormat::BGRx: return "BGRx";
        case PixelFormat::BGRA: return "BGRA";
        case PixelFormat::RGBx: return "RGBx";
        case PixelFormat::RGBA: return "RGBA";
        case PixelFormat::xRGB_210LE: return "xRGB_210LE";
        case PixelFormat::xBGR_210LE: return "xBGR_210LE";
        case PixelFormat::YUY2: return "YUY2";
    }
    return "?";
}

namespace {

// This is what the stream announces, while put() writes the bytes: a change to a pixel layout
// concerns both.
spa_video_format spa_format(PixelFormat f) {
    switch (f) {
        case PixelFormat::BGRx: return SPA_VIDEO_FORMAT_BGRx;
        case PixelFormat::BGRA: return SPA_VIDEO_FORMAT_BGRA;
        case PixelFormat::RGBx: return SPA_VIDEO_FORMAT_RGBx;
        case PixelFormat::RGBA: return SPA_VIDEO_FORMAT_RGBA;
        case PixelFormat::xRGB_210LE: return SPA_VIDEO_FORMAT_xRGB_210LE;
        case PixelFormat::xBGR_210LE: return SPA_VIDEO_FORMAT_xBGR_210LE;
        case PixelFormat::YUY2: return SPA_VIDEO_FORMAT_YUY2;
    }
    return SPA_VIDEO_FORMAT_BGRx;
}

void put(uint8_t* p, PixelFormat f, Rgb c) {
    if (f == PixelFormat::xRGB_210LE || f == PixelFormat::xBGR_210LE) {
        // Widens 8 bits to 10 by repeating the top two bits at the bottom, so that both ends of
        // the range are reached: 255 gives 1020 | 3 = 1023, 128 gives 512 | 2 = 514, and 0 stays
        // 0.
        auto ten = [](uint8_t v) { return (uint32_t(v) << 2) | (v >> 6); };
        const bool rgb = f == PixelFormat::xRGB_210LE;
        // The two top bits are set, then come three fields of ten bits. Pure red in xRGB_210LE is
        // 0xC0000000 | 0x3FF00000 = 0xFFF00000, stored lowest byte first as 00 00 F0 FF.
        uint32_t word = (uint32_t(3) << 30) | (ten(rgb ? c.r : c.b) << 20) | (ten(c.g) << 10) | ten(rgb ? c.b : c.r);
        for (int i = 0; i < 4; i++) p[i] = uint8_t(word >> (8 * i));
        return;
    }
    bool bgr = f == PixelFormat::BGRx || f == PixelFormat::BGRA;
    p[0] = bgr ? c.b : c.r;
    p[1] = c.g;
    p[2] = bgr ? c.r : c.b;
    p[3] = 255;
}

// Both headers and a square of four-byte pixels, back to back as fill_cursor() lays them out. A
// side of 384 needs 589,824 bytes for the pixels alone.
size_t cursor_meta_size(uint32_t side) {
    return sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + size_t(side) * side * 4;
}

// mutter's fixed cursor bitmap.
constexpr uint32_t kCursorMetaSide = 384;

}  // namespace

// Shared by the test's thread and PipeWire's loop thread. Callbacks run on the loop thread with
// the loop's lock held, and start() and stop() take the same lock. The count of pictures is atomic
// because the test reads it without the lock.
struct VideoSource::Impl {
    SourceSpec spec;
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    spa_source* timer = nullptr;
    spa_hook stream_listener{};
    uint32_t node = SPA_ID_INVALID;
    bool failed = false;
    uint64_t frame = 0;
    std::atomic<uint64_t> sent{0};

    ~Impl() { stop(); }

    // A second call finds no loop and does nothing. It also clears up after a start() that failed
    // half-way, so each object is checked before it goes.
    void stop() {
        if (!loop) return;
        // The stream goes while the loop runs: with its thread stopped,
        // PipeWire's data thread would call into the stream itself.
        pw_thread_loop_lock(loop);
        if (stream) pw_stream_destroy(stream);
        if (core) pw_core_disconnect(core);
        pw_thread_loop_unlock(loop);
        // Called without the lock: it joins the loop's thread, which needs the lock to finish.
        pw_thread_loop_stop(loop);
        // The context was made on this loop, so it goes before the loop does.
        if (context) pw_context_destroy(context);
        pw_thread_loop_destroy(loop);
        loop = nullptr;
        stream = nullptr;
        core = nullptr;
        context = nullptr;
    }

    // The upper three quarters hold four coloured fields, the rest is black and left to the ball.
    // At 640x480 the fields end at y = 360 and meet at x = 320, y = 180.
    Rgb colour_at(uint32_t x, uint32_t y) const {
        uint32_t band = spec.height * 3 / 4;
        if (y >= band) return {0, 0, 0};
        bool right = x >= spec.width / 2, lower = y >= band / 2;
        if (!lower) return right ? kTopRight : kTopLeft;
        return right ? kBottomRight : kBottomLeft;
    }

    // Transforms 1 and 3 are the turns by 90 and 270 degrees, where width and height change
    // places: a 640x480 picture fills a 480x640 buffer.
    bool sideways() const { return spec.transform % 2 == 1; }
    uint32_t buffer_width() const { return sideways() ? spec.height : spec.width; }
    uint32_t buffer_height() const { return sideways() ? spec.width : spec.height; }
    // In bytes: 640 pixels with 64 bytes of padding make 640 * 4 + 64 = 2624. draw() leaves the
    // padding unwritten.
    uint32_t stride() const { return buffer_width() * 4 + spec.row_padding; }

    // The upright point a buffer pixel shows: the buffer is the picture
    // turned counter-clockwise by the transform's quarter turns.
    std::pair<uint32_t, uint32_t> upright(uint32_t bx, uint32_t by) const {
        // For 640x480 turned by 90, buffer pixel (0, 0) shows (639, 0), the top right corner, and
        // the last one, (479, 639), shows (0, 479), the bottom left.
        const uint32_t w = spec.width, h = spec.height;
        switch (spec.transform) {
            case SPA_META_TRANSFORMATION_90: return {w - 1 - by, bx};
            case SPA_META_TRANSFORMATION_180: return {w - 1 - bx, h - 1 - by};
            case SPA_META_TRANSFORMATION_270: return {by, h - 1 - bx};
            default: return {bx, by};
        }
    }

    // Goes through the buffer's pixels and asks upright() what each one shows, so the fields and
    // the ball are worked out in upright coordinates whatever the transform is.
    void draw(uint8_t* p, uint32_t stride, bool corrupt) {
        uint32_t band = spec.height * 3 / 4;
        // A square three quarters as high as the black strip and centred in it: at height 480 the
        // strip is 120, the side 90 and ball_y 360 + 15 = 375.
        uint32_t side = std::max<uint32_t>((spec.height - band) * 3 / 4, 1);
        uint32_t travel = spec.width > side ? spec.width - side : 1;
        // Moves 7 pixels a picture and starts again at the left. At width 640 the travel is 550,
        // so frame 78 stands at 546 and frame 79 at 553 % 550 = 3. A travel of at least 1 keeps
        // the remainder defined for very narrow pictures.
        uint32_t ball_x = uint32_t((frame * 7) % travel), ball_y = band + (spec.height - band - side) / 2;
        for (uint32_t by = 0; by < buffer_height(); by++) {
            uint8_t* row = p + size_t(by) * stride;
            for (uint32_t bx = 0; bx < buffer_width(); bx++) {
                auto [x, y] = upright(bx, by);
                bool ball = x >= ball_x && x < ball_x + side && y >= ball_y && y < ball_y + side;
                // A corrupt picture is one flat colour without the ball, so a consumer that shows
                // it despite its flag can be caught by colour.
                Rgb c = corrupt ? spec.corrupt_colour : ball ? Rgb{255, 255, 255} : colour_at(x, y);
                put(row + size_t(bx) * 4, spec.format, c);
            }
        }
    }

    // Needs spec.cursor_at to be set, which on_timeout() checks before the call.
    void fill_cursor(spa_buffer* buf) {
        spa_meta* m = spa_buffer_find_meta(buf, SPA_META_Cursor);
        if (!m || m->size < cursor_meta_size(std::min(spec.cursor_side, kCursorMetaSide))) return;
        auto* mc = static_cast<spa_meta_cursor*>(m->data);
        // An id of 0 would mean that there is no cursor data.
        mc->id = 1;
        mc->flags = 0;
        mc->position.x = spec.cursor_at->first;
        mc->position.y = spec.cursor_at->second;
        mc->hotspot.x = 0;
        mc->hotspot.y = 0;
        // Each offset counts from its own structure: this one from the cursor header, bm->offset
        // from the bitmap header.
        mc->bitmap_offset = sizeof(spa_meta_cursor);
        auto* bm = SPA_PTROFF(mc, mc->bitmap_offset, spa_meta_bitmap);
        bm->format = SPA_VIDEO_FORMAT_RGBA;
        bm->size.width = spec.cursor_side;
        bm->size.height = spec.cursor_side;
        bm->stride = int32_t(spec.cursor_side * 4);
        bm->offset = sizeof(spa_meta_bitmap);
        auto* px = SPA_PTROFF(bm, bm->offset, uint8_t);
        const uint8_t a = spec.cursor_alpha;
        // The colour is multiplied by alpha beforehand, with rounding: 200 at alpha 128 gives
        // (25600 + 127) / 255 = 100, and alpha 255 changes nothing.
        auto pre = [a](uint8_t v) { return uint8_t((unsigned(v) * a + 127) / 255); };
        const Rgb c{pre(spec.cursor_colour.r), pre(spec.cursor_colour.g), pre(spec.cursor_colour.b)};
        for (uint32_t i = 0; i < spec.cursor_side * spec.cursor_side; i++) {
            put(px + size_t(i) * 4, PixelFormat::RGBA, c);
            // After put(), which sets the fourth byte to 255.
            px[size_t(i) * 4 + 3] = a;
        }
    }

    // Runs on the loop thread at each tick of the timer. With no free buffer the tick is dropped
    // and the frame number stays, so the ball does not jump ahead.
    static void on_timeout(void* data, uint64_t) {
        auto* im = static_cast<Impl*>(data);
        pw_buffer* b = pw_stream_dequeue_buffer(im->stream);
        if (!b) return;
        spa_buffer* buf = b->buffer;
        spa_data& d = buf->datas[0];
        uint32_t stride = im->stride();
        if (d.data && d.maxsize >= size_t(stride) * im->buffer_height()) {
            // Frames count from 0, so the odd ones are corrupt and the first picture is good.
            const bool corrupt = im->spec.corrupt_every_other && im->frame % 2 == 1;
            im->draw(static_cast<uint8_t*>(d.data), stride, corrupt);
            if (im->spec.cursor_at) im->fill_cursor(buf);
            // Metadata is present only where it was agreed on with the consumer, hence the null
            // checks here and below.
            if (auto* h = static_cast<spa_meta_header*>(spa_buffer_find_meta_data(buf, SPA_META_Header, sizeof(spa_meta_header)))) {
                h->flags = corrupt ? SPA_META_HEADER_FLAG_CORRUPTED : 0;
                h->seq = im->frame;
            }
            if (auto* vt = static_cast<spa_meta_videotransform*>(
                    spa_buffer_find_meta_data(buf, SPA_META_VideoTransform, sizeof(spa_meta_videotransform)))) {
                vt->transform = im->spec.transform;
            }
            d.chunk->offset = 0;
            d.chunk->stride = int32_t(stride);
            d.chunk->size = stride * im->buffer_height();
            d.chunk->flags = SPA_CHUNK_FLAG_NONE;
            im->frame++;
            im->sent++;
        }
        // A buffer taken out must go back even when nothing was drawn, or the stream would run out
        // of them.
        pw_stream_queue_buffer(im->stream, b);
    }

    static void on_state_changed(void* data, pw_stream_state, pw_stream_state state, const char*) {
        auto* im = static_cast<Impl*>(data);
        if (state == PW_STREAM_STATE_ERROR) im->failed = true;
        // Taken once, at the first pause after connecting; start() waits for it.
        if (state == PW_STREAM_STATE_PAUSED && im->node == SPA_ID_INVALID) im->node = pw_stream_get_node_id(im->stream);
        pw_loop* l = pw_thread_loop_get_loop(im->loop);
        // The timer runs only while a consumer is streaming, and any other state disarms it. A
        // silent source keeps its node but sends no pictures.
        if (state == PW_STREAM_STATE_STREAMING && !im->spec.silent) {
            // The first tick comes after one nanosecond, as a first time of zero would disarm the
            // timer. At 30 pictures a second the interval is 33,333,333 ns.
            timespec first{0, 1}, every{0, long(1'000'000'000 / std::max<uint32_t>(im->spec.fps, 1))};
            pw_loop_update_timer(l, im->timer, &first, &every, false);
        } else {
            pw_loop_update_timer(l, im->timer, nullptr, nullptr, false);
        }
        // Wakes start(), which sleeps on this loop until it sees a node or a failure.
        pw_thread_loop_signal(im->loop, false);
    }

    static void on_param_changed(void* data, uint32_t id, const spa_pod* param) {
        auto* im = static_cast<Impl*>(data);
        // A null parameter means the format was taken back, so there is nothing to answer.
        if (id != SPA_PARAM_Format || !param) return;
        uint8_t buffer[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        // Room for the buffer layout and three kinds of metadata; one more kind needs a larger
        // array.
        const spa_pod* params[4];
        uint32_t n = 0;
        int32_t stride = int32_t(im->stride());
        // Four buffers are preferred and 2 to 16 accepted, each one block with the padding
        // included. At 640x480 without padding that is 2560 * 480 = 1,228,800 bytes.
        params[n++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(4, 2, 16), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
            SPA_POD_Int(stride * int32_t(im->buffer_height())), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride),
            SPA_PARAM_BUFFERS_align, SPA_POD_Int(16)));
        if (im->spec.transform != 0) {
            params[n++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
                &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoTransform),
                SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_videotransform))));
        }
        params[n++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
            SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
        // Sized for kCursorMetaSide and not for spec.cursor_side, so a consumer has to agree to
        // the size mutter uses.
        if (im->spec.cursor_at) {
            params[n++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
                &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
                SPA_PARAM_META_size, SPA_POD_Int(int32_t(cursor_meta_size(kCursorMetaSide)))));
        }
        pw_stream_update_params(im->stream, params, n);
    }

    // PipeWire keeps a pointer to this table, so it has to outlive the listener. There is no
    // process callback, because the timer sets the pace.
    static constexpr pw_stream_events stream_events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = on_state_changed;
        e.param_changed = on_param_changed;
        return e;
    }();

    Result<void> start(int fd) {
        sys::Fd owned(fd);
        loop = pw_thread_loop_new("vd-test-source", nullptr);
        if (!loop) return virodada::fail("cannot make the source's loop");
        context = pw_context_new(pw_thread_loop_get_loop(loop), nullptr, 0);
        if (!context) return virodada::fail("cannot make the source's context");
        if (pw_thread_loop_start(loop) < 0) return virodada::fail("cannot start the source's loop");
        pw_thread_loop_lock(loop);
        // Releases the lock on early returns too; otherwise stop() would later join a thread still
        // waiting for it.
        struct Unlock {
            pw_thread_loop* l;
            ~Unlock() { pw_thread_loop_unlock(l); }
        } unlock{loop};
        // Made before the stream connects, since on_state_changed() sets it. It stays idle until
        // then.
        timer = pw_loop_add_timer(pw_thread_loop_get_loop(loop), on_timeout, this);
        // PipeWire takes the descriptor over here and closes it itself, also when connecting
        // fails.
        core = pw_context_connect_fd(context, owned.release(), nullptr, 0);
        if (!core) return std::unexpected(Error::from_errno(errno, "connect the source to PipeWire"));
        stream = pw_stream_new(core, "vd-test-screen",
                               pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_NODE_NAME,
                                                 "vd-test-screen", nullptr));
        if (!stream) return virodada::fail("cannot make the source's stream");
        pw_stream_add_listener(stream, &stream_listener, &stream_events, this);
        uint8_t buffer[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        spa_rectangle size = SPA_RECTANGLE(buffer_width(), buffer_height());
        spa_fraction rate = SPA_FRACTION(spec.fps, 1);
        const spa_pod* params[1];
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
            SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
            SPA_POD_Id(spa_format(spec.format)), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
            SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate)));
        // DRIVER lets this stream set the pace, which its timer does; MAP_BUFFERS provides the
        // data pointer that on_timeout() draws into.
        int res = pw_stream_connect(stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                                    pw_stream_flags(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
        if (res < 0) return std::unexpected(Error::from_errno(-res, "connect the source's stream"));
        const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
        while (node == SPA_ID_INVALID && !failed) {
            if (std::chrono::steady_clock::now() >= deadline) return virodada::fail("the source's node did not appear");
            // Gives up the lock while it sleeps, so the callbacks can run. It returns after a
            // second at the latest, so the deadline is checked even when nothing signals.
            pw_thread_loop_timed_wait(loop, 1);
        }
        if (failed) return virodada::fail("the source's stream failed");
        return {};
    }
};

VideoSource::VideoSource(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
VideoSource::~VideoSource() = default;

Result<std::unique_ptr<VideoSource>> VideoSource::start(const PipeWireRig& rig, SourceSpec spec) {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
    auto im = std::make_unique<Impl>();
    // Set before start(), because the format offer and the callbacks take their sizes from it.
    im->spec = spec;
    int fd = TRY(rig.connect());
    // On an error the Impl is destroyed on the way out, and its stop() takes down whatever had
    // been made.
    TRY_CTX(im->start(fd), "start the test's video source");
    return std::unique_ptr<VideoSource>(new VideoSource(std::move(im)));
}

uint32_t VideoSource::node_id() const { return impl_->node; }
const SourceSpec& VideoSource::spec() const { return impl_->spec; }
uint64_t VideoSource::pictures_sent() const { return impl_->sent.load(); }
// The node id, the spec and the count of pictures can still be read afterwards.
void VideoSource::stop() { impl_->stop(); }
// Takes upright coordinates, not those of a turned buffer, and leaves out the ball and corrupt
// pictures.
Rgb VideoSource::colour_at(uint32_t x, uint32_t y) const { return impl_->colour_at(x, y); }
std::pair<uint32_t, uint32_t> VideoSource::buffer_size() const {
    return {impl_->buffer_width(), impl_->buffer_height()};
}

}  // namespace vd_test
