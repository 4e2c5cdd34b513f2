#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/composite.h>
#include <xcb/shape.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "native/core/ffmpeg.hpp"
#include "platform/x11/connection.hpp"
#include "platform/x11/window_tree.hpp"
#include <xcb/damage.h>

namespace virodada::x11 {

Result<void> check_capture_access(const Server& server) {
    auto conn = TRY(connect(server));
    return check_shm(*conn);
}

Result<std::vector<Monitor>> monitors(const Server& server) {
    auto conn = TRY(connect(server));
    return list_monitors(*conn);
}

Result<Content> content(const Server& server) {
    auto conn = TRY(connect(server));
    Content c;
    c.monitors = TRY(list_monitors(*conn));
    c.windows = TRY(list_windows(*conn));
    c.screen_width = conn->screen->width_in_pixels;
    c.screen_height = conn->screen->height_in_pixels;
    return c;
}

namespace {

struct HeapBuffer : Buffer {
    std::vector<uint8_t> bytes;
};

std::unique_ptr<Buffer> make_heap(size_t size) {
    auto b = std::make_unique<HeapBuffer>();
    b->bytes.resize(size);
    b->data = b->bytes.data();
    b->size = size;
    return b;
}

// Buffers of one size; a frame's buffer comes back here when the last copy
// of the frame is dropped, from whatever thread drops it.
struct Pool {
    std::mutex mu;
    std::vector<std::unique_ptr<Buffer>> free;
    size_t size = 0;
    size_t alive = 0;  // handed out and not yet back
};

std::shared_ptr<const void> lend(const std::shared_ptr<Pool>& pool, std::unique_ptr<Buffer> buf) {
    std::weak_ptr<Pool> weak = pool;
    Buffer* raw = buf.release();
    return std::shared_ptr<const void>(raw, [weak](const void* p) {
        std::unique_ptr<Buffer> b(static_cast<Buffer*>(const_cast<void*>(p)));
        if (auto pool = weak.lock()) {
            std::lock_guard lock(pool->mu);
            pool->alive--;
            if (b->size == pool->size) pool->free.push_back(std::move(b));
        }
    });
}

// One top-level window as the repair of a picture sees it, bottom to top.
struct Layer {
    xcb_window_t id = 0;
    IRect outer;               // root coordinates, border included
    std::vector<IRect> shape;  // where it is on the screen (its bounding shape), root coordinates
    bool excluded = false;
    // Where it shows on the screen: its rectangle, and around a decorated
    // one the compositor's shadow of its decoration too.
    IRect reach;
    std::vector<IRect> shadow;  // that shadow's margin, root coordinates
    // Of another program's window, where its own picture holds what the
    // screen shows, when that is not all of its shape: a frame the
    // compositing manager decorates itself holds only the windows inside it.
    bool partly_held = false;
    std::vector<IRect> held;  // root coordinates
    // A see-through one of ours taken out by its own picture: the picture
    // is the screen without it already, but for the boxes of its own where
    // it is opaque.
    bool taken_out = false;
};

IRect grown(IRect r, int by) { return {r.x - by, r.y - by, r.w + 2 * by, r.h + 2 * by}; }

// The four sides of the margin `by` pixels wide around `r`.
std::vector<IRect> margin_around(IRect r, int by) {
    const IRect o = grown(r, by);
    return {IRect{o.x, o.y, o.w, by}, IRect{o.x, r.y + r.h, o.w, by}, IRect{o.x, r.y, by, r.h},
            IRect{r.x + r.w, r.y, by, r.h}};
}

constexpr int16_t kNobody = -1;  // only excluded windows are there: black

// Pixels x0..x1 (root coordinates, x1 past the end) of a row that take
// their colour from one place.
struct Span {
    int x0 = 0, x1 = 0;
    int16_t source = kNobody;  // a window's index, or kNobody
};

// Rows y0..y1 of a box (root coordinates) that are alike: no window's shape
// starts or ends between them. Only the spans to repair are listed.
struct Band {
    int y0 = 0, y1 = 0;
    std::vector<Span> spans;
};

// Where each pixel of `box`, a box to repair for the window `owner`, comes
// from, band by band: where an excluded window (or its shadow) is on top,
// the topmost window beneath that is not excluded and whose shape holds the
// pixel, or kNobody. Pixels where no excluded window is on top are right as
// grabbed and are in no span. A window taken out by its own picture counts
// only in its own boxes: elsewhere it is off the picture already, and what
// is on top beneath it (a taskbar over the shadow of ours) is what the
// screen shows.
// What the compositing manager draws itself, outside every picture (a
// decoration it draws round a frame, the shadow of another window), cannot
// be known from beneath: under only a shadow of ours the screen shows it,
// and those pixels are left as grabbed; under a window of ours a
// decoration is black, and a shadow is left out.
std::vector<Band> sources_in(const std::vector<Layer>& layers, IRect box, size_t owner) {
    std::vector<Band> bands;
    if (box.empty()) return bands;
    std::vector<int> edges = {box.y, box.y + box.h};
    for (const Layer& l : layers) {
        for (const auto* rects : {&l.shape, &l.shadow, &l.held}) {
            for (const IRect& r : *rects) {
                IRect part = intersect(r, box);
                if (part.empty()) continue;
                edges.push_back(part.y);
                edges.push_back(part.y + part.h);
            }
        }
    }
    std::ranges::sort(edges);
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    constexpr int16_t kBare = -2;   // no window at all
    constexpr int16_t kLeave = -3;  // right as grabbed
    const auto w = size_t(box.w);
    std::vector<int16_t> top(w), kept(w), from(w);
    std::vector<uint8_t> shade(w);    // top's shadow, not top itself
    std::vector<uint8_t> drawn(w);    // kept is in a part the compositor draws
    std::vector<uint8_t> shadowed(w); // another window's shadow lies on kept
    std::vector<uint8_t> covered(w);  // a window of ours lies on kept
    // Calls `at(first, count)` for each run of the row `y` that `rects` cover.
    auto paint = [&](const std::vector<IRect>& rects, int y, auto&& at) {
        for (const IRect& r : rects) {
            IRect part = intersect(r, {box.x, y, box.w, 1});
            if (!part.empty()) at(size_t(part.x - box.x), size_t(part.w));
        }
    };
    auto fill = [](std::vector<uint8_t>& v, size_t at, size_t n, uint8_t value) {
        std::fill_n(v.begin() + ptrdiff_t(at), n, value);
    };
    for (size_t e = 0; e + 1 < edges.size(); ++e) {
        const int y0 = edges[e], y1 = edges[e + 1];
        if (y0 < box.y || y1 > box.y + box.h) continue;
        // One row stands for the band: each window paints its part of it,
        // bottom to top.
        std::ranges::fill(top, kBare);
        std::ranges::fill(kept, kNobody);
        for (auto* v : {&shade, &drawn, &shadowed, &covered}) std::ranges::fill(*v, 0);
        for (size_t i = 0; i < layers.size(); ++i) {
            const Layer& l = layers[i];
            if (l.taken_out && i != owner) continue;
            const auto me = int16_t(i);
            // A window's shadow lies beneath the window itself.
            paint(l.shadow, y0, [&](size_t at, size_t n) {
                if (!l.excluded) {
                    fill(shadowed, at, n, 1);
                    return;
                }
                std::fill_n(top.begin() + ptrdiff_t(at), n, me);
                fill(shade, at, n, 1);
            });
            paint(l.shape, y0, [&](size_t at, size_t n) {
                std::fill_n(top.begin() + ptrdiff_t(at), n, me);
                fill(shade, at, n, 0);
                if (l.excluded) {
                    fill(covered, at, n, 1);
                    return;
                }
                std::fill_n(kept.begin() + ptrdiff_t(at), n, me);
                fill(drawn, at, n, l.partly_held);
                fill(shadowed, at, n, 0);
                fill(covered, at, n, 0);
            });
            if (l.partly_held) {
                paint(l.held, y0, [&](size_t at, size_t n) {
                    for (size_t x = at; x < at + n; ++x) {
                        if (kept[x] == me) drawn[x] = 0;
                    }
                });
            }
        }
        for (size_t x = 0; x < w; ++x) {
            // Ours on top; but a shadow of ours over nothing at all is left
            // as drawn, rather than made black.
            const bool repaired = top[x] >= 0 && layers[size_t(top[x])].excluded && !(shade[x] && kept[x] == kNobody);
            if (!repaired || (!covered[x] && (drawn[x] || shadowed[x]))) {
                from[x] = kLeave;
            } else {
                from[x] = drawn[x] ? kNobody : kept[x];
            }
        }
        Band band{y0, y1, {}};
        for (size_t x = 0; x < w;) {
            size_t end = x + 1;
            while (end < w && from[end] == from[x]) ++end;
            if (from[x] != kLeave) band.spans.push_back({box.x + int(x), box.x + int(end), from[x]});
            x = end;
        }
        if (!band.spans.empty()) bands.push_back(std::move(band));
    }
    return bands;
}

// Waits for the answers of checked requests that return nothing, dropping
// their errors.
void check_all(xcb_connection_t* c, const std::vector<xcb_void_cookie_t>& cookies) {
    for (const auto& cookie : cookies) std::free(xcb_request_check(c, cookie));
}

}  // namespace

// Our see-through windows are read in tiles of this side: the tiles where
// one is opaque are repaired from beneath, the rest recovered from its own
// picture.
constexpr int kSeeThroughTile = 32;

// How far around a decorated window a compositing manager's shadow may
// reach. KWin draws its decoration's shadow (and Breeze's outline) outside
// the window, from the decoration itself: a client cannot ask for none on a
// decorated window, and nothing of it is in any window's picture, so it is
// repaired from beneath like the window. Breeze's largest shadow (a blur
// of 64 pixels, 16 lower than the window) reaches 80 pixels below it.
constexpr int kShadowReach = 96;

// The pixels of a see-through window's opaque tile that the window does not
// cover (clear or translucent there, or under another program's window), as
// the picture had them before the tile was repaired: right as grabbed, or as
// the window's own picture gave them back. What lies beneath them may be
// see-through too (a taskbar), and its own picture alone is not what the
// screen shows.
struct KeptPixels {
    IRect box;
    size_t owner = 0;            // the layer of the see-through window
    std::vector<uint8_t> keep;   // one per pixel of `box`
    std::vector<uint32_t> saved;
};

// Pixels of one colour along a row of a see-through window's picture, in
// the box it was read for; those it does not show (alpha 0) are in none.
struct SeeThroughRun {
    int y = 0, x0 = 0, x1 = 0;
    uint32_t colour = 0;  // B, G, R, alpha, premultiplied
};
struct SeeThroughRuns {
    uint64_t read = 0;
    IRect box;
    std::vector<SeeThroughRun> runs;
    std::vector<uint8_t> solid;  // of each tile: opaque all over
};

struct Grabber::Impl {
    std::shared_ptr<Conn> conn;
    bool has_xfixes = false;
    bool has_composite = false;
    bool redirected = false;
    std::unique_ptr<WindowTree> tree;
    std::shared_ptr<Pool> shm_pool = std::make_shared<Pool>();
    std::shared_ptr<Pool> heap_pool = std::make_shared<Pool>();
    std::unique_ptr<Buffer> scratch;  // the grab before scaling
    std::vector<uint8_t> covered_scratch;  // where other windows lie over a see-through one of ours
    std::unordered_map<xcb_window_t, SeeThroughRuns> see_through_runs;
    std::array<std::array<uint8_t, 511>, 256> unblend{};
    std::array<bool, 256> unblend_made{};
    media::SwsPtr sws;
    int sws_key[4] = {0, 0, 0, 0};

