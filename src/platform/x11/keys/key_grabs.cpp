#include "platform/x11/keys/key_grabs.hpp"

#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
// xkb.h names a structure field `explicit`, a keyword of C++.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <algorithm>
#include <cstdlib>

#include "base/malloc_ptr.hpp"
#include "platform/x11/connection.hpp"

namespace virodada::hotkeys::x11 {

namespace {

constexpr uint8_t kBadAccess = 10;

template <class T>
using Owned = MallocPtr<T>;

// One combination we hold: its modifiers, the key it names and every key
// code that types that key.
struct Grab {
    uint32_t id = 0;
    uint16_t mods = 0;
    xcb_keysym_t keysym = 0;
    std::vector<xcb_keycode_t> keycodes;
    int uses = 0;
};

struct Parsed {
    bool ctrl = false, alt = false, shift = false, super = false;
    xcb_keysym_t keysym = 0;
};

// The system text: "ctrl", "alt", "shift", "super" and one key, a lower-case
// letter, a digit, "[" or "]", joined by "+". Their Latin-1 keysyms are
// their character codes.
std::optional<Parsed> parse(std::string_view text) {
    Parsed p;
    size_t start = 0;
    while (true) {
        size_t plus = text.find('+', start);
        std::string_view w = text.substr(start, plus == text.npos ? text.npos : plus - start);
        if (w == "ctrl") {
            p.ctrl = true;
        } else if (w == "alt") {
            p.alt = true;
        } else if (w == "shift") {
            p.shift = true;
        } else if (w == "super") {
            p.super = true;
        } else if (w.size() == 1 && p.keysym == 0 &&
                   ((w[0] >= 'a' && w[0] <= 'z') || (w[0] >= '0' && w[0] <= '9') || w[0] == '[' || w[0] == ']')) {
            p.keysym = xcb_keysym_t(w[0]);
        } else {
            return std::nullopt;
        }
        if (plus == text.npos) break;
        start = plus + 1;
    }
    if (p.keysym == 0) return std::nullopt;
    return p;
}

class X11Facility final : public Facility {
public:
    X11Facility(xcb_connection_t* c, xcb_window_t root) : c_(c), root_(root), syms_(xcb_key_symbols_alloc(c)) {
        find_modifier_masks();
        ask_detectable_auto_repeat();
    }
    ~X11Facility() override {
        for (const Grab& g : grabs_) ungrab(g);
        if (syms_) xcb_key_symbols_free(syms_);
        xcb_disconnect(c_);
    }

    Result<uint32_t> register_hotkey(std::string_view text) override {
        auto p = parse(text);
        if (!p) return failf("\"{}\" names no key combination", text);
        uint16_t mods = (p->ctrl ? XCB_MOD_MASK_CONTROL : 0) | (p->shift ? XCB_MOD_MASK_SHIFT : 0) |
                        (p->alt ? alt_ : 0) | (p->super ? super_ : 0);
        for (Grab& g : grabs_) {
            if (g.mods == mods && g.keysym == p->keysym) {
                ++g.uses;
                return g.id;
            }
        }
        Grab g{next_id_, mods, p->keysym, keycodes_of(p->keysym), 1};
        if (g.keycodes.empty()) return failf("no key of this keyboard types {}", text);

        std::vector<xcb_void_cookie_t> cookies;
        for (xcb_keycode_t kc : g.keycodes) {
            for (uint16_t v : lock_variants()) {
                cookies.push_back(xcb_grab_key_checked(c_, 1, root_, g.mods | v, kc, XCB_GRAB_MODE_ASYNC,
                                                       XCB_GRAB_MODE_ASYNC));
            }
        }
        std::optional<uint8_t> refused;
        for (xcb_void_cookie_t ck : cookies) {
            Owned<xcb_generic_error_t> err(xcb_request_check(c_, ck));
            if (err && !refused) refused = err->error_code;
        }
        if (xcb_connection_has_error(c_)) return fail("the X connection of the global shortcuts is broken");
        if (refused) {
            // Release the variants that we did get, so no half of the chord stays taken.
            ungrab(g);
            if (*refused == kBadAccess) {
                return std::unexpected(Error(fmt::format("another program holds {}", text))
                                           .with_kind(std::string(kHeldElsewhere)));
            }
            return failf("the X server refused to grab {} (X error {})", text, int(*refused));
        }
        ++next_id_;
        grabs_.push_back(std::move(g));
        return grabs_.back().id;
    }

    void unregister(uint32_t id) override {
        auto it = std::ranges::find(grabs_, id, &Grab::id);
        if (it == grabs_.end() || --it->uses > 0) return;
        ungrab(*it);
        grabs_.erase(it);
    }

