// Global shortcuts on a real X server: chords sent with xdotool arrive once,
// also with the lock keys on; a combination another client holds is
// reported; a chord without a modifier is never grabbed.

#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <chrono>
#include <thread>

#include "hotkeys/hotkeys.hpp"
#include "xtest/commands.hpp"
#include "xtest/x_windows.hpp"

namespace virodada::hotkeys {
namespace {

using namespace std::chrono_literals;
// How long a key sent through the X server may take to come back, on a
// busy machine.
constexpr auto kDeadline = 20s;

void send_keys(const char* chord) { ASSERT_EQ(vd_test::run_command({"xdotool", "key", chord}), 0) << chord; }

// Drains until `until` is pressed; every event seen, in order.
std::vector<HotkeyEvent> events_until_pressed(Facility& f, uint32_t until) {
    std::vector<HotkeyEvent> seen;
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const HotkeyEvent& e : f.drain()) {
            seen.push_back(e);
            if (e.id == until && e.pressed) return seen;
        }
        std::this_thread::sleep_for(2ms);
    }
    ADD_FAILURE() << "hotkey " << until << " was not pressed within 20 s";
    return seen;
}

std::optional<Action> next_action(Hotkeys& h) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto a = h.take_pressed()) return a;
        std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
}

// `xset q` lists the lock keys as "Caps Lock:   off    01: Num Lock:    on".
bool lock_on(const std::string& name) {
    const std::string q = vd_test::command_output({"xset", "q"});
    size_t at = q.find(name + ":");
    if (at == std::string::npos) return false;
    size_t word = q.find_first_not_of(' ', at + name.size() + 1);
    return word != std::string::npos && q.compare(word, 2, "on") == 0;
}

// Turns a lock key on for the scope and off again, so the shared display is
// left as found.
class LockKey {
public:
    LockKey(std::string keysym, std::string xset_name) : keysym_(std::move(keysym)), name_(std::move(xset_name)) {
        EXPECT_FALSE(lock_on(name_)) << name_ << " is already on";
        send_keys(keysym_.c_str());
        EXPECT_TRUE(lock_on(name_)) << name_ << " did not turn on";
    }
    ~LockKey() {
        if (lock_on(name_)) send_keys(keysym_.c_str());
    }

private:
    std::string keysym_, name_;
};

// Another X client, holding key combinations on the root window.
class OtherClient {
public:
    OtherClient() : x_(), syms_(xcb_key_symbols_alloc(x_.conn())) {}
    ~OtherClient() { xcb_key_symbols_free(syms_); }

