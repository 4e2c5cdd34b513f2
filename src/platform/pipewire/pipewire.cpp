/*
 * Receives a shared screen from PipeWire and hands it out as upright 32-bit pictures in B, G, R, X
 * order. Opening connects, checks that the wanted node exists and asks for a stream; from then on
 * the loop's thread negotiates the format, copies the newest buffer, draws the cursor into a copy
 * and publishes the result under a mutex, where readers fetch it or wait for it. The cursor
 * arrives as metadata apart from the pixels, so the last picture without it is kept and composed
 * again whenever the cursor alone changes. Published pictures own their pixels through a buffer
 * pool and may outlive the stream.
 */
#include "platform/pipewire/pipewire.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/rotate_argb.h>
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/debug/types.h>
#include <spa/param/video/format-utils.h>
#include <spa/param/video/type-info.h>
#include <spa/utils/result.h>

#include "base/lines.hpp"
#include "base/sys/sys.hpp"

namespace virodada::pipewire {

namespace {

// How long connect() waits for the first round trip to PipeWire, which settles whether the node
// exists.
constexpr auto kRemoteAnswer = std::chrono::seconds(10);
// Offered as the largest size and checked again on the negotiated format. It keeps the arithmetic
// small: a row is at most 16384 * 4 = 65536 bytes and a picture at most 1 GiB, so strides and
// sides fit the int that libyuv takes.
constexpr uint32_t kMaxSide = 16384;
// mutter sends every cursor in a bitmap of 384 x 384; room for more.
constexpr uint32_t kMaxCursorSide = 512;

// pw_init has to come before any other PipeWire call; the flag makes it run once however many
// streams are opened, and from whichever threads.
void init_once() {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// For the removal of the shared node alone. The kind sets it apart from a fault, so callers can
// tell the two by kind and need not read the text.
Error share_ended(const std::string& why) {
    return Error(why).add_context("the desktop stopped sharing the screen").with_kind(std::string(kShareEnded));
}

// Anything else that ends the stream is a fault with its own reason.
Error stream_failed(const std::string& why) {
    return Error(why).add_context("the screen's PipeWire stream failed").with_kind(std::string(kStreamFailed));
}

// These deleters let unique_ptr own PipeWire's C handles. A null handle is never passed to them,
// so a connection that failed halfway is torn down by the same code as a complete one.
struct LoopFree {
    void operator()(pw_thread_loop* l) const { pw_thread_loop_destroy(l); }
};
struct ContextFree {
    void operator()(pw_context* c) const { pw_context_destroy(c); }
};
struct CoreFree {
    void operator()(pw_core* c) const { pw_core_disconnect(c); }
};
// A registry is a plain proxy on the core's connection, hence the cast. It has to be destroyed
// before the core, which takes its remaining proxies with it.
struct RegistryFree {
    void operator()(pw_registry* r) const { pw_proxy_destroy(reinterpret_cast<pw_proxy*>(r)); }
};
struct StreamFree {
    void operator()(pw_stream* s) const { pw_stream_destroy(s); }
};

// Pixel buffers of one size that come back when the last picture holding
// one is dropped, from whatever thread drops it.
struct Pool {
    // Guards `size` and `free`: buffers are taken on the loop's thread but come back on the thread
    // that drops the last picture.
    std::mutex mu;
    size_t size = 0;
    std::vector<std::unique_ptr<std::vector<uint8_t>>> free;

    // Hands out a spare buffer or makes a new one. A change of size drops all spares, as they no
    // longer fit. A reused buffer still holds old pixels, so the caller must write all of it.
    // Rotated pictures share the pool: 1920 x 1080 and 1080 x 1920 both need 8294400 bytes.
    std::unique_ptr<std::vector<uint8_t>> take(size_t bytes) {
        {
            std::lock_guard lock(mu);
            if (size != bytes) {
                free.clear();
                size = bytes;
            }
            if (!free.empty()) {
                auto b = std::move(free.back());
                free.pop_back();
                return b;
            }
        }
        return std::make_unique<std::vector<uint8_t>>(bytes);
    }
};

// A picture whose pixels live in a pool buffer.
std::shared_ptr<Picture> pooled_picture(const std::shared_ptr<Pool>& pool, uint32_t width, uint32_t height) {
    auto buf = pool->take(size_t(width) * height * 4);
    auto pic = std::make_shared<Picture>();
    pic->width = width;
    pic->height = height;
    pic->stride = width * 4;
    pic->data = buf->data();
    // Weak, so that a picture held after the stream is gone does not keep the pool alive; its
    // buffer is then simply freed.
    std::weak_ptr<Pool> weak = pool;
    auto* raw = buf.release();
    // `storage` stands for the whole buffer: every copy of the Picture shares it, and the last one
    // to go runs this deleter.
    pic->storage = std::shared_ptr<const void>(raw, [weak](const void* p) {
        std::unique_ptr<std::vector<uint8_t>> b(static_cast<std::vector<uint8_t>*>(const_cast<void*>(p)));
        if (auto pool = weak.lock()) {
            std::lock_guard lock(pool->mu);
            // A buffer of an earlier size, or a fifth spare, is not kept; `b` frees it after the
            // lock is released.
            if (b->size() == pool->size && pool->free.size() < 4) pool->free.push_back(std::move(b));
        }
    });
    return pic;
}

// The cursor the desktop sends beside the picture, as B, G, R, A with the
// colour already multiplied by alpha (producers send it so: mutter reads its
// cursor back premultiplied).
struct Cursor {
    // Hiding leaves the bitmap in place, since a cursor that shows again may come with a position
    // and no new bitmap.
    bool visible = false;
    int32_t x = 0, y = 0;          // the hotspot's place in the picture
    int32_t hot_x = 0, hot_y = 0;  // the hotspot in the bitmap
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> bgra;
};

// Where B, G, R and A sit in a pixel of a packed format; A -1 when opaque.
struct Order {
    // Byte offsets in memory order, not bit positions in a word. ARGB lies in memory as A, R, G,
    // B, so its blue is at 3 and its alpha at 0.
    int b, g, r, a;
};

std::optional<Order> order_of(uint32_t format) {
    switch (format) {
        case SPA_VIDEO_FORMAT_BGRA: return Order{0, 1, 2, 3};
        case SPA_VIDEO_FORMAT_BGRx: return Order{0, 1, 2, -1};
        case SPA_VIDEO_FORMAT_RGBA: return Order{2, 1, 0, 3};
        case SPA_VIDEO_FORMAT_RGBx: return Order{2, 1, 0, -1};
        case SPA_VIDEO_FORMAT_ARGB: return Order{3, 2, 1, 0};
        case SPA_VIDEO_FORMAT_xRGB: return Order{3, 2, 1, -1};
        case SPA_VIDEO_FORMAT_ABGR: return Order{1, 2, 3, 0};
        case SPA_VIDEO_FORMAT_xBGR: return Order{1, 2, 3, -1};
        default: return std::nullopt;
    }
}

// How the pixels of a negotiated format become B, G, R, X.
enum class Conversion { Copy, FromRgba, FromArgb, FromAbgr, FromAr30, FromAb30 };

// Formats with alpha and with padding share a conversion because the fourth byte of a screen
// picture carries no meaning here. Each format that connect() offers must have a case, or the
// stream ends with an error once it is negotiated.
std::optional<Conversion> conversion_of(uint32_t format) {
    switch (format) {
        case SPA_VIDEO_FORMAT_BGRx:
        case SPA_VIDEO_FORMAT_BGRA: return Conversion::Copy;
        case SPA_VIDEO_FORMAT_RGBx:
        case SPA_VIDEO_FORMAT_RGBA: return Conversion::FromRgba;
        case SPA_VIDEO_FORMAT_xRGB:
        case SPA_VIDEO_FORMAT_ARGB: return Conversion::FromArgb;
        case SPA_VIDEO_FORMAT_xBGR:
        case SPA_VIDEO_FORMAT_ABGR: return Conversion::FromAbgr;
        // 10 bits a channel, as wlroots offers on a deep-colour output.
        case SPA_VIDEO_FORMAT_xRGB_210LE:
        case SPA_VIDEO_FORMAT_ARGB_210LE: return Conversion::FromAr30;
        case SPA_VIDEO_FORMAT_xBGR_210LE:
        case SPA_VIDEO_FORMAT_ABGR_210LE: return Conversion::FromAb30;
        default: return std::nullopt;
    }
}

void convert(Conversion c, const uint8_t* src, int stride, uint8_t* out, int out_stride, int w, int h) {
    // libyuv names formats by a little-endian word: its ARGB is B, G, R, A
    // in memory, its ABGR is R, G, B, A, its BGRA is A, R, G, B, its RGBA
    // is A, B, G, R; AR30 is x:R:G:B 2:10:10:10 in a little-endian word.
    switch (c) {
        case Conversion::Copy: libyuv::ARGBCopy(src, stride, out, out_stride, w, h); break;
        case Conversion::FromRgba: libyuv::ABGRToARGB(src, stride, out, out_stride, w, h); break;
        case Conversion::FromArgb: libyuv::BGRAToARGB(src, stride, out, out_stride, w, h); break;
        case Conversion::FromAbgr: libyuv::RGBAToARGB(src, stride, out, out_stride, w, h); break;
        // The two 10-bit conversions reduce each channel to 8 bits, so the output stays 4 bytes a
        // pixel like the rest.
        case Conversion::FromAr30: libyuv::AR30ToARGB(src, stride, out, out_stride, w, h); break;
        case Conversion::FromAb30: libyuv::AB30ToARGB(src, stride, out, out_stride, w, h); break;
    }
}

// The picture as the desktop means it: the buffer was turned by
// `transform` (counter-clockwise, after a flip about the vertical axis), so
// it is turned back clockwise and unflipped.
std::shared_ptr<Picture> upright(const std::shared_ptr<Pool>& pool, const std::shared_ptr<Picture>& pic,
                                 uint32_t transform) {
    // An upright buffer, or one with an unknown transform value, is passed on without another
    // copy.
    if (transform == SPA_META_TRANSFORMATION_None || transform > SPA_META_TRANSFORMATION_Flipped270) return pic;
    const bool flipped = transform >= SPA_META_TRANSFORMATION_Flipped;
    // The flipped values follow the plain ones in the same order, so subtracting leaves the
    // quarter turns. Flipped90 is 5: flipped, 5 - 4 = 1 turn, sideways, so a 1920 x 1080 buffer is
    // turned into 1080 x 1920 and then mirrored.
    const uint32_t turns = transform - (flipped ? SPA_META_TRANSFORMATION_Flipped : SPA_META_TRANSFORMATION_None);
    const bool sideways = turns % 2 == 1;
    std::shared_ptr<Picture> turned = pic;
    if (turns != 0) {
        turned = sideways ? pooled_picture(pool, pic->height, pic->width) : pooled_picture(pool, pic->width, pic->height);
        const libyuv::RotationMode mode = turns == 1 ? libyuv::kRotate90 : turns == 2 ? libyuv::kRotate180 : libyuv::kRotate270;
        libyuv::ARGBRotate(pic->data, int(pic->stride), const_cast<uint8_t*>(turned->data), int(turned->stride),
                           int(pic->width), int(pic->height), mode);
    }
    if (!flipped) return turned;
    // A second buffer, because the mirror reads a row from the opposite end to the one it writes.
    // With no turns `turned` is still `pic`, so the source is right in both cases.
    auto mirrored = pooled_picture(pool, turned->width, turned->height);
    libyuv::ARGBMirror(turned->data, int(turned->stride), const_cast<uint8_t*>(mirrored->data), int(mirrored->stride),
                       int(turned->width), int(turned->height));
    return mirrored;
}

// Blends the cursor into `pic` in place, so the caller must pass a picture nobody else reads yet.
// Parts beyond an edge are skipped: with x = 5 and hot_x = 8 the bitmap starts at -3 and its first
// three columns are not drawn.
void draw_cursor(Picture& pic, const Cursor& c) {
    auto* out = const_cast<uint8_t*>(pic.data);
    // In 64 bits, since position and hotspot come from the producer and their difference could
    // overflow 32.
    int64_t left = int64_t(c.x) - c.hot_x, top = int64_t(c.y) - c.hot_y;
    for (uint32_t cy = 0; cy < c.height; cy++) {
        int64_t py = top + cy;
        if (py < 0 || py >= int64_t(pic.height)) continue;
        for (uint32_t cx = 0; cx < c.width; cx++) {
            int64_t px = left + cx;
            if (px < 0 || px >= int64_t(pic.width)) continue;
            const uint8_t* s = &c.bgra[(size_t(cy) * c.width + cx) * 4];
            uint8_t* d = out + size_t(py) * pic.stride + size_t(px) * 4;
            unsigned a = s[3];
            // The colour is already multiplied by alpha, so only the background is scaled; 127
            // rounds to the nearest. With s = 100, a = 128 and d = 200: (200 * 127 + 127) / 255 =
            // 100, and the sum is 200. The min catches colours brighter than their alpha allows.
            // The fourth byte is left alone.
            for (int i = 0; i < 3; i++) d[i] = uint8_t(std::min(255u, s[i] + (d[i] * (255 - a) + 127) / 255));
        }
    }
}

}  // namespace

struct PictureStream::Impl {
    Target target;
    // Called at most once, with the first reason, from inside a PipeWire event. It must not
    // destroy the stream there: the teardown joins the loop's thread and would wait for itself.
    capture::ErrorHandler on_ended;
    // Atomic because any thread may set it while the loop's thread composes.
    std::atomic<bool> draws_cursor{true};
    uint32_t max_fps = 30;