    Result<std::unique_ptr<Buffer>> take(const std::shared_ptr<Pool>& pool, size_t size, size_t max,
                                         bool shm) {
        std::unique_ptr<Buffer> b;
        {
            std::lock_guard lock(pool->mu);
            if (pool->size != size) {
                pool->free.clear();
                pool->size = size;
            }
            if (!pool->free.empty()) {
                b = std::move(pool->free.back());
                pool->free.pop_back();
            } else if (pool->alive >= max) {
                return std::unexpected(Error("every frame buffer is still in use").with_kind("busy"));
            }
            pool->alive++;
        }
        if (b) return b;
        auto made = shm ? make_shm(conn, size) : Result<std::unique_ptr<Buffer>>(make_heap(size));
        if (!made) {
            std::lock_guard lock(pool->mu);
            pool->alive--;
        }
        return made;
    }

    Result<void> shm_grab(Buffer& buf, IRect r) {
        auto& sb = static_cast<ShmBuffer&>(buf);
        auto cookie = xcb_shm_get_image(conn->c, conn->root(), int16_t(r.x), int16_t(r.y),
                                        uint16_t(r.w), uint16_t(r.h), ~0u,
                                        XCB_IMAGE_FORMAT_Z_PIXMAP, sb.seg, 0);
        xcb_generic_error_t* err = nullptr;
        Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(conn->c, cookie, &err));
        if (!reply) {
            std::string text = error_text(err);
            std::free(err);
            if (xcb_connection_has_error(conn->c)) return failf("lost the X display {}", conn->name);
            return failf("screen grab failed: {}", text);
        }
        return {};
    }

