#include "platform/desktop/desktop.hpp"

#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cfloat>
#include <cmath>
#include <optional>
#include <cstdio>
#include <span>
#include <utility>
#include <vector>
#include <string_view>

#include "base/lines.hpp"

namespace virodada::desktop {

namespace {

constexpr const char* kGlslVersion = "#version 330";

GLFWwindow* gw(void* p) { return static_cast<GLFWwindow*>(p); }

std::function<void()> g_display_lost;
std::atomic<bool> g_losing_display{false};

// Xlib calls this once its connection is broken and ends the program when
// it returns; the program's own handler saves first, then the program ends.
int display_lost(Display*) {
    if (g_losing_display.exchange(true)) return 0;
    std::fputs("virodada: the connection to the X server was lost\n", stderr);
    if (g_display_lost) g_display_lost();
    std::fflush(stderr);
    std::fflush(stdout);
    ::_exit(1);
}

// An X call made while the handler saves finds the same broken connection:
// it returns with an error instead of ending the program mid-save.
void display_lost_exit(Display*, void*) {
    if (g_losing_display.load()) return;
    ::_exit(1);
}

// What a frame puts on the screen: its draw lists (vertices, indices,
// commands with their clip rectangles and textures) and the clear colour.
// Two frames with one digest show the same picture, unless a texture's
// pixels changed in between (Host::textures_changed).
size_t picture_digest(const ImDrawData& d, const std::array<float, 4>& clear) {
    auto bytes = [](const void* p, size_t n) {
        return std::hash<std::string_view>{}(std::string_view(static_cast<const char*>(p), n));
    };
    size_t h = bytes(clear.data(), sizeof(float) * clear.size());
    auto mix = [&](size_t v) { h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
    const float frame[6] = {d.DisplayPos.x, d.DisplayPos.y, d.DisplaySize.x, d.DisplaySize.y,
                            d.FramebufferScale.x, d.FramebufferScale.y};
    mix(bytes(frame, sizeof frame));
    for (int i = 0; i < d.CmdListsCount; ++i) {
        const ImDrawList* list = d.CmdLists[i];
        mix(bytes(list->VtxBuffer.Data, size_t(list->VtxBuffer.Size) * sizeof(ImDrawVert)));
        mix(bytes(list->IdxBuffer.Data, size_t(list->IdxBuffer.Size) * sizeof(ImDrawIdx)));
        // Commands are zeroed when made, padding included.
        mix(bytes(list->CmdBuffer.Data, size_t(list->CmdBuffer.Size) * sizeof(ImDrawCmd)));
    }
    return h;
}

std::string last_glfw_error() {
    const char* text = nullptr;
    glfwGetError(&text);
    return text ? text : "unknown GLFW error";
}

// Keeps the current ImGui context for one scope.
class ContextScope {
public:
    explicit ContextScope(ImGuiContext* ctx) : saved_(ImGui::GetCurrentContext()) { ImGui::SetCurrentContext(ctx); }
    ~ContextScope() { ImGui::SetCurrentContext(saved_); }

private:
    ImGuiContext* saved_;
};

}  // namespace

struct Window::Impl {
    static Window* of(GLFWwindow* w) { return static_cast<Window*>(glfwGetWindowUserPointer(w)); }