    // Declared in the order they are made; `stopper` (last) tears the
    // connection down on the loop's thread and then stops it.
    std::unique_ptr<pw_thread_loop, LoopFree> loop;
    std::unique_ptr<pw_context, ContextFree> context;
    std::unique_ptr<pw_core, CoreFree> core;
    std::unique_ptr<pw_registry, RegistryFree> registry;
    std::unique_ptr<pw_stream, StreamFree> stream;
    // PipeWire links these into its own lists, so they must keep their address while the listeners
    // are in place. Together with `stopper`, which holds `this`, that means an Impl is never
    // moved.
    spa_hook core_listener{}, registry_listener{}, stream_listener{};

    // The loop's thread alone uses these once the stream runs.
    int sync_seq = 0;
    // Splits errors in two: before it is set they belong to connect(), afterwards they end a
    // running stream.
    bool synced = false;
    bool node_seen = false;
    std::string node_serial;
    std::optional<Error> connect_error;
    spa_video_info_raw format{};
    Conversion conversion = Conversion::Copy;
    bool have_format = false;
    Cursor cursor;
    // Kept so that a cursor that moves over a still screen can be drawn again on pixels without
    // its old image.
    std::shared_ptr<const Picture> clean;  // the newest picture without our cursor
    std::shared_ptr<Pool> pool = std::make_shared<Pool>();