    void composite_cursor(uint8_t* pixels, uint32_t stride, IRect area) {
        DroppedErrors dropped;
        Reply<xcb_xfixes_get_cursor_image_reply_t> cur(
            xcb_xfixes_get_cursor_image_reply(conn->c, xcb_xfixes_get_cursor_image(conn->c), dropped.next()));
        if (!cur) return;
        const uint32_t* argb = xcb_xfixes_get_cursor_image_cursor_image(cur.get());
        int cx = cur->x - cur->xhot, cy = cur->y - cur->yhot;
        IRect box = intersect({cx, cy, cur->width, cur->height}, area);
        for (int y = box.y; y < box.y + box.h; ++y) {
            uint8_t* dst = pixels + size_t(y - area.y) * stride + size_t(box.x - area.x) * 4;
            const uint32_t* src = argb + size_t(y - cy) * cur->width + (box.x - cx);
            for (int x = 0; x < box.w; ++x, dst += 4) {
                uint32_t p = src[x];
                uint32_t a = p >> 24;
                if (a == 0) continue;
                uint32_t inv = 255 - a;  // the cursor image is premultiplied
                dst[0] = uint8_t((p & 0xFF) + (dst[0] * inv + 127) / 255);
                dst[1] = uint8_t(((p >> 8) & 0xFF) + (dst[1] * inv + 127) / 255);
                dst[2] = uint8_t(((p >> 16) & 0xFF) + (dst[2] * inv + 127) / 255);
            }
        }
    }

    // The picture is the screen as the user sees it: the root window's
    // image, which a compositing manager fills with what it draws
    // (decorations, shadows, translucency). Only where one of our excluded
    // windows is on top is it repaired, from what lies beneath: with every
    // top-level window redirected (automatically, so the server still draws
    // the screen as before) each one keeps its own picture in a pixmap, and
    // each repaired pixel comes from the pixmap of the topmost other window
    // whose shape holds it, or is black where none does.
    // A compositing manager owns its selection (_NET_WM_CM_S<screen>), by
    // a window of its own; it has every top-level window redirected
    // already.
    void paint_out(uint8_t* pixels, uint32_t stride, IRect area, const std::vector<uint32_t>& excluded) {
        if (excluded.empty() || !has_composite) return;
        // Under a compositing manager the windows have their pictures
        // already: redirecting them again would change what it draws.
        const xcb_window_t manager = tree->compositor();
        const bool cm = manager != XCB_WINDOW_NONE;
        if (!redirected && !cm) {
            check_all(conn->c, {xcb_composite_redirect_subwindows_checked(conn->c, conn->root(),
                                                                         XCB_COMPOSITE_REDIRECT_AUTOMATIC)});
            redirected = true;
        }
        const std::unordered_map<xcb_window_t, std::vector<xcb_window_t>> hidden = tree->toplevels_of(excluded);
        if (hidden.empty()) return;
        std::vector<Layer> layers;
        std::vector<int> border;
        std::vector<uint8_t> depth;
        for (const WindowTree::Top& t : tree->tops()) {
            layers.push_back({t.id, t.outer, {}, hidden.contains(t.id), t.outer});
            border.push_back(t.border);
            depth.push_back(t.depth);
        }
        // The boxes to repair: our windows' rectangles on the picture; of a
        // see-through one only the tiles where it is opaque. Top down: a
        // see-through window is taken off the screen before one of ours
        // beneath it is read through it.
        std::vector<IRect> boxes;
        std::vector<size_t> owners;  // the layer each box is for
        std::vector<KeptPixels> kept;
        std::unordered_set<xcb_window_t> blurred, shadowed;
        if (cm) {
            blurred = blurred_behind(hidden);
            shadowed = decorated(hidden, layers);
        }
        for (size_t i = layers.size(); i-- > 0;) {
            Layer& l = layers[i];
            if (!l.excluded) continue;
            // Its shadow: the margin around it, where nothing above hides it.
            if (shadowed.contains(l.id)) {
                l.reach = grown(l.outer, kShadowReach);
                l.shadow = margin_around(l.outer, kShadowReach);
                for (const IRect& side : l.shadow) {
                    if (IRect part = intersect(side, area); !part.empty()) {
                        boxes.push_back(part);
                        owners.push_back(i);
                    }
                }
            }
            IRect b = intersect(l.outer, area);
            if (b.empty()) continue;
            // Where the compositor blurs behind it, the screen less its
            // colour is the blurred background, not what lies beneath.
            if (cm && depth[i] == 32 && !blurred.contains(l.id)) {
                if (auto opaque = see_through(pixels, stride, area, layers, i, b, kept)) {
                    l.taken_out = true;
                    boxes.insert(boxes.end(), opaque->begin(), opaque->end());
                    owners.resize(boxes.size(), i);
                    continue;
                }
            }
            boxes.push_back(b);
            owners.push_back(i);
        }
        if (boxes.empty()) return;
        if (cm) frames_beneath(layers, border, boxes, manager);
        // The shapes of every window that reaches a box.
        std::vector<size_t> reaching;
        std::vector<xcb_window_t> ids;
        for (size_t i = 0; i < layers.size(); ++i) {
            if (std::ranges::any_of(boxes, [&](const IRect& b) { return !intersect(layers[i].reach, b).empty(); })) {
                reaching.push_back(i);
                ids.push_back(layers[i].id);
            }
        }
        const auto shapes = tree->shapes(ids);
        for (size_t k = 0; k < reaching.size(); ++k) {
            Layer& l = layers[reaching[k]];
            if (!shapes[k]) {
                l.shape = {l.outer};
                continue;
            }
            // Shape rectangles are measured from the window's origin, inside its border.
            const int ox = l.outer.x + border[reaching[k]], oy = l.outer.y + border[reaching[k]];
            for (const IRect& r : *shapes[k]) {
                IRect part = intersect({ox + r.x, oy + r.y, r.w, r.h}, l.outer);
                if (!part.empty()) l.shape.push_back(part);
            }
        }

        std::vector<std::vector<Band>> sources;
        for (size_t b = 0; b < boxes.size(); ++b) sources.push_back(sources_in(layers, boxes[b], owners[b]));
        repair(pixels, stride, area, layers, sources);
        put_back(pixels, stride, area, sources, owners, kept);
    }