    // Our own callbacks: the backend's work runs in the window's own context,
    // so an event never lands in whichever context happened to be current.
    static void install(GLFWwindow* w) {
        glfwSetWindowFocusCallback(w, [](GLFWwindow* g, int focused) {
            route(g, [&] { ImGui_ImplGlfw_WindowFocusCallback(g, focused); });
        });
        glfwSetCursorEnterCallback(w, [](GLFWwindow* g, int entered) {
            auto* self = of(g);
            self->cursor_inside_ = entered != 0;
            route(g, [&] { ImGui_ImplGlfw_CursorEnterCallback(g, entered); });
            // A frame without the pointer takes away what followed it (a
            // tooltip); none would come until the next input otherwise.
            self->input_arrived();
        });
        glfwSetCursorPosCallback(w, [](GLFWwindow* g, double x, double y) {
            auto* self = of(g);
            if (glfwGetMouseButton(g, GLFW_MOUSE_BUTTON_LEFT) == GLFW_PRESS &&
                offer(g, MouseEvent::Kind::dragged, x, y)) {
                return;
            }
            self->cursor_x_ = x;
            self->cursor_y_ = y;
            self->cursor_inside_ = true;
            self->input_arrived();
        });
        glfwSetMouseButtonCallback(w, [](GLFWwindow* g, int button, int action, int mods) {
            auto* self = of(g);
            if (button == GLFW_MOUSE_BUTTON_LEFT) {
                // The position of the last motion event, not the pointer's
                // position now (which glfwGetCursorPos asks of the server).
                auto kind = action == GLFW_PRESS ? MouseEvent::Kind::down : MouseEvent::Kind::up;
                if (offer(g, kind, self->cursor_x_, self->cursor_y_)) return;
            }
            self->typed_.push_back({.button = true, .key = button, .action = action, .mods = mods,
                                    .x = self->cursor_x_, .y = self->cursor_y_});
            self->input_arrived();
        });
        glfwSetScrollCallback(w, [](GLFWwindow* g, double dx, double dy) {
            route(g, [&] { ImGui_ImplGlfw_ScrollCallback(g, dx, dy); });
        });
        glfwSetKeyCallback(w, [](GLFWwindow* g, int key, int scancode, int action, int mods) {
            auto* self = of(g);
            self->typed_.push_back({.key = key, .scancode = scancode, .action = action, .mods = mods});
            self->input_arrived();
        });
        glfwSetCharCallback(w, [](GLFWwindow* g, unsigned c) {
            auto* self = of(g);
            self->typed_.push_back({.character = true, .code = c});
            self->input_arrived();
        });
        // What the server lost or resized is drawn again, changed or not.
        glfwSetWindowRefreshCallback(w, [](GLFWwindow* g) { of(g)->changed_outside(); });
        glfwSetWindowSizeCallback(w, [](GLFWwindow* g, int, int) {
            ++of(g)->geometry_changes_;
            of(g)->changed_outside();
        });
        glfwSetWindowPosCallback(w, [](GLFWwindow* g, int, int) { ++of(g)->geometry_changes_; });
        glfwSetFramebufferSizeCallback(w, [](GLFWwindow* g, int, int) { of(g)->changed_outside(); });
        glfwSetWindowCloseCallback(w, [](GLFWwindow* g) { of(g)->request_repaint(); });
        glfwSetWindowIconifyCallback(w, [](GLFWwindow* g, int iconified) {
            auto* self = of(g);
            self->iconified_ = iconified != 0;
            ++self->geometry_changes_;
            // A restored window shows what it held before it was iconified.
            self->changed_outside();
        });
    }

    // A global shortcut's grab, held by another connection while its key is
    // down, takes the releases of the keys let go meanwhile: with the
    // modifiers let go before the letter the toolkit goes on holding them,
    // and a text field takes Ctrl+letters instead of typing. Each key and
    // button event carries the server's modifiers as they were just before
    // it; a modifier the toolkit holds and the server does not is let go
    // first. In the window's context.
    static void settle_modifiers(GLFWwindow* g, int key, int mods) {
        struct Modifier {
            int bit;
            int keys[2];
        };
        static constexpr Modifier kModifiers[] = {
            {GLFW_MOD_CONTROL, {GLFW_KEY_LEFT_CONTROL, GLFW_KEY_RIGHT_CONTROL}},
            {GLFW_MOD_SHIFT, {GLFW_KEY_LEFT_SHIFT, GLFW_KEY_RIGHT_SHIFT}},
            {GLFW_MOD_ALT, {GLFW_KEY_LEFT_ALT, GLFW_KEY_RIGHT_ALT}},
            {GLFW_MOD_SUPER, {GLFW_KEY_LEFT_SUPER, GLFW_KEY_RIGHT_SUPER}},
        };
        const ImGuiIO& io = ImGui::GetIO();
        for (const Modifier& m : kModifiers) {
            if (mods & m.bit) continue;
            for (int k : m.keys) {
                // A modifier's own press comes before its bit is set.
                if (k == key || !io.KeysDown[k]) continue;
                ImGui_ImplGlfw_KeyCallback(g, k, glfwGetKeyScancode(k), GLFW_RELEASE, mods);
            }
        }
    }