    // Guards `latest`, `sequence` and `ended`, which readers on other threads share with the
    // loop's thread. The handler is called without it.
    mutable std::mutex mu;
    mutable std::condition_variable changed;
    std::shared_ptr<const Picture> latest;
    uint64_t sequence = 0;
    bool ended = false;
    // Set by the first end, or by the teardown. Whoever finds it already set stays silent.
    std::atomic<bool> end_reported{false};

    struct Stopper {
        Impl* im;
        ~Stopper() {
            // Tearing the stream down changes its state: that is no end to report.
            im->end_reported = true;
            if (!im->loop) return;
            // With the loop's thread stopped, PipeWire's data thread would
            // call the stream's handlers itself; so the stream goes first,
            // under the loop's lock.
            pw_thread_loop_lock(im->loop.get());
            // The order is that of dependence: stream and registry live on the core's connection.
            // The lock is let go before the stop, which waits for a thread that may need it.
            // Context and loop follow as ordinary members, once no thread runs.
            im->stream.reset();
            im->registry.reset();
            im->core.reset();
            pw_thread_loop_unlock(im->loop.get());
            pw_thread_loop_stop(im->loop.get());
        }
    } stopper{this};

    // Wakes wait_locked(). The `false` means the loop's thread carries on without waiting for the
    // woken side to take note.
    void signal() {
        if (loop) pw_thread_loop_signal(loop.get(), false);
    }