    // Puts back what the repair of see-through windows' opaque tiles
    // replaced where the window was not opaque, except where the repair of
    // another window of ours painted (those pixels are ours, not the
    // screen's): by what it painted, not its box, which may hold a taskbar
    // above it that stays as the screen shows it.
    static void put_back(uint8_t* pixels, uint32_t stride, IRect area, const std::vector<std::vector<Band>>& sources,
                         const std::vector<size_t>& owners, std::vector<KeptPixels>& kept) {
        for (KeptPixels& k : kept) {
            for (size_t b = 0; b < sources.size(); ++b) {
                if (owners[b] == k.owner) continue;
                for (const Band& band : sources[b]) {
                    for (const Span& sp : band.spans) {
                        const IRect r = intersect({sp.x0, band.y0, sp.x1 - sp.x0, band.y1 - band.y0}, k.box);
                        for (int y = r.y; !r.empty() && y < r.y + r.h; ++y) {
                            std::fill_n(k.keep.begin() +
                                            ptrdiff_t(size_t(y - k.box.y) * k.box.w + size_t(r.x - k.box.x)),
                                        r.w, 0);
                        }
                    }
                }
            }
            for (int y = 0; y < k.box.h; ++y) {
                auto* row = reinterpret_cast<uint32_t*>(pixels + size_t(k.box.y + y - area.y) * stride) +
                            (k.box.x - area.x);
                const size_t at = size_t(y) * k.box.w;
                for (int x = 0; x < k.box.w; ++x) {
                    if (k.keep[at + size_t(x)]) row[x] = k.saved[at + size_t(x)];
                }
            }
        }
    }