    // Offers a left-button event to the host's filter; the screen position
    // is asked of the server, so it is right even while the window moves.
    static bool offer(GLFWwindow* g, MouseEvent::Kind kind, double x, double y) {
        auto* host = Host::current();
        if (!host) return false;
        ::Window root = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        XQueryPointer(glfwGetX11Display(), glfwGetX11Window(g), &root, &child, &rx, &ry, &wx, &wy, &mask);
        bool taken = false;
        // The filter is the application's; nothing may leave GLFW's callback.
        shielded("a mouse event", [&] { taken = host->filter_mouse({kind, of(g), x, y, double(rx), double(ry)}); });
        if (taken && kind != MouseEvent::Kind::up) {
            held = Held{g, rx, ry};
        } else {
            held.reset();
        }
        return taken;
    }

    // GLFW reports a motion only when the position inside the window
    // changed, and a window the filter moves along with the pointer keeps
    // that position, so such motions never reach the cursor callback. After
    // each round of events, a held press whose pointer has moved since its
    // last offer is offered again as a motion.
    static void catch_up(const Host& host) {
        if (!held) return;
        GLFWwindow* g = held->glfw;
        bool open = std::ranges::any_of(host.windows(), [&](const Window* w) { return w->glfw_ == g; });
        if (!open || glfwGetMouseButton(g, GLFW_MOUSE_BUTTON_LEFT) != GLFW_PRESS) {
            held.reset();
            return;
        }
        ::Window root = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        if (!XQueryPointer(glfwGetX11Display(), glfwGetX11Window(g), &root, &child, &rx, &ry, &wx, &wy, &mask)) return;
        if (rx == held->root_x && ry == held->root_y) return;
        offer(g, MouseEvent::Kind::dragged, wx, wy);
    }

    // The window whose left-button press the filter took, and the pointer's
    // root position at the last event offered for it.
    struct Held {
        GLFWwindow* glfw;
        int root_x, root_y;
    };
    static inline std::optional<Held> held;

    template <class F>
    static void route(GLFWwindow* g, F&& work) {
        auto* self = of(g);
        ContextScope scope(self->imgui_);
        shielded("a window event", work);
        self->input_arrived();
    }
};

struct Host::Impl {
    GLFWwindow* share = nullptr;       // hidden; owns the shared GL objects
    ImFontAtlas atlas;
    ImGuiContext* renderer = nullptr;  // holds the OpenGL backend for every window
    bool device_ready = false;
    bool fonts_dirty = false;
    // The atlas's texture: its alpha alone where it has no colours, sent
    // again only where a rebuild changed it.
    GLuint font_texture = 0;
    int font_width = 0, font_height = 0;
    bool font_colours = false;
    bool fonts_whole = true;
    std::vector<std::pair<int, int>> font_rows;