    std::vector<HotkeyEvent> drain() override {
        std::vector<HotkeyEvent> out;
        const uint16_t significant = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT | alt_ | super_;
        while (Owned<xcb_generic_event_t> ev{xcb_poll_for_event(c_)}) {
            const uint8_t type = ev->response_type & 0x7f;
            if (type == XCB_MAPPING_NOTIFY) {
                xcb_refresh_keyboard_mapping(syms_, reinterpret_cast<xcb_mapping_notify_event_t*>(ev.get()));
                continue;
            }
            if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) continue;
            // Press and release events share one layout.
            const auto* k = reinterpret_cast<const xcb_key_press_event_t*>(ev.get());
            auto down = std::ranges::find(down_, k->detail, &std::pair<xcb_keycode_t, uint32_t>::first);
            if (type == XCB_KEY_RELEASE) {
                // The modifiers may be let go first, so a release is known by
                // its key alone.
                if (down == down_.end()) continue;
                out.push_back({down->second, false});
                down_.erase(down);
                continue;
            }
            // With detectable auto-repeat a held key repeats as presses alone;
            // the shortcut acts once per press of the key.
            if (down != down_.end()) continue;
            const uint16_t mods = k->state & significant;
            for (const Grab& g : grabs_) {
                if (g.mods == mods && std::ranges::find(g.keycodes, k->detail) != g.keycodes.end()) {
                    out.push_back({g.id, true});
                    down_.emplace_back(k->detail, g.id);
                    break;
                }
            }
        }
        return out;
    }

private:
    // A grab names exact modifiers, so each chord is grabbed once more with
    // each lock key on; otherwise Num Lock or Caps Lock would silence it.
    std::vector<uint16_t> lock_variants() const {
        std::vector<uint16_t> v{0, XCB_MOD_MASK_LOCK};
        if (num_lock_) {
            v.push_back(num_lock_);
            v.push_back(uint16_t(num_lock_ | XCB_MOD_MASK_LOCK));
        }
        return v;
    }

    void ungrab(const Grab& g) {
        for (xcb_keycode_t kc : g.keycodes) {
            for (uint16_t v : lock_variants()) xcb_ungrab_key(c_, kc, root_, g.mods | v);
        }
        xcb_flush(c_);
    }

    std::vector<xcb_keycode_t> keycodes_of(xcb_keysym_t keysym) {
        std::vector<xcb_keycode_t> out;
        if (!syms_) return out;
        Owned<xcb_keycode_t> codes(xcb_key_symbols_get_keycode(syms_, keysym));
        for (const xcb_keycode_t* k = codes.get(); k && *k != XCB_NO_SYMBOL; ++k) {
            if (std::ranges::find(out, *k) == out.end()) out.push_back(*k);
        }
        return out;
    }

    // Without it the server repeats a held key as release and press pairs,
    // which would look like the shortcut pressed again and again. A server
    // without XKB keeps that behaviour.
    void ask_detectable_auto_repeat() {
        Owned<xcb_xkb_use_extension_reply_t> use(xcb_xkb_use_extension_reply(
            c_, xcb_xkb_use_extension(c_, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION), nullptr));
        if (!use || !use->supported) return;
        const uint32_t flag = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
        std::free(xcb_xkb_per_client_flags_reply(
            c_, xcb_xkb_per_client_flags(c_, XCB_XKB_ID_USE_CORE_KBD, flag, flag, 0, 0, 0), nullptr));
    }

    // Which of Mod1..Mod5 carry Alt, Super and Num Lock depends on the
    // keyboard map; read it instead of assuming the usual Mod1, Mod4, Mod2.
    void find_modifier_masks() {
        Owned<xcb_get_modifier_mapping_reply_t> r(
            xcb_get_modifier_mapping_reply(c_, xcb_get_modifier_mapping(c_), nullptr));
        if (!r || !syms_) return;
        const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(r.get());
        const int per = r->keycodes_per_modifier;
        uint16_t alt = 0, super = 0, num = 0;
        for (int mod = 3; mod < 8; ++mod) {  // Mod1..Mod5; Shift, Lock and Control are fixed
            for (int j = 0; j < per; ++j) {
                xcb_keycode_t kc = codes[mod * per + j];
                if (kc == XCB_NO_SYMBOL) continue;
                for (int col = 0; col < 4; ++col) {
                    xcb_keysym_t ks = xcb_key_symbols_get_keysym(syms_, kc, col);
                    const uint16_t bit = uint16_t(1u << mod);
                    if (ks == XK_Num_Lock && !num) num = bit;
                    if ((ks == XK_Super_L || ks == XK_Super_R) && !super) super = bit;
                    if ((ks == XK_Alt_L || ks == XK_Alt_R) && !alt) alt = bit;
                }
            }
        }
        if (alt) alt_ = alt;
        if (super) super_ = super;
        num_lock_ = num;
    }

    xcb_connection_t* c_;
    xcb_window_t root_;
    xcb_key_symbols_t* syms_;
    uint16_t alt_ = XCB_MOD_MASK_1, super_ = XCB_MOD_MASK_4, num_lock_ = XCB_MOD_MASK_2;
    std::vector<Grab> grabs_;
    std::vector<std::pair<xcb_keycode_t, uint32_t>> down_;  // grabbed keys held now, with their hotkey
    uint32_t next_id_ = 1;
};

}  // namespace

Result<std::unique_ptr<Facility>> open_facility(const std::optional<std::string>& display) {
    // The same checked way to the server as the capture's, with its deadline.
    auto opened = ::virodada::x11::open_connection({display});
    if (!opened) return std::unexpected(std::move(opened).error().add_context("open X display for global shortcuts"));
    return std::make_unique<X11Facility>(opened->c, opened->screen->root);
}

}  // namespace virodada::hotkeys::x11