    // May be called several times, as one failure can show up as a core error, a state change and
    // a removed node. Only the first reaches the handler; the later ones just set `ended` again.
    void end(Error e) {
        // Told before anyone waiting hears of it.
        if (!end_reported.exchange(true) && on_ended) on_ended(e);
        {
            std::lock_guard lock(mu);
            ended = true;
        }
        changed.notify_all();
    }

    // Makes the picture the latest one. The struct is copied because `clean` can be published more
    // than once: each time gets its own number, and a picture that a reader already holds never
    // changes. Numbers start at 1, so waiting for one after 0 accepts the first picture.
    void publish(std::shared_ptr<const Picture> pic) {
        {
            std::lock_guard lock(mu);
            auto p = std::make_shared<Picture>(*pic);  // shares the pixels
            p->sequence = ++sequence;
            latest = std::move(p);
        }
        changed.notify_all();
    }

    // --- core and registry -------------------------------------------------

    static void on_core_done(void* data, uint32_t id, int seq) {
        auto* im = static_cast<Impl*>(data);
        // Only the answer to connect()'s own sync counts. By then PipeWire has listed its existing
        // objects, so `node_seen` is settled.
        if (id == PW_ID_CORE && seq == im->sync_seq) {
            im->synced = true;
            im->signal();
        }
    }

    static void on_core_error(void* data, uint32_t id, int, int res, const char* message) {
        auto* im = static_cast<Impl*>(data);
        // Errors on other ids concern a single object, not the connection.
        if (id != PW_ID_CORE) return;
        std::string why = fmt::format("PipeWire: {} ({})", message ? message : "", spa_strerror(res));
        if (!im->synced) {
            im->connect_error = Error(why);
            im->signal();
            return;
        }
        im->end(stream_failed(why));
    }

    static void on_global(void* data, uint32_t id, uint32_t, const char* type, uint32_t,
                          const spa_dict* props) {
        auto* im = static_cast<Impl*>(data);
        // Ids are shared by all kinds of objects, so the type is checked as well.
        if (id != im->target.node_id || std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0) return;
        im->node_seen = true;
        // An id can be reused after its object is gone while a serial is not, so the serial is the
        // better target for the link.
        if (const char* serial = props ? spa_dict_lookup(props, PW_KEY_OBJECT_SERIAL) : nullptr) {
            im->node_serial = serial;
        }
    }

    static void on_global_remove(void* data, uint32_t id) {
        auto* im = static_cast<Impl*>(data);
        // Without `node_seen` the id belonged to some other object, whose removal means nothing
        // here.
        if (id == im->target.node_id && im->node_seen) im->end(share_ended("the screen's stream went away"));
    }

    // --- the stream --------------------------------------------------------

    static void on_state_changed(void* data, pw_stream_state old, pw_stream_state state, const char* error) {
        auto* im = static_cast<Impl*>(data);
        // Only the node's removal is the desktop ending the share; these
        // are faults, reported with their reason.
        if (state == PW_STREAM_STATE_ERROR) {
            im->end(stream_failed(error ? error : "no reason given"));
        } else if (state == PW_STREAM_STATE_UNCONNECTED && old != PW_STREAM_STATE_UNCONNECTED) {
            im->end(stream_failed("the stream was disconnected"));
        }
    }