    void upload_fonts();
};

void Host::Impl::upload_fonts() {
    GLint bound = 0, alignment = 0, row_length = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
    glGetIntegerv(GL_UNPACK_ROW_LENGTH, &row_length);
    const bool fresh = font_texture == 0;
    if (fresh) glGenTextures(1, &font_texture);
    glBindTexture(GL_TEXTURE_2D, font_texture);
    if (fresh) {
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    }
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    atlas.GetTexDataAsAlpha8(&pixels, &width, &height);
    if (atlas.TexPixelsUseColors) {
        // Coloured glyphs need the colour copy, sent whole.
        atlas.GetTexDataAsRGBA32(&pixels, &width, &height);
        const GLint identity[] = {GL_RED, GL_GREEN, GL_BLUE, GL_ALPHA};
        glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, identity);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
        font_colours = true;
    } else {
        // The toolkit's colour copy is white with the glyphs' alpha: the
        // alpha alone, read as white, draws the same.
        if (atlas.TexPixelsRGBA32) {
            IM_FREE(atlas.TexPixelsRGBA32);
            atlas.TexPixelsRGBA32 = nullptr;
        }
        if (fonts_whole || font_colours || width != font_width || height != font_height) {
            const GLint white[] = {GL_ONE, GL_ONE, GL_ONE, GL_RED};
            glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, white);
            glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, width, height, 0, GL_RED, GL_UNSIGNED_BYTE, pixels);
        } else {
            for (auto [first, end] : font_rows) {
                first = std::clamp(first, 0, height);
                end = std::clamp(end, first, height);
                if (end > first)
                    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, first, width, end - first, GL_RED, GL_UNSIGNED_BYTE,
                                    pixels + size_t(first) * size_t(width));
            }
        }
        font_colours = false;
    }
    font_width = width;
    font_height = height;
    fonts_whole = false;
    font_rows.clear();
    atlas.SetTexID(reinterpret_cast<ImTextureID>(intptr_t(font_texture)));
    glBindTexture(GL_TEXTURE_2D, GLuint(bound));
    glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, row_length);
}

static Host* g_host = nullptr;
static uint64_t g_monitor_changes = 0;

Host* Host::current() { return g_host; }

uint64_t Host::monitor_changes() const { return g_monitor_changes; }

std::vector<Monitor> Host::monitors() const {
    std::vector<Monitor> out;
    int count = 0;
    GLFWmonitor** all = glfwGetMonitors(&count);
    GLFWmonitor* primary = glfwGetPrimaryMonitor();
    for (int i = 0; i < count; ++i) {
        Monitor m;
        glfwGetMonitorPos(all[i], &m.frame.x, &m.frame.y);
        if (const GLFWvidmode* mode = glfwGetVideoMode(all[i])) {
            m.frame.width = mode->width;
            m.frame.height = mode->height;
        }
        glfwGetMonitorWorkarea(all[i], &m.work_area.x, &m.work_area.y, &m.work_area.width, &m.work_area.height);
        m.primary = all[i] == primary;
        out.push_back(m);
    }
    return out;
}

float Host::content_scale() const {
    float x = 1, y = 1;
    if (GLFWmonitor* primary = glfwGetPrimaryMonitor()) glfwGetMonitorContentScale(primary, &x, &y);
    return std::isfinite(x) && x > 0 ? x : 1.0f;
}

std::optional<Point> Host::pointer() const {
    ::Display* display = glfwGetX11Display();
    if (!display) return std::nullopt;
    ::Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rx, &ry, &wx, &wy, &mask)) {
        return std::nullopt;
    }
    return Point{rx, ry};
}

Host::Host() : impl_(std::make_unique<Impl>()) {}