    // Whether the server let this client grab the key `keysym` with `mods`.
    bool grab(xcb_keysym_t keysym, uint16_t mods) {
        xcb_keycode_t* codes = xcb_key_symbols_get_keycode(syms_, keysym);
        if (!codes) return false;
        auto ck = xcb_grab_key_checked(x_.conn(), 1, root(), mods, codes[0], XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
        std::free(codes);
        xcb_generic_error_t* err = xcb_request_check(x_.conn(), ck);
        std::free(err);
        return err == nullptr;
    }
    void ungrab_all() {
        xcb_ungrab_key(x_.conn(), XCB_GRAB_ANY, root(), XCB_MOD_MASK_ANY);
        x_.sync();
    }

private:
    xcb_window_t root() { return xcb_setup_roots_iterator(xcb_get_setup(x_.conn())).data->root; }
    vd_test::XScreen x_;
    xcb_key_symbols_t* syms_;
};

constexpr uint16_t kCtrlShift = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT;

TEST(X11Keys, APressArrivesOnceWithAnyLockKeyOn) {
    VD_REQUIRE_DISPLAY();
    auto f = x11::open_facility();
    ASSERT_TRUE(f) << fmt::format("{:#}", f.error());
    auto record = (*f)->register_hotkey("ctrl+shift+r");
    auto marker = (*f)->register_hotkey("ctrl+shift+s");
    ASSERT_TRUE(record && marker);
    EXPECT_NE(*record, *marker);

    struct Case {
        const char* what;
        std::vector<std::pair<const char*, const char*>> locks;  // keysym, xset name
    };
    const Case cases[] = {
        {"no lock key", {}},
        {"Num Lock", {{"Num_Lock", "Num Lock"}}},
        {"Caps Lock", {{"Caps_Lock", "Caps Lock"}}},
        {"both", {{"Num_Lock", "Num Lock"}, {"Caps_Lock", "Caps Lock"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::unique_ptr<LockKey>> locks;
        for (const auto& [keysym, name] : c.locks) locks.push_back(std::make_unique<LockKey>(keysym, name));
        send_keys("ctrl+shift+r");
        send_keys("ctrl+shift+s");  // its press closes the window of events looked at
        auto seen = events_until_pressed(**f, *marker);
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_EQ(seen[0].id, *record);
        EXPECT_TRUE(seen[0].pressed);
        EXPECT_EQ(seen[1].id, *record);
        EXPECT_FALSE(seen[1].pressed);
        (*f)->drain();  // the marker's release
    }
}

// A quick auto-repeat for the scope; the server's usual one again after.
class FastRepeat {
public:
    FastRepeat() { EXPECT_EQ(vd_test::run_command({"xset", "r", "rate", "100", "50"}), 0); }
    ~FastRepeat() { vd_test::run_command({"xset", "r", "rate"}); }
};

TEST(X11Keys, AHeldChordIsOnePress) {
    VD_REQUIRE_DISPLAY();
    auto f = x11::open_facility();
    ASSERT_TRUE(f) << fmt::format("{:#}", f.error());
    auto pause = (*f)->register_hotkey("ctrl+shift+p");
    auto marker = (*f)->register_hotkey("ctrl+shift+s");
    ASSERT_TRUE(pause && marker);
    FastRepeat fast;
    // Held for six repeat delays: the server repeats the key some twenty times.
    ASSERT_EQ(vd_test::run_command({"xdotool", "keydown", "ctrl+shift+p", "sleep", "0.6", "keyup", "ctrl+shift+p",
                                    "key", "ctrl+shift+s"}),
              0);
    auto seen = events_until_pressed(**f, *marker);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].id, *pause);
    EXPECT_TRUE(seen[0].pressed);
    EXPECT_EQ(seen[1].id, *pause);
    EXPECT_FALSE(seen[1].pressed);
}

TEST(X11Keys, RefusesTextsThatNameNoCombination) {
    VD_REQUIRE_DISPLAY();
    auto f = x11::open_facility();
    ASSERT_TRUE(f) << fmt::format("{:#}", f.error());
    for (const char* text : {"", "ctrl+", "ctrl+space", "control+r", "ctrl+r+s", "ctrl+R", "ctrl+bracketleft"}) {
        EXPECT_FALSE((*f)->register_hotkey(text)) << '"' << text << '"';
    }
}

TEST(Hotkeys, DeliversTheDefaultsAndReleasesThemWhenDropped) {
    VD_REQUIRE_DISPLAY();
    {
        auto h = Hotkeys::open();
        ASSERT_TRUE(h) << fmt::format("{:#}", h.error());
        EXPECT_TRUE(h->apply(Shortcuts{}).empty());
        const std::pair<const char*, Action> presses[] = {
            {"ctrl+shift+r", Action::Record},       {"ctrl+shift+s", Action::Stop},
            {"ctrl+shift+p", Action::Pause},        {"super+shift+bracketleft", Action::DisplayPrev},
            {"super+shift+bracketright", Action::DisplayNext},
        };
        for (const auto& [keys, action] : presses) {
            SCOPED_TRACE(keys);
            send_keys(keys);
            EXPECT_EQ(next_action(*h), action);
        }
        // Registering again replaces the grabs rather than failing on our own.
        EXPECT_TRUE(h->apply(Shortcuts{}).empty());
        send_keys("ctrl+shift+p");
        EXPECT_EQ(next_action(*h), Action::Pause);
    }
    OtherClient other;
    EXPECT_TRUE(other.grab('r', kCtrlShift)) << "the record chord is still held after Hotkeys is gone";
    other.ungrab_all();
}

TEST(Hotkeys, ACombinationHeldByAnotherClientIsReportedAndTheRestWork) {
    VD_REQUIRE_DISPLAY();
    OtherClient other;
    ASSERT_TRUE(other.grab('s', kCtrlShift));
    auto h = Hotkeys::open();
    ASSERT_TRUE(h) << fmt::format("{:#}", h.error());
    auto problems = h->apply(Shortcuts{});
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].to_string(), "register the stop shortcut: another program holds ctrl+shift+s");
    EXPECT_EQ(problems[0].kind(), kHeldElsewhere);
    EXPECT_EQ(h->held_elsewhere(), std::vector{Slot::stop});
    send_keys("ctrl+shift+r");
    EXPECT_EQ(next_action(*h), Action::Record);