    // A see-through window of ours (32 bits, drawn by a compositing
    // manager) is taken out of the picture by its own pixels: where it is
    // translucent the screen shows it over what lies beneath (premultiplied),
    // so what lies beneath is the screen less its colour, divided by what
    // its alpha lets through. Returns the tiles where it is opaque, to be
    // repaired from beneath; nullopt when its picture or its shape (only a
    // whole rectangle is read so) says to repair all of it.
    std::optional<std::vector<IRect>> see_through(uint8_t* pixels, uint32_t stride, IRect area,
                                                  const std::vector<Layer>& layers, size_t index, IRect box,
                                                  std::vector<KeptPixels>& kept) {
        const Layer& l = layers[index];
        // Only a whole rectangle is read so.
        if (const auto shape = tree->shapes({l.id}).front(); shape) {
            if (shape->size() != 1) return std::nullopt;
            const IRect& whole = shape->front();
            if (whole.x > 0 || whole.y > 0 || whole.x + whole.w < l.outer.w || whole.y + whole.h < l.outer.h) {
                return std::nullopt;
            }
        }
        // Its own picture, read again only once it is drawn again.
        const IRect part{box.x - l.outer.x, box.y - l.outer.y, box.w, box.h};
        const WindowTree::Picture* pic = tree->pictures({{l.id, part}}).front();
        if (!pic || pic->depth != 32) return std::nullopt;
        const size_t own_stride = size_t(pic->have.w) * 4;
        const uint8_t* own = pic->data + size_t(part.y - pic->have.y) * own_stride + size_t(part.x - pic->have.x) * 4;
        // Windows stacked above it show as they are; ours above it are
        // taken out too, so they hide nothing of it.
        bool any_above = false;
        for (size_t j = index + 1; j < layers.size(); ++j) {
            if (!layers[j].excluded && !intersect(layers[j].outer, box).empty()) any_above = true;
        }
        std::vector<uint8_t>& covered = covered_scratch;
        covered.assign(any_above ? size_t(box.w) * box.h : 0, 0);
        for (size_t j = index + 1; any_above && j < layers.size(); ++j) {
            if (layers[j].excluded) continue;
            IRect r = intersect(layers[j].outer, box);
            for (int y = r.y; !r.empty() && y < r.y + r.h; ++y) {
                std::fill_n(covered.begin() + ptrdiff_t(size_t(y - box.y) * box.w + size_t(r.x - box.x)), r.w, 1);
            }
        }
        const int tiles_x = (box.w + kSeeThroughTile - 1) / kSeeThroughTile;
        const int tiles_y = (box.h + kSeeThroughTile - 1) / kSeeThroughTile;
        std::vector<uint8_t> opaque(size_t(tiles_x) * tiles_y, 0);
        // The runs of one colour where the window shows, read from its
        // picture once for each reading of it.
        SeeThroughRuns& runs = see_through_runs[l.id];
        if (runs.read != pic->read || runs.box.x != box.x || runs.box.y != box.y || runs.box.w != box.w ||
            runs.box.h != box.h) {
            runs.read = pic->read;
            runs.box = box;
            runs.runs.clear();
            for (int y = 0; y < box.h; ++y) {
                const auto* from = reinterpret_cast<const uint32_t*>(own + size_t(y) * own_stride);
                for (int x = 0; x < box.w;) {
                    int end = x + 1;
                    while (end < box.w && from[end] == from[x]) ++end;
                    if (from[x] >> 24) runs.runs.push_back({y, x, end, from[x]});
                    x = end;
                }
            }
            // Which tiles it covers whole, opaque everywhere.
            std::vector<uint32_t> count(size_t(tiles_x) * tiles_y, 0);
            for (const SeeThroughRun& run : runs.runs) {
                if (run.colour >> 24 != 255) continue;
                for (int tx = run.x0 / kSeeThroughTile; tx <= (run.x1 - 1) / kSeeThroughTile; ++tx) {
                    const int x0 = std::max(run.x0, tx * kSeeThroughTile);
                    const int x1 = std::min(run.x1, (tx + 1) * kSeeThroughTile);
                    count[size_t(run.y / kSeeThroughTile) * tiles_x + tx] += uint32_t(x1 - x0);
                }
            }
            runs.solid.assign(count.size(), 0);
            for (int ty = 0; ty < tiles_y; ++ty) {
                for (int tx = 0; tx < tiles_x; ++tx) {
                    const int w = std::min(kSeeThroughTile, box.w - tx * kSeeThroughTile);
                    const int h = std::min(kSeeThroughTile, box.h - ty * kSeeThroughTile);
                    runs.solid[size_t(ty) * tiles_x + tx] = count[size_t(ty) * tiles_x + tx] == uint32_t(w * h);
                }
            }
        }
        for (const SeeThroughRun& run : runs.runs) {
            const uint8_t a = uint8_t(run.colour >> 24);
            const uint8_t* above = any_above ? &covered[size_t(run.y) * box.w] : nullptr;
            if (a == 255) {
                uint8_t* tiles = &opaque[size_t(run.y / kSeeThroughTile) * tiles_x];
                if (!above) {
                    std::fill(tiles + run.x0 / kSeeThroughTile, tiles + (run.x1 - 1) / kSeeThroughTile + 1, 1);
                    continue;
                }
                for (int x = run.x0; x < run.x1; ++x) {
                    if (!above[x]) tiles[x / kSeeThroughTile] = 1;
                }
                continue;
            }
            uint8_t* row = pixels + size_t(box.y + run.y - area.y) * stride + size_t(box.x - area.x) * 4;
            if ((run.colour & 0xFFFFFF) == 0 && !above) {
                // An even black dimming, the guide's.
                unblend_black(row + size_t(run.x0) * 4, size_t(run.x1 - run.x0) * 4, a);
                continue;
            }
            const uint8_t* t = unblend_table(a);
            const uint8_t* back[3];
            for (int c = 0; c < 3; ++c) back[c] = t + 255 - int((run.colour >> (8 * c)) & 0xFF);
            for (int x = run.x0; x < run.x1; ++x) {
                if (above && above[x]) continue;
                uint8_t* p = row + size_t(x) * 4;
                p[0] = back[0][p[0]];
                p[1] = back[1][p[1]];
                p[2] = back[2][p[2]];
            }
        }
        std::vector<IRect> out;
        for (int ty = 0; ty < tiles_y; ++ty) {
            for (int tx = 0; tx < tiles_x;) {
                if (!opaque[size_t(ty) * tiles_x + tx]) {
                    ++tx;
                    continue;
                }
                int run = 1;
                while (tx + run < tiles_x && opaque[size_t(ty) * tiles_x + tx + run]) ++run;
                out.push_back(intersect({box.x + tx * kSeeThroughTile, box.y + ty * kSeeThroughTile,
                                         run * kSeeThroughTile, kSeeThroughTile},
                                        box));
                tx += run;
            }
        }
        // Of those tiles, the pixels it does not cover are kept as they are
        // (none, in most of an opaque window's tiles).
        for (const IRect& t : out) {
            bool any = false;
            if (!any_above) {
                const size_t row = size_t((t.y - box.y) / kSeeThroughTile) * tiles_x;
                for (int tx = (t.x - box.x) / kSeeThroughTile; tx <= (t.x + t.w - 1 - box.x) / kSeeThroughTile; ++tx) {
                    any = any || !runs.solid[row + size_t(tx)];
                }
                if (!any) continue;
            }
            for (int y = 0; y < t.h && !any; ++y) {
                const size_t in_box = size_t(t.y + y - box.y) * box.w + size_t(t.x - box.x);
                const uint8_t* from = own + size_t(t.y + y - box.y) * own_stride + size_t(t.x - box.x) * 4;
                for (int x = 0; x < t.w && !any; ++x) {
                    any = from[size_t(x) * 4 + 3] != 255 || (any_above && covered[in_box + size_t(x)]);
                }
            }
            if (!any) continue;
            KeptPixels k{t, index, std::vector<uint8_t>(size_t(t.w) * t.h), std::vector<uint32_t>(size_t(t.w) * t.h)};
            for (int y = 0; y < t.h; ++y) {
                const size_t in_box = size_t(t.y + y - box.y) * box.w + size_t(t.x - box.x);
                const uint8_t* from = own + size_t(t.y + y - box.y) * own_stride + size_t(t.x - box.x) * 4;
                const auto* row = reinterpret_cast<const uint32_t*>(pixels + size_t(t.y + y - area.y) * stride) +
                                  (t.x - area.x);
                for (int x = 0; x < t.w; ++x) {
                    const size_t at = size_t(y) * t.w + size_t(x);
                    k.keep[at] = from[size_t(x) * 4 + 3] != 255 || (any_above && covered[in_box + size_t(x)]);
                    k.saved[at] = row[x];
                }
            }
            kept.push_back(std::move(k));
        }
        return out;
    }