Result<std::unique_ptr<Host>> Host::init() {
    if (g_host) return fail("a desktop host is already open");
    if (!glfwInit()) return fail("open the display: " + last_glfw_error());
    XSetIOErrorHandler(display_lost);
    glfwSetMonitorCallback([](GLFWmonitor*, int) { ++g_monitor_changes; });
    if (::Display* display = glfwGetX11Display()) XSetIOErrorExitHandler(display, display_lost_exit, nullptr);
    std::unique_ptr<Host> host(new Host());
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    host->impl_->share = glfwCreateWindow(1, 1, "virodada-gl", nullptr, nullptr);
    if (!host->impl_->share) {
        auto err = last_glfw_error();
        glfwTerminate();
        return fail("create the shared GL context: " + err);
    }
    glfwMakeContextCurrent(host->impl_->share);
    IMGUI_CHECKVERSION();
    ImGuiContext* saved = ImGui::GetCurrentContext();
    host->impl_->renderer = ImGui::CreateContext(&host->impl_->atlas);
    ImGui::GetIO().IniFilename = nullptr;
    ImGui_ImplOpenGL3_Init(kGlslVersion);
    ImGui::SetCurrentContext(saved);
    g_host = host.get();
    return host;
}

Host::~Host() {
    // An init that failed before the shared context existed has undone
    // what it did itself.
    if (!impl_->renderer) return;
    for (auto* w : windows_) std::fprintf(stderr, "virodada: window \"%s\" outlived the host\n", w->title_.c_str());
    glfwMakeContextCurrent(impl_->share);
    if (impl_->font_texture) glDeleteTextures(1, &impl_->font_texture);
    {
        ContextScope scope(impl_->renderer);
        ImGui_ImplOpenGL3_Shutdown();
    }
    ImGui::DestroyContext(impl_->renderer);
    glfwDestroyWindow(impl_->share);
    glfwTerminate();
    g_host = nullptr;
}

ImFontAtlas& Host::atlas() { return impl_->atlas; }

void Host::on_display_lost(std::function<void()> handler) { g_display_lost = std::move(handler); }

void Host::fonts_changed() {
    impl_->fonts_whole = true;
    impl_->fonts_dirty = true;
    textures_changed();
}

void Host::font_rows_changed(std::span<const std::pair<int, int>> rows) {
    if (rows.empty()) return;
    impl_->font_rows.insert(impl_->font_rows.end(), rows.begin(), rows.end());
    impl_->fonts_dirty = true;
    textures_changed();
}

void Host::textures_changed() {
    for (auto* w : windows_) w->changed_outside();
}

Result<std::unique_ptr<Window>> Host::open(const WindowOptions& o) {
    glfwDefaultWindowHints();
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_TRANSPARENT_FRAMEBUFFER, o.transparent ? GLFW_TRUE : GLFW_FALSE);
    glfwWindowHint(GLFW_DECORATED, o.decorated ? GLFW_TRUE : GLFW_FALSE);
    glfwWindowHint(GLFW_RESIZABLE, o.resizable ? GLFW_TRUE : GLFW_FALSE);
    glfwWindowHint(GLFW_FOCUS_ON_SHOW, o.focus_on_show ? GLFW_TRUE : GLFW_FALSE);
    // GLFW names the class after the title otherwise; it sets _NET_WM_PID itself.
    if (!o.app_id.empty()) glfwWindowHintString(GLFW_X11_CLASS_NAME, o.app_id.c_str());
    if (!o.app_instance.empty()) glfwWindowHintString(GLFW_X11_INSTANCE_NAME, o.app_instance.c_str());
    // Mapped below, once every property that must precede mapping is set.
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    GLFWwindow* w = glfwCreateWindow(o.size.width, o.size.height, o.title.c_str(), nullptr, impl_->share);
    if (!w) return fail("open window \"" + o.title + "\": " + last_glfw_error());

    if (o.min_size) glfwSetWindowSizeLimits(w, o.min_size->width, o.min_size->height, GLFW_DONT_CARE, GLFW_DONT_CARE);
    const std::optional<Icon>& icon = o.icon ? o.icon : default_icon_;
    if (icon && icon->width > 0 && icon->height > 0 &&
        icon->rgba.size() == size_t(icon->width) * size_t(icon->height) * 4) {
        GLFWimage image{icon->width, icon->height, const_cast<unsigned char*>(icon->rgba.data())};
        glfwSetWindowIcon(w, 1, &image);
    }
    if (o.unmanaged) {
        XSetWindowAttributes attrs{};
        attrs.override_redirect = True;
        XChangeWindowAttributes(glfwGetX11Display(), glfwGetX11Window(w), CWOverrideRedirect, &attrs);
    }
    if (o.position) glfwSetWindowPos(w, o.position->x, o.position->y);

    ImGuiContext* saved = ImGui::GetCurrentContext();
    ImGuiContext* ctx = ImGui::CreateContext(&impl_->atlas);
    // CreateContext keeps a context that was current (a window opened inside
    // another window's frame); the backend must set up the new one.
    ImGui::SetCurrentContext(ctx);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // window layout is the views' business, not a file in the working folder
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    ImGui_ImplGlfw_InitForOpenGL(w, false);
    if (context_setup_) context_setup_(*ctx);
    ImGui::SetCurrentContext(saved);

    std::unique_ptr<Window> win(new Window(*this, w, ctx, o.title, o.clear_colour));
    glfwSetWindowUserPointer(w, win.get());
    Window::Impl::install(w);
    windows_.push_back(win.get());
    if (o.visible) win->show();
    win->request_repaint();
    return win;
}