    // Accepts or refuses the negotiated format and answers with the buffers and metadata wanted.
    // It can run again in mid-stream, for instance when the screen changes size; pictures then
    // take the new size.
    static void on_param_changed(void* data, uint32_t id, const spa_pod* param) {
        auto* im = static_cast<Impl*>(data);
        if (id != SPA_PARAM_Format || !param) return;
        spa_video_info_raw info{};
        uint32_t media_type = 0, media_subtype = 0;
        if (spa_format_parse(param, &media_type, &media_subtype) < 0 || media_type != SPA_MEDIA_TYPE_video ||
            media_subtype != SPA_MEDIA_SUBTYPE_raw || spa_format_video_raw_parse(param, &info) < 0) {
            im->have_format = false;
            return;
        }
        // A zero side has to be refused here: read_picture() computes h - 1 on unsigned numbers
        // and would wrap.
        auto conversion = conversion_of(info.format);
        if (!conversion || info.size.width < 1 || info.size.height < 1 || info.size.width > kMaxSide ||
            info.size.height > kMaxSide) {
            im->have_format = false;
            const char* name = spa_debug_type_find_short_name(spa_type_video_format, info.format);
            // Puts the stream in its error state, so on_state_changed() reports this text as the
            // reason for the end.
            pw_stream_set_error(im->stream.get(), -EINVAL, "the desktop offers a picture format this program cannot read (%s, %ux%u)",
                                name ? name : "unknown", info.size.width, info.size.height);
            return;
        }
        im->format = info;
        im->conversion = *conversion;
        im->have_format = true;

        // The pods are built inside this array and `params` points into it, so it must live until
        // the update call.
        uint8_t buffer[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        const spa_pod* params[4];
        // The producer's own size and stride (rows may be padded).
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(4, 2, 16), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
            SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
        // Carries the flag that corrupted() looks for.
        params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
            SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
        params[3] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoTransform),
            SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_videotransform))));
        // Bytes for both headers and a square bitmap of 4 bytes a pixel: side 64 needs 16384 bytes
        // of pixels, side 512 needs 1048576. The producer picks a size within the range.
        auto cursor_size = [](int side) {
            return int32_t(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + size_t(side) * side * 4);
        };
        params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
            SPA_PARAM_META_size,
            SPA_POD_CHOICE_RANGE_Int(cursor_size(64), cursor_size(1), cursor_size(int(kMaxCursorSide)))));
        pw_stream_update_params(im->stream.get(), params, 4);
    }

    // Takes the cursor metadata of one buffer; true when it changed.
    bool read_cursor(spa_buffer* buf) {
        spa_meta* m = spa_buffer_find_meta(buf, SPA_META_Cursor);
        // No cursor metadata means no news: the cursor stays as it was.
        if (!m || !m->data || m->size < sizeof(spa_meta_cursor)) return false;
        auto* mc = static_cast<const spa_meta_cursor*>(m->data);
        if (!spa_meta_cursor_is_valid(mc)) {
            bool was = cursor.visible;
            cursor.visible = false;
            // Hiding a cursor that was hidden already is no change and needs no new picture.
            return was;
        }
        bool moved = !cursor.visible || mc->position.x != cursor.x || mc->position.y != cursor.y;
        cursor.visible = true;
        cursor.x = mc->position.x;
        cursor.y = mc->position.y;
        // An offset of 0, or one inside the cursor header, means that only the position was sent.
        // The bitmap's header must also fit before it is read.
        if (mc->bitmap_offset < sizeof(spa_meta_cursor) ||
            size_t(mc->bitmap_offset) + sizeof(spa_meta_bitmap) > m->size) {
            return moved;  // no new bitmap
        }
        auto* bm = SPA_PTROFF(mc, mc->bitmap_offset, const spa_meta_bitmap);
        auto order = order_of(bm->format);
        // An unreadable format keeps the old bitmap; the new position still counts.
        if (!order) return moved;
        uint32_t w = bm->size.width, h = bm->size.height;
        size_t room = m->size - mc->bitmap_offset;
        // The last row needs only its pixels, not a full stride. A 24 x 24 bitmap with stride 96
        // takes 96 * 23 + 96 = 2304 bytes after its offset. The side limits come first and keep w
        // * 4 from overflowing.
        if (w < 1 || h < 1 || w > kMaxCursorSide || h > kMaxCursorSide || bm->stride < int32_t(w * 4) ||
            bm->offset < sizeof(spa_meta_bitmap) || size_t(bm->offset) + size_t(bm->stride) * (h - 1) + w * 4 > room) {
            // An empty or ill-fitting bitmap leaves nothing to draw: compose() treats width 0 as
            // no cursor.
            cursor.width = cursor.height = 0;
            return true;
        }
        // The hotspot is taken only along with a bitmap, as it is a place in that bitmap.
        cursor.hot_x = mc->hotspot.x;
        cursor.hot_y = mc->hotspot.y;
        cursor.width = w;
        cursor.height = h;
        cursor.bgra.resize(size_t(w) * h * 4);
        auto* src = SPA_PTROFF(bm, bm->offset, const uint8_t);
        for (uint32_t y = 0; y < h; y++) {
            const uint8_t* row = src + size_t(y) * bm->stride;
            for (uint32_t x = 0; x < w; x++) {
                const uint8_t* p = row + size_t(x) * 4;
                uint8_t* o = &cursor.bgra[(size_t(y) * w + x) * 4];
                o[0] = p[order->b];
                o[1] = p[order->g];
                o[2] = p[order->r];
                o[3] = order->a < 0 ? 255 : p[order->a];
            }
        }
        return true;
    }

    // True when the producer marked the buffer bad (mutter does so only in
    // the header, wlroots in the header and the chunk).
    static bool corrupted(spa_buffer* buf) {
        auto* h = static_cast<spa_meta_header*>(spa_buffer_find_meta_data(buf, SPA_META_Header, sizeof(spa_meta_header)));
        // A buffer without the header metadata counts as good.
        return h && (h->flags & SPA_META_HEADER_FLAG_CORRUPTED);
    }

    // True when the buffer holds a picture that can be read.
    bool has_picture(spa_buffer* buf) const {
        if (!have_format || buf->n_datas < 1) return false;
        const spa_data& d = buf->datas[0];
        // A chunk of size 0 is how a cursor-only update arrives. `data` is set because the stream
        // is connected with PW_STREAM_FLAG_MAP_BUFFERS.
        return d.data && d.chunk && (d.type == SPA_DATA_MemFd || d.type == SPA_DATA_MemPtr) && d.chunk->size > 0 &&
               !(d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED);
    }

    // The picture of one buffer in B, G, R, X order, upright, or null when
    // the buffer carries none (a cursor-only update) or does not hold what
    // it claims.
    std::shared_ptr<const Picture> read_picture(spa_buffer* buf) {
        if (!has_picture(buf)) return nullptr;
        spa_data& d = buf->datas[0];
        uint32_t w = format.size.width, h = format.size.height;
        // A stride of 0 or less is taken as rows without padding.
        size_t stride = d.chunk->stride > 0 ? size_t(d.chunk->stride) : size_t(w) * 4;
        size_t offset = d.chunk->offset;
        // The offset is compared with maxsize first, so the subtraction cannot wrap. The last row
        // again counts without padding: 1920 x 1080 with stride 7936 needs 7936 * 1079 + 7680 =
        // 8570624 bytes.
        if (stride < size_t(w) * 4 || stride > size_t(INT32_MAX) || offset > d.maxsize ||
            stride * (h - 1) + size_t(w) * 4 > d.maxsize - offset) {
            return nullptr;
        }
        const uint8_t* src = static_cast<const uint8_t*>(d.data) + offset;
        // Copied out because the PipeWire buffer goes back to the producer right after this call
        // and will be overwritten.
        auto pic = pooled_picture(pool, w, h);
        convert(conversion, src, int(stride), const_cast<uint8_t*>(pic->data), int(pic->stride), int(w), int(h));
        auto* vt = static_cast<spa_meta_videotransform*>(
            spa_buffer_find_meta_data(buf, SPA_META_VideoTransform, sizeof(spa_meta_videotransform)));
        return upright(pool, pic, vt ? vt->transform : uint32_t(SPA_META_TRANSFORMATION_None));
    }

    // Publishes `clean`, with the cursor drawn in when it is wanted and there is one. Before the
    // first picture there is nothing to draw on, and the cursor's state just waits.
    void compose() {
        if (!clean) return;
        if (!draws_cursor.load() || !cursor.visible || cursor.width == 0) {
            publish(clean);
            return;
        }
        // The cursor goes into a copy: `clean` must stay without it, and readers may already hold
        // its pixels.
        auto pic = pooled_picture(pool, clean->width, clean->height);
        libyuv::ARGBCopy(clean->data, int(clean->stride), const_cast<uint8_t*>(pic->data), int(pic->stride),
                         int(clean->width), int(clean->height));
        draw_cursor(*pic, cursor);
        publish(std::move(pic));
    }

    // Each dequeued buffer must be queued again on every path, or the producer runs out of them.
    static void on_process(void* data) {
        auto* im = static_cast<Impl*>(data);
        pw_stream* s = im->stream.get();
        bool cursor_changed = false;
        std::shared_ptr<const Picture> newest;
        // Every buffer waiting is taken; only the newest picture is copied,
        // the older ones go back at once.
        pw_buffer* held = nullptr;
        while (pw_buffer* b = pw_stream_dequeue_buffer(s)) {
            // Tested before the cursor is read, so a bad buffer changes nothing at all.
            if (corrupted(b->buffer)) {
                pw_stream_queue_buffer(s, b);
                continue;
            }
            // The cursor is read from every good buffer, also those whose picture is skipped: an
            // older one may hold the only copy of a new bitmap.
            cursor_changed |= im->read_cursor(b->buffer);
            if (!im->has_picture(b->buffer)) {
                pw_stream_queue_buffer(s, b);
                continue;
            }
            if (held) pw_stream_queue_buffer(s, held);
            held = b;
        }
        if (held) {
            newest = im->read_picture(held->buffer);
            pw_stream_queue_buffer(s, held);
        }
        if (newest) {
            im->clean = std::move(newest);
            im->compose();
        } else if (cursor_changed && im->draws_cursor.load()) {
            im->compose();
        }
    }

    // PipeWire calls these from its own C code: nothing may leave them.
    static constexpr char kPipeWire[] = "the PipeWire stream";
    // PipeWire keeps a pointer to the table and does not copy it, so these tables are static.
    static constexpr pw_core_events core_events = [] {
        pw_core_events e{};
        e.version = PW_VERSION_CORE_EVENTS;
        e.done = Shielded<kPipeWire, on_core_done>::call;
        e.error = Shielded<kPipeWire, on_core_error>::call;
        return e;
    }();
    static constexpr pw_registry_events registry_events = [] {
        pw_registry_events e{};
        e.version = PW_VERSION_REGISTRY_EVENTS;
        e.global = Shielded<kPipeWire, on_global>::call;
        e.global_remove = Shielded<kPipeWire, on_global_remove>::call;
        return e;
    }();
    static constexpr pw_stream_events stream_events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = Shielded<kPipeWire, on_state_changed>::call;
        e.param_changed = Shielded<kPipeWire, on_param_changed>::call;
        e.process = Shielded<kPipeWire, on_process>::call;
        return e;
    }();

    // Waits on the loop (locked) until `done` or the deadline.
    template <class F>
    bool wait_locked(F done, std::chrono::steady_clock::time_point deadline) {
        // `done` is tested before the deadline, so an answer that came just in time counts. The
        // wait gives up the loop's lock, letting the handlers run, and lasts at most a second, so
        // a missed deadline is noticed about a second late at worst.
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            pw_thread_loop_timed_wait(loop.get(), 1);
        }
        return true;
    }

    // Runs once, on the opener's thread. On an early return it leaves what was made so far to
    // Stopper. Success means the stream was requested: format and pictures come later, and faults
    // from then on go to `on_ended`.
    Result<void> connect(StreamOptions options) {
        sys::Fd fd(target.fd);
        target.fd = -1;
        draws_cursor = options.draws_cursor;
        // At least 1, because the rate range below runs from 1 up to this value.
        max_fps = std::max<uint32_t>(options.max_fps, 1);
        loop.reset(pw_thread_loop_new("vd-pipewire", nullptr));
        if (!loop) return fail("cannot make the PipeWire loop");
        context.reset(pw_context_new(pw_thread_loop_get_loop(loop.get()),
                                     pw_properties_new(PW_KEY_APP_NAME, "Virodada", nullptr), 0));
        if (!context) return std::unexpected(Error::from_errno(errno, "cannot make the PipeWire context"));
        if (pw_thread_loop_start(loop.get()) < 0) return fail("cannot start the PipeWire loop");

        // The thread runs from here on, so PipeWire's objects are touched only under this lock.
        // Handlers need it too: none can run until wait_locked() lets go, and so `sync_seq` is set
        // before its answer is looked at.
        pw_thread_loop_lock(loop.get());
        struct Unlock {
            pw_thread_loop* l;
            ~Unlock() { pw_thread_loop_unlock(l); }
        } unlock{loop.get()};

        // With no descriptor, the default PipeWire instance is used.
        if (fd.valid()) {
            // PipeWire owns the descriptor from here, and closes it on disconnect.
            core.reset(pw_context_connect_fd(context.get(), fd.release(), nullptr, 0));
        } else {
            core.reset(pw_context_connect(context.get(), nullptr, 0));
        }
        if (!core) return std::unexpected(Error::from_errno(errno, "cannot connect to PipeWire"));
        pw_core_add_listener(core.get(), &core_listener, &core_events, this);
        registry.reset(pw_core_get_registry(core.get(), PW_VERSION_REGISTRY, 0));
        if (!registry) return std::unexpected(Error::from_errno(errno, "cannot list PipeWire's objects"));
        pw_registry_add_listener(registry.get(), &registry_listener, &registry_events, this);
        // Sent after the registry request and answered in order, so the reply marks the end of the
        // list of existing objects.
        sync_seq = pw_core_sync(core.get(), PW_ID_CORE, 0);

        auto deadline = std::chrono::steady_clock::now() + kRemoteAnswer;
        if (!wait_locked([&] { return synced || connect_error.has_value(); }, deadline)) {
            return std::unexpected(Error("PipeWire did not answer").with_kind("timeout"));
        }
        if (connect_error) return std::unexpected(*connect_error);
        if (!node_seen) {
            return std::unexpected(
                Error(fmt::format("PipeWire has no node {} to take the screen from", target.node_id))
                    .with_kind("not-found"));
        }

        pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                 PW_KEY_MEDIA_ROLE, "Screen", PW_KEY_NODE_DONT_RECONNECT, "true",
                                                 nullptr);
        // Linked to the shared node alone: never moved to another source.
        if (!node_serial.empty()) pw_properties_set(props, PW_KEY_TARGET_OBJECT, node_serial.c_str());
        // The stream takes ownership of `props`, even when it cannot be made. If no serial was
        // found, the node id given to pw_stream_connect() still names the target.
        stream.reset(pw_stream_new(core.get(), "Virodada screen", props));
        if (!stream) return std::unexpected(Error::from_errno(errno, "cannot make the PipeWire stream"));
        pw_stream_add_listener(stream.get(), &stream_listener, &stream_events, this);

        uint8_t buffer[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        spa_rectangle size_default = SPA_RECTANGLE(1920, 1080), size_min = SPA_RECTANGLE(1, 1),
                      size_max = SPA_RECTANGLE(kMaxSide, kMaxSide);
        // A rate of 0/1 stands for a variable rate, which screens commonly use. The wide range
        // lets any producer agree; the cap is the separate maxFramerate, for max_fps = 30 a range
        // of 1 to 30.
        spa_fraction rate_default = SPA_FRACTION(max_fps, 1), rate_min = SPA_FRACTION(0, 1),
                     rate_max = SPA_FRACTION(1000, 1);
        // Desktops send at their own rate (60 to 144 a second) unless told
        // the most the take uses.
        spa_fraction most = SPA_FRACTION(max_fps, 1), least = SPA_FRACTION(1, 1);
        const spa_pod* params[1];
        // The first id of the choice is the preferred one and is listed again among the
        // alternatives: 13 ids for 12 formats. A new format needs the count raised here and a case
        // in conversion_of().
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
            SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
            SPA_POD_CHOICE_ENUM_Id(13, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                                   SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA, SPA_VIDEO_FORMAT_xRGB,
                                   SPA_VIDEO_FORMAT_ARGB, SPA_VIDEO_FORMAT_xBGR, SPA_VIDEO_FORMAT_ABGR,
                                   SPA_VIDEO_FORMAT_xRGB_210LE, SPA_VIDEO_FORMAT_xBGR_210LE,
                                   SPA_VIDEO_FORMAT_ARGB_210LE, SPA_VIDEO_FORMAT_ABGR_210LE),
            SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size_default, &size_min, &size_max),
            SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate_default, &rate_min, &rate_max),
            SPA_FORMAT_VIDEO_maxFramerate, SPA_POD_CHOICE_RANGE_Fraction(&most, &least, &most)));
        int res = pw_stream_connect(stream.get(), PW_DIRECTION_INPUT, target.node_id,
                                    pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
        if (res < 0) return std::unexpected(Error::from_errno(-res, "cannot connect the PipeWire stream"));
        return {};
    }
};