    // The bytes of pixels under black of alpha `a` (neither 0 nor 255) given
    // back in place: round(v * 255 / (255 - a)) at most 255, as
    // unblend_table has it, the division by a multiply (exact for these
    // sizes). The unused fourth byte of each pixel is changed too.
    static void unblend_black(uint8_t* bytes, size_t n, uint8_t a) {
        const uint32_t through = 255u - a, half = through / 2;
        const uint32_t m = ((1u << 24) + through - 1) / through;
        for (size_t i = 0; i < n; ++i) {
            const uint32_t v = bytes[i];
            bytes[i] = v >= through ? 255 : uint8_t(((v * 255 + half) * m) >> 24);
        }
    }

    // What lies beneath a pixel of alpha `a` (neither 0 nor 255), by the
    // screen's value less the window's colour (+255): that difference
    // divided by what the alpha lets through. Made once for each alpha.
    const uint8_t* unblend_table(uint8_t a) {
        auto& t = unblend[a];
        if (!unblend_made[a]) {
            const int through = 255 - a;
            for (int d = -255; d <= 255; ++d) {
                t[size_t(d + 255)] = uint8_t(std::clamp((d * 255 + through / 2) / through, 0, 255));
            }
            unblend_made[a] = true;
        }
        return t.data();
    }

    // Of these top-level windows, those over which the compositor blurs:
    // one of their clients asks (KWin's property; an empty region is the
    // whole window) and the compositor announces its blur on the root.
    std::unordered_set<xcb_window_t> blurred_behind(
        const std::unordered_map<xcb_window_t, std::vector<xcb_window_t>>& toplevels) {
        std::unordered_set<xcb_window_t> out;
        for (const auto& [top, clients] : toplevels) {
            if (std::ranges::any_of(clients, [&](xcb_window_t c) { return tree->blurs_behind(c); })) out.insert(top);
        }
        return out;
    }

    // Of these top-level windows, those the window manager has decorated:
    // the frame is larger than the client it holds (its title bar).
    std::unordered_set<xcb_window_t> decorated(
        const std::unordered_map<xcb_window_t, std::vector<xcb_window_t>>& toplevels, const std::vector<Layer>& layers) {
        std::unordered_set<xcb_window_t> out;
        for (const Layer& l : layers) {
            auto it = toplevels.find(l.id);
            if (it == toplevels.end()) continue;
            for (xcb_window_t c : it->second) {
                const auto size = c != l.id ? tree->client_size(c) : std::nullopt;
                if (size && (size->first < l.outer.w || size->second < l.outer.h)) out.insert(l.id);
            }
        }
        return out;
    }

    // Of the other programs' windows whose shadow could reach a box, what
    // the compositing manager draws itself, from the windows each frame
    // holds. A decorated frame (a window inside it smaller than itself) may
    // have a shadow round it, drawn by the manager outside every picture.
    // A frame the manager's own client made (KWin, a window manager that
    // composites) may have its decoration drawn by it too, and then only the
    // windows inside it are in its picture; one a separate window manager
    // made (openbox beside xcompmgr) holds the decoration it drew into it.
    // A window's client is told by the part of its id the server gives
    // each connection.
    void frames_beneath(std::vector<Layer>& layers, const std::vector<int>& border, const std::vector<IRect>& boxes,
                        xcb_window_t manager) {
        const uint32_t client_bits = ~xcb_get_setup(conn->c)->resource_id_mask;
        std::vector<size_t> near;
        std::vector<xcb_window_t> ids;
        for (size_t i = 0; i < layers.size(); ++i) {
            const IRect around = grown(layers[i].outer, kShadowReach);
            if (!layers[i].excluded &&
                std::ranges::any_of(boxes, [&](const IRect& b) { return !intersect(around, b).empty(); })) {
                near.push_back(i);
                ids.push_back(layers[i].id);
            }
        }
        const auto inside = tree->kids(ids);
        std::vector<uint8_t> framed(layers.size(), 0);  // decorated
        for (size_t k = 0; k < near.size(); ++k) {
            if (!inside[k]) continue;
            const size_t i = near[k];
            Layer& l = layers[i];
            for (const IRect& in : *inside[k]) {
                // Measured from inside the frame's border.
                const IRect kid{l.outer.x + border[i] + in.x, l.outer.y + border[i] + in.y, in.w, in.h};
                if (kid.w < l.outer.w - 2 * border[i] || kid.h < l.outer.h - 2 * border[i]) framed[i] = 1;
                if ((l.id & client_bits) == (manager & client_bits)) {
                    l.partly_held = true;
                    if (IRect part = intersect(kid, l.outer); !part.empty()) l.held.push_back(part);
                }
            }
        }
        for (size_t i = 0; i < layers.size(); ++i) {
            if (!framed[i]) continue;
            layers[i].reach = grown(layers[i].outer, kShadowReach);
            layers[i].shadow = margin_around(layers[i].outer, kShadowReach);
        }
    }