std::optional<Clock::time_point> Host::nearest_deadline() const {
    std::optional<Clock::time_point> best;
    for (auto* w : windows_) {
        if (w->deadline_ && (!best || *w->deadline_ < *best)) best = w->deadline_;
    }
    return best;
}

void Host::wait(std::optional<Clock::duration> limit) {
    auto now = Clock::now();
    auto until = nearest_deadline();
    if (limit && (!until || now + *limit < *until)) until = now + *limit;
    if (!until) {
        glfwWaitEvents();
    } else if (*until <= now) {
        glfwPollEvents();
    } else {
        glfwWaitEventsTimeout(std::chrono::duration<double>(*until - now).count());
    }
    Window::Impl::catch_up(*this);
}

void Host::wake() { glfwPostEmptyEvent(); }

// What was typed and clicked since the last frame reaches the toolkit in
// order, each key and button changing at most once this frame; the rest
// waits for the next.
void Host::hand_over_typing(Window& w) {
    GLFWwindow* g = gw(w.glfw_);
    const ImGuiIO& io = ImGui::GetIO();
    std::vector<int> changed;
    std::vector<int> clicked;
    w.button_at_.reset();
    while (!w.typed_.empty()) {
        Window::Typed t = w.typed_.front();
        if (t.button) {
            if (t.key < 0 || size_t(t.key) >= w.buttons_down_.size()) {
                w.typed_.pop_front();
                continue;
            }
            if (std::ranges::find(clicked, t.key) != clicked.end()) break;
            Window::Impl::settle_modifiers(g, -1, t.mods);
            w.buttons_down_[size_t(t.key)] = t.action == GLFW_PRESS;
            w.button_at_ = std::pair{t.x, t.y};
            clicked.push_back(t.key);
            // Its arrival already asked for the frame after this one.
            w.typed_.pop_front();
            continue;
        } else if (t.character) {
            ImGui_ImplGlfw_CharCallback(g, t.code);
        } else {
            const bool known = t.key >= 0 && t.key < IM_ARRAYSIZE(io.KeysDown);
            // GLFW missed a release the shortcut's grab took, and calls the
            // next press a repeat of the press it still thinks held.
            if (t.action == GLFW_REPEAT && known && !io.KeysDown[t.key]) t.action = GLFW_PRESS;
            if (t.action != GLFW_REPEAT && std::ranges::find(changed, t.key) != changed.end()) break;
            Window::Impl::settle_modifiers(g, t.key, t.mods);
            ImGui_ImplGlfw_KeyCallback(g, t.key, t.scancode, t.action, t.mods);
            if (t.action != GLFW_REPEAT) changed.push_back(t.key);
        }
        w.typed_.pop_front();
        w.input_seen_ = true;
    }
    // A button waiting its turn needs a frame, not the backend's questions
    // and another frame after it: a click's press and release that arrived
    // together take the two frames they took when clicks went to the
    // toolkit at once.
    if (!w.typed_.empty() && w.typed_.front().button) {
        w.request_repaint();
    } else if (!w.typed_.empty()) {
        w.input_arrived();
    }
}