    // Once the other client lets go, the next apply gets the chord.
    other.ungrab_all();
    EXPECT_TRUE(h->apply(Shortcuts{}).empty());
    EXPECT_TRUE(h->held_elsewhere().empty());
    send_keys("ctrl+shift+s");
    EXPECT_EQ(next_action(*h), Action::Stop);
}

TEST(Hotkeys, AChordWithoutModifierIsNotGrabbedAndTheDefaultServes) {
    VD_REQUIRE_DISPLAY();
    auto h = Hotkeys::open();
    ASSERT_TRUE(h) << fmt::format("{:#}", h.error());
    Shortcuts s;
    s.record = "r";  // hand-edited settings
    auto problems = h->apply(s);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].to_string(),
              "register the record shortcut: \"r\" has no modifier and would take that key from every program; "
              "ctrl+shift+r is used instead");
    EXPECT_EQ(s.record, "r");  // the settings keep the text

    OtherClient other;
    EXPECT_TRUE(other.grab('r', 0)) << "the bare key was grabbed";
    other.ungrab_all();
    send_keys("ctrl+shift+r");
    EXPECT_EQ(next_action(*h), Action::Record);
}

TEST(Hotkeys, TwoSlotsWithOneChordActAsTheEarlierSlot) {
    VD_REQUIRE_DISPLAY();
    auto h = Hotkeys::open();
    ASSERT_TRUE(h) << fmt::format("{:#}", h.error());
    Shortcuts s;
    s.pause = "shift+ctrl+r";
    EXPECT_TRUE(h->apply(s).empty());
    send_keys("ctrl+shift+r");
    EXPECT_EQ(next_action(*h), Action::Record);
}

// A facility whose events the test puts on its queue.
class QueuedFacility : public Facility {
public:
    std::vector<std::string> texts;  // handed over, in order
    std::vector<HotkeyEvent> queue;
    std::vector<uint32_t> unregistered;

    Result<uint32_t> register_hotkey(std::string_view text) override {
        texts.emplace_back(text);
        if (text == "ctrl+shift+p") return fail("refused");
        return uint32_t(texts.size() * 10);
    }
    void unregister(uint32_t id) override { unregistered.push_back(id); }
    std::vector<HotkeyEvent> drain() override { return std::exchange(queue, {}); }
};

TEST(Hotkeys, TheLastPressOfAFrameActs) {
    auto owned = std::make_unique<QueuedFacility>();
    QueuedFacility& f = *owned;
    Hotkeys h(std::move(owned));
    auto problems = h.apply(Shortcuts{});
    EXPECT_EQ(f.texts, (std::vector<std::string>{"ctrl+shift+r", "ctrl+shift+s", "ctrl+shift+p", "shift+super+[",
                                                 "shift+super+]"}));
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].to_string(), "register the pause shortcut: refused");

    struct Case {
        const char* what;
        std::vector<HotkeyEvent> events;
        std::optional<Action> action;
    };
    const Case cases[] = {
        {"nothing waiting", {}, std::nullopt},
        {"releases are ignored", {{10, false}}, std::nullopt},
        {"an unknown id is ignored", {{30, true}, {99, true}}, std::nullopt},
        {"the later of two presses", {{20, true}, {20, false}, {50, true}, {50, false}}, Action::DisplayNext},
        {"a press after an unknown one", {{40, true}, {99, true}}, Action::DisplayPrev},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        f.queue = c.events;
        EXPECT_EQ(h.take_pressed(), c.action);
        EXPECT_EQ(h.take_pressed(), std::nullopt);  // each press acts once
    }

    f.texts.clear();
    h.apply(Shortcuts{});
    EXPECT_EQ(f.unregistered, (std::vector<uint32_t>{10, 20, 40, 50}));
}

}  // namespace
}  // namespace virodada::hotkeys