    // Each repaired part is read through shared memory, as many at once as
    // fit a segment kept from picture to picture.
    void repair(uint8_t* pixels, uint32_t stride, IRect area, const std::vector<Layer>& layers,
                const std::vector<std::vector<Band>>& sources) {
        struct Fetch {
            size_t box;
            int16_t source;
            IRect part;  // root coordinates
        };
        std::vector<Fetch> fetches;
        for (size_t b = 0; b < sources.size(); ++b) {
            // Each source's part of the box, as one rectangle; where
            // nothing of anyone else lies beneath, black.
            std::vector<IRect> parts(layers.size());
            for (const Band& band : sources[b]) {
                for (const Span& sp : band.spans) {
                    if (sp.source == kNobody) {
                        for (int y = band.y0; y < band.y1; ++y) {
                            std::memset(pixels + size_t(y - area.y) * stride + size_t(sp.x0 - area.x) * 4, 0,
                                        size_t(sp.x1 - sp.x0) * 4);
                        }
                        continue;
                    }
                    IRect& r = parts[size_t(sp.source)];
                    if (r.empty()) {
                        r = {sp.x0, band.y0, sp.x1 - sp.x0, band.y1 - band.y0};
                        continue;
                    }
                    const int x1 = std::max(r.x + r.w, sp.x1), y1 = std::max(r.y + r.h, band.y1);
                    r.x = std::min(r.x, sp.x0);
                    r.y = std::min(r.y, band.y0);
                    r.w = x1 - r.x;
                    r.h = y1 - r.y;
                }
            }
            for (size_t s = 0; s < parts.size(); ++s) {
                if (parts[s].empty()) continue;
                fetches.push_back({b, int16_t(s), parts[s]});
            }
        }
        if (fetches.empty()) return;
        std::vector<WindowTree::Want> wants;
        for (const Fetch& f : fetches) {
            const IRect& outer = layers[size_t(f.source)].outer;
            wants.push_back({layers[size_t(f.source)].id, {f.part.x - outer.x, f.part.y - outer.y, f.part.w, f.part.h}});
        }
        const auto pictures = tree->pictures(wants);
        for (size_t k = 0; k < fetches.size(); ++k) {
            const Fetch& f = fetches[k];
            const WindowTree::Picture* pic = pictures[k];
            if (!pic) continue;  // not redirected (yet)
            const IRect& outer = layers[size_t(f.source)].outer;
            // The picture's part in root coordinates.
            const int px = outer.x + pic->have.x, py = outer.y + pic->have.y;
            const size_t pic_stride = size_t(pic->have.w) * 4;
            for (const Band& band : sources[f.box]) {
                const int y0 = std::max(band.y0, f.part.y), y1 = std::min(band.y1, f.part.y + f.part.h);
                for (const Span& sp : band.spans) {
                    if (sp.source != f.source) continue;
                    const size_t bytes = size_t(sp.x1 - sp.x0) * 4;
                    for (int y = y0; y < y1; ++y) {
                        std::memcpy(pixels + size_t(y - area.y) * stride + size_t(sp.x0 - area.x) * 4,
                                    pic->data + size_t(y - py) * pic_stride + size_t(sp.x0 - px) * 4, bytes);
                    }
                }
            }
        }
    }

    static void paint_black(uint8_t* pixels, uint32_t stride, IRect area, const std::vector<Band>& bands,
                            int16_t source) {
        for (const Band& band : bands) {
            for (const Span& sp : band.spans) {
                if (sp.source != source) continue;
                for (int y = band.y0; y < band.y1; ++y) {
                    std::memset(pixels + size_t(y - area.y) * stride + size_t(sp.x0 - area.x) * 4, 0,
                                size_t(sp.x1 - sp.x0) * 4);
                }
            }
        }
    }
};

Grabber::Grabber(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Grabber::~Grabber() = default;

size_t Grabber::drop_unread() { return impl_->tree->take_waiting(); }

Result<std::unique_ptr<Grabber>> Grabber::open(const Server& server) {
    auto impl = std::make_unique<Impl>();
    impl->conn = TRY(connect(server));
    TRY(check_shm(*impl->conn));
    xcb_connection_t* c = impl->conn->c;
    DroppedErrors dropped;
    // Pictures are taken as 32 bits per pixel; other layouts are not handled.
    if (impl->conn->screen->root_depth != 24 && impl->conn->screen->root_depth != 32) {
        return failf("X display {} has depth {}; 24 or 32 is needed", impl->conn->name,
                     int(impl->conn->screen->root_depth));
    }
    if (auto* ext = xcb_get_extension_data(c, &xcb_xfixes_id); ext && ext->present) {
        Reply<xcb_xfixes_query_version_reply_t> v(
            xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), dropped.next()));
        impl->has_xfixes = v != nullptr;
    }
    if (auto* ext = xcb_get_extension_data(c, &xcb_composite_id); ext && ext->present) {
        Reply<xcb_composite_query_version_reply_t> v(
            xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), dropped.next()));
        impl->has_composite = v && (v->major_version > 0 || v->minor_version >= 2);
    }
    WindowTree::Setup tree;
    tree.has_xfixes = impl->has_xfixes;
    if (auto* ext = xcb_get_extension_data(c, &xcb_shape_id); ext && ext->present) tree.has_shape = true;
    if (auto* ext = xcb_get_extension_data(c, &xcb_damage_id); ext && ext->present) {
        Reply<xcb_damage_query_version_reply_t> v(
            xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), dropped.next()));
        tree.has_damage = v != nullptr;
    }
    {
        // The screen's number is its place among the display's screens.
        int number = 0;
        for (auto it = xcb_setup_roots_iterator(xcb_get_setup(c)); it.rem; xcb_screen_next(&it), ++number) {
            if (it.data->root == impl->conn->root()) break;
        }
        const std::string name = "_NET_WM_CM_S" + std::to_string(number);
        Reply<xcb_intern_atom_reply_t> atom(
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(name.size()), name.c_str()), nullptr));
        if (atom) tree.compositor_selection = atom->atom;
        constexpr std::string_view kBlur = "_KDE_NET_WM_BLUR_BEHIND_REGION";
        Reply<xcb_intern_atom_reply_t> blur(
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(kBlur.size()), kBlur.data()), nullptr));
        if (blur) tree.blur_behind = blur->atom;
    }
    impl->tree = std::make_unique<WindowTree>(impl->conn, tree);
    return std::unique_ptr<Grabber>(new Grabber(std::move(impl)));
}