void Host::begin(Window& w) {
    frames_.push_back(&w);
    glfwMakeContextCurrent(gw(w.glfw_));
    if (!impl_->device_ready || impl_->fonts_dirty) {
        // The shaders and the font texture live in the shared object group;
        // any window's context can make them. They must exist before a frame
        // begins, since the frame's draw lists name the font texture.
        ContextScope scope(impl_->renderer);
        if (!impl_->device_ready) {
            ImGui_ImplOpenGL3_CreateDeviceObjects();
            // The backend makes a colour texture of the atlas; ours takes
            // its place.
            ImGui_ImplOpenGL3_DestroyFontsTexture();
            impl_->device_ready = true;
            impl_->fonts_whole = true;
        }
        impl_->upload_fonts();
        impl_->fonts_dirty = false;
    }
    ImGui::SetCurrentContext(w.imgui_);
    hand_over_typing(w);
    ImGuiIO& io = ImGui::GetIO();
    const double now = glfwGetTime();
    // The backend asks the server for the window's size, focus and pointer,
    // each a round trip that wakes the program, and updates the cursor. That
    // is needed only after something arrived (input, a resize, a showing)
    // and in the frame after it, which shows the cursor the first one chose;
    // otherwise nothing the backend would learn has changed, and a window
    // nobody sees never needs it. A window never framed asks once.
    if ((w.seen() && w.backend_frames_ > 0) || io.DisplaySize.x < 0) {
        ImGui_ImplGlfw_NewFrame();
        if (w.backend_frames_ > 0) --w.backend_frames_;
    }
    // The backend's clock stops while it is spared, so the step is our own.
    io.DeltaTime = w.last_begin_ > 0 && now > w.last_begin_ ? float(now - w.last_begin_) : 1.0f / 60;
    w.last_begin_ = now;
    // The backend reads the pointer only while its window has the keyboard
    // focus; overlays never take the focus, so the position comes from our
    // own cursor callbacks instead.
    io.MousePos = w.cursor_inside_ && w.seen() ? ImVec2(float(w.cursor_x_), float(w.cursor_y_))
                                               : ImVec2(-FLT_MAX, -FLT_MAX);
    // The buttons as handed over, not as GLFW holds them now (the backend's
    // answer), which may be a click that came after keys still waiting; a
    // button's change is seen where the pointer was when it came.
    for (size_t i = 0; i < w.buttons_down_.size(); ++i) io.MouseDown[i] = w.buttons_down_[i];
    if (w.button_at_ && w.seen()) io.MousePos = ImVec2(float(w.button_at_->first), float(w.button_at_->second));
    ImGui::NewFrame();
}

void Host::end(Window& w) {
    // The frame is finished either way, so the context's state moves on.
    ImGui::Render();
    // Nobody sees a window that is hidden or iconified: no drawing, no swap.
    // A frame that draws what the screen already holds is not drawn again:
    // with a software renderer each swap wakes all its threads.
    if (w.seen()) {
        const size_t digest = picture_digest(*ImGui::GetDrawData(), w.clear_colour_);
        if (w.stale_ || digest != w.shown_digest_) {
            present(w);
            w.shown_digest_ = digest;
            w.stale_ = false;
        }
        ++w.presented_;
    } else {
        w.stale_ = true;
    }
    frames_.pop_back();
    if (frames_.empty()) {
        ImGui::SetCurrentContext(nullptr);
    } else {
        glfwMakeContextCurrent(gw(frames_.back()->glfw_));
        ImGui::SetCurrentContext(frames_.back()->imgui_);
    }
}