PictureStream::PictureStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defaulted here, where Impl is complete. It must not run on the loop's thread, which it stops and
// joins.
PictureStream::~PictureStream() = default;

// Takes over the target's descriptor, so the caller must not close or reuse it afterwards.
Result<std::unique_ptr<PictureStream>> PictureStream::open(Target target, StreamOptions options,
                                                           capture::ErrorHandler on_ended) {
    init_once();
    auto im = std::make_unique<Impl>();
    im->target = target;
    im->on_ended = std::move(on_ended);
    // On failure `im` is destroyed on the way out, which undoes a partial connection without a
    // call to the handler.
    TRY_CTX(im->connect(options), "open the screen's PipeWire stream");
    return std::unique_ptr<PictureStream>(new PictureStream(std::move(im)));
}

// Null until the first picture has come. After the end it still gives the last one.
std::shared_ptr<const Picture> PictureStream::latest() const {
    std::lock_guard lock(impl_->mu);
    return impl_->latest;
}

Result<std::shared_ptr<const Picture>> PictureStream::wait_for_picture(uint64_t after_sequence,
                                                                       std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mu);
    // Tests the numbers, not the wake-up, so a picture published before the call is found at once.
    // After 7, either 8 or a later one is returned; those in between may be missed.
    impl_->changed.wait_for(lock, timeout, [&] { return impl_->sequence > after_sequence || impl_->ended; });
    // Comes before the test for the end, so a last picture not yet seen is still delivered.
    if (impl_->sequence > after_sequence) return impl_->latest;
    if (impl_->ended) return std::unexpected(Error("the stream has ended").with_kind(std::string(kShareEnded)));
    return std::unexpected(Error("no picture came from PipeWire in time").with_kind("timeout"));
}

// Only sets the flag: `latest` changes when the loop's thread next composes a picture.
void PictureStream::set_draws_cursor(bool draws) { impl_->draws_cursor = draws; }

bool PictureStream::ended() const {
    std::lock_guard lock(impl_->mu);
    return impl_->ended;
}

}  // namespace virodada::pipewire