Result<capture::VideoFrame> Grabber::grab(const GrabSettings& s, int64_t pts_ns) {
    Impl& im = *impl_;
    int sw = im.conn->screen->width_in_pixels, sh = im.conn->screen->height_in_pixels;
    IRect src{int(std::lround(s.source.x)), int(std::lround(s.source.y)), int(std::lround(s.source.width)),
              int(std::lround(s.source.height))};
    src.w = std::min(src.w, sw);
    src.h = std::min(src.h, sh);
    if (src.w < 1 || src.h < 1) return fail("the capture area is empty");
    // An area reaching past the screen is moved back onto it.
    src.x = std::clamp(src.x, 0, sw - src.w);
    src.y = std::clamp(src.y, 0, sh - src.h);
    uint32_t ow = s.out_width ? s.out_width : uint32_t(src.w);
    uint32_t oh = s.out_height ? s.out_height : uint32_t(src.h);
    bool direct = ow == uint32_t(src.w) && oh == uint32_t(src.h);
    size_t grab_bytes = size_t(src.w) * src.h * 4;

    capture::VideoFrame f;
    f.pts_ns = pts_ns;
    f.screen_rect = capture::Rect{double(src.x), double(src.y), double(src.w), double(src.h)};
    f.width = ow;
    f.height = oh;
    f.stride = ow * 4;

    Buffer* grab_into = nullptr;
    std::unique_ptr<Buffer> frame_buf;
    if (direct) {
        frame_buf = TRY(im.take(im.shm_pool, grab_bytes, s.max_frames_alive, true));
        grab_into = frame_buf.get();
    } else {
        if (!im.scratch || im.scratch->size != grab_bytes) im.scratch = TRY(make_shm(im.conn, grab_bytes));
        grab_into = im.scratch.get();
    }
    auto fail_back = [&](Error e) -> Result<capture::VideoFrame> {
        if (frame_buf) lend(direct ? im.shm_pool : im.heap_pool, std::move(frame_buf));  // returns it
        return std::unexpected(std::move(e));
    };
    if (auto g = im.shm_grab(*grab_into, src); !g) return fail_back(std::move(g).error());
    // Every change of the windows before the grab was told before its
    // answer: what the repair knows of them is of the picture's moment.
    im.tree->take_waiting();
    uint32_t src_stride = uint32_t(src.w) * 4;
    im.paint_out(grab_into->data, src_stride, src, s.excluded);
    if (s.shows_cursor && im.has_xfixes) im.composite_cursor(grab_into->data, src_stride, src);
    im.tree->settle();
    im.tree->take_waiting();

    if (direct) {
        f.data = frame_buf->data;
        f.storage = lend(im.shm_pool, std::move(frame_buf));
        return f;
    }

    auto out = im.take(im.heap_pool, size_t(ow) * oh * 4, s.max_frames_alive, false);
    if (!out) return std::unexpected(std::move(out).error());
    frame_buf = std::move(*out);
    // The fitted picture: the whole output, or (keeping the aspect ratio)
    // the largest centred rectangle of the source's shape.
    uint32_t fw = ow, fh = oh;
    if (s.scales_to_fit) {
        double k = std::min(double(ow) / src.w, double(oh) / src.h);
        fw = std::clamp<uint32_t>(uint32_t(std::lround(src.w * k)), 1, ow);
        fh = std::clamp<uint32_t>(uint32_t(std::lround(src.h * k)), 1, oh);
    }
    uint32_t ox = (ow - fw) / 2, oy = (oh - fh) / 2;
    if (fw != ow || fh != oh) std::memset(frame_buf->data, 0, frame_buf->size);
    int key[4] = {src.w, src.h, int(fw), int(fh)};
    if (!im.sws || !std::equal(key, key + 4, im.sws_key)) {
        im.sws.reset(sws_getContext(src.w, src.h, AV_PIX_FMT_BGR0, int(fw), int(fh), AV_PIX_FMT_BGR0,
                                    SWS_BILINEAR, nullptr, nullptr, nullptr));
        std::copy(key, key + 4, im.sws_key);
        if (!im.sws) return fail_back(Error("cannot set up picture scaling"));
    }
    const uint8_t* in_planes[1] = {grab_into->data};
    int in_strides[1] = {int(src_stride)};
    uint8_t* out_planes[1] = {frame_buf->data + size_t(oy) * f.stride + size_t(ox) * 4};
    int out_strides[1] = {int(f.stride)};
    sws_scale(im.sws.get(), in_planes, in_strides, 0, src.h, out_planes, out_strides);
    f.data = frame_buf->data;
    f.storage = lend(im.heap_pool, std::move(frame_buf));
    return f;
}

}  // namespace virodada::x11