void Host::present(Window& w) {
    ImDrawData* data = ImGui::GetDrawData();
    int fb_w = 0, fb_h = 0;
    glfwGetFramebufferSize(gw(w.glfw_), &fb_w, &fb_h);
    glViewport(0, 0, fb_w, fb_h);
    const auto& c = w.clear_colour_;
    glClearColor(c[0] * c[3], c[1] * c[3], c[2] * c[3], c[3]);
    glClear(GL_COLOR_BUFFER_BIT);
    {
        ContextScope scope(impl_->renderer);
        ImGui_ImplOpenGL3_RenderDrawData(data);
    }
    glfwSwapBuffers(gw(w.glfw_));
    ++w.swaps_;
}

Window::Window(Host& host, void* glfw, ImGuiContext* imgui, std::string title, std::array<float, 4> clear)
    : host_(host), glfw_(glfw), imgui_(imgui), title_(std::move(title)), clear_colour_(clear) {}

Window::~Window() {
    auto& list = host_.windows_;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    {
        ContextScope scope(imgui_);
        ImGui_ImplGlfw_Shutdown();
    }
    ImGui::DestroyContext(imgui_);
    glfwDestroyWindow(gw(glfw_));
}

void Window::begin_frame() {
    // This frame serves every request made before it and sees the input that
    // arrived since the last one.
    deadline_.reset();
    input_seen_ = input_pending_;
    input_pending_ = false;
    host_.begin(*this);
}

void Window::end_frame() {
    host_.end(*this);
    ++frames_;
    if (input_seen_) request_repaint();
}

void Window::request_repaint(Clock::time_point at) {
    if (!deadline_ || at < *deadline_) deadline_ = at;
}

void Window::input_arrived() {
    input_pending_ = true;
    backend_frames_ = 2;
    request_repaint();
}

void Window::changed_outside() {
    stale_ = true;
    backend_frames_ = 2;
    request_repaint();
}

bool Window::close_requested() const { return glfwWindowShouldClose(gw(glfw_)) != 0; }
void Window::set_close_requested(bool requested) { glfwSetWindowShouldClose(gw(glfw_), requested ? GLFW_TRUE : GLFW_FALSE); }

uint32_t Window::native_id() const { return uint32_t(glfwGetX11Window(gw(glfw_))); }

void Window::set_title(const std::string& title) {
    if (title == title_) return;
    title_ = title;
    glfwSetWindowTitle(gw(glfw_), title.c_str());
}

void Window::show() {
    shown_ = true;
    ++geometry_changes_;
    glfwShowWindow(gw(glfw_));
    changed_outside();
}
void Window::hide() {
    shown_ = false;
    ++geometry_changes_;
    glfwHideWindow(gw(glfw_));
}
bool Window::visible() const { return glfwGetWindowAttrib(gw(glfw_), GLFW_VISIBLE) != 0; }
void Window::focus() { glfwFocusWindow(gw(glfw_)); }
bool Window::focused() const { return glfwGetWindowAttrib(gw(glfw_), GLFW_FOCUSED) == GLFW_TRUE; }
bool Window::iconified() const { return glfwGetWindowAttrib(gw(glfw_), GLFW_ICONIFIED) != 0; }
void Window::restore() { glfwRestoreWindow(gw(glfw_)); }

Size Window::size() const {
    Size s;
    glfwGetWindowSize(gw(glfw_), &s.width, &s.height);
    return s;
}
void Window::set_size(Size s) { glfwSetWindowSize(gw(glfw_), s.width, s.height); }

Point Window::position() const {
    Point p;
    glfwGetWindowPos(gw(glfw_), &p.x, &p.y);
    return p;
}
void Window::set_position(Point at) { glfwSetWindowPos(gw(glfw_), at.x, at.y); }

}  // namespace virodada::desktop
