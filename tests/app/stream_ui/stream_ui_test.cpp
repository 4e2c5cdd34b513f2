// The Stream settings page drawn in a headless frame, over a key store kept
// in memory; the keychain itself is tested in keyring_test.cpp.

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <imgui.h>

#include "app/view_harness/harness.hpp"
#include "secrets/store.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"

namespace virodada::app {
namespace {

using namespace std::chrono_literals;
using ui::trace::Kind;
using vd_test::views::Views;
namespace ss = stream::settings;

constexpr const char* kKeyHint = "From your platform's stream settings";
constexpr const char* kUrlHint = "rtmps://server/app";
const std::string kKey = "live_1234_secretkey";

// The key store in memory, counting its calls; `fail` makes them fail.
struct MemoryStore final : secrets::SecretStore {
    struct Shared {
        std::optional<std::string> item;
        int saves = 0;
        bool fail_load = false, fail_save = false;
        // The kind the failures carry: none is a store that answers and refuses.
        std::string fail_kind;
    };
    std::unexpected<Error> failure() const {
        Error e("the keyring is locked");
        if (!s->fail_kind.empty()) e = Error(std::move(e).with_kind(s->fail_kind));
        return std::unexpected(std::move(e));
    }
    explicit MemoryStore(std::shared_ptr<Shared> s) : s(std::move(s)) {}
    Result<std::optional<secrets::RedactedText>> load() override {
        if (s->fail_load) return failure();
        if (!s->item) return std::optional<secrets::RedactedText>{};
        return std::optional<secrets::RedactedText>(secrets::RedactedText(*s->item));
    }
    Result<void> save(const secrets::RedactedText& key) override {
        ++s->saves;
        if (s->fail_save) return failure();
        if (key.empty()) {
            s->item.reset();
        } else {
            s->item = std::string(key.view());
        }
        return {};
    }
    Result<void> remove() override {
        s->item.reset();
        return {};
    }
    std::shared_ptr<Shared> s;
};

struct Page {
    Page() {
        ImGui::SetCurrentContext(v.root->context());
        ImGui::GetIO().DisplaySize = ImVec2(560, 1400);
        v.app->stream_page.secret_store = std::make_unique<MemoryStore>(store);
    }
    void frame() {
        v.root->frame([&] { v.app->stream_settings(); });
    }
    void click(std::string_view label) {
        const auto* e = find(label);
        ASSERT_NE(e, nullptr) << label;
        v.root->click(e->centre(), [&] { v.app->stream_settings(); });
        // What the click changed, drawn.
        frame();
    }
    // Typed into a field, then the focus moved away (a click on the caption).
    void type(std::string_view hint, const std::string& text) {
        click(hint);
        ImGui::GetIO().AddInputCharactersUTF8(text.c_str());
        frame();
        click("Live stream");
    }
    const ui::trace::Entry* find(std::string_view label) const { return v.panel_find(label); }
    bool has(std::string_view label) const { return find(label) != nullptr; }
    ss::StreamSettings stored() const {
        auto c = config::Config::load_at(v.app->config_path);
        EXPECT_TRUE(c.has_value());
        return c ? c->stream : ss::StreamSettings{};
    }
    // Nothing the page drew names the key.
    void expect_no_key() const {
        for (const auto& e : v.panel()) EXPECT_EQ(e.label.find(kKey), std::string::npos) << e.label;
    }

    Views v;
    std::shared_ptr<MemoryStore::Shared> store = std::make_shared<MemoryStore::Shared>();
};

TEST(StreamPage, TheKeyFieldLoadsOnceMaskedAndCommitsOnFocusLoss) {
    {
        Page p;
        p.frame();
        ASSERT_TRUE(p.v.app->stream_page.key_state);
        EXPECT_TRUE(p.v.app->stream_page.key_state->edit.empty());
        EXPECT_TRUE(p.has("Show"));
        EXPECT_FALSE(p.v.app->stream_page.key_message);
    }
    Page p;
    p.store->item = kKey;
    p.frame();
    auto& page = p.v.app->stream_page;
    EXPECT_EQ(page.key_state->edit.view(), kKey);
    EXPECT_FALSE(page.key_state->reveal);
    p.click("Show");
    EXPECT_TRUE(page.key_state->reveal);
    EXPECT_TRUE(p.has("Hide"));
    p.expect_no_key();

    // Cleared and left: the item is deleted.
    page.key_state->edit.clear();
    p.click(kKeyHint);
    p.click("Live stream");
    EXPECT_EQ(p.store->item, std::nullopt);

    // Typed with spaces around it: stored trimmed, and the field shows it so.
    p.type(kKeyHint, "  " + kKey + "  ");
    EXPECT_EQ(p.store->item, kKey);
    EXPECT_EQ(page.key_state->edit.view(), kKey);
    p.expect_no_key();
    EXPECT_FALSE(p.stored().ingest_url.contains(kKey));

    // Closing forgets the field; the store is asked again on the next page.
    const int saves = p.store->saves;
    page.close();
    EXPECT_FALSE(page.key_state);
    EXPECT_EQ(p.store->saves, saves) << "nothing changed, nothing saved";
}

constexpr const char* kNotKeptNoStore =
    "The stream key could not be kept: no key store answered; start a Secret Service such as GNOME Keyring or "
    "KWallet, then enter the key again.";
constexpr const char* kNotReadNoStore =
    "The stream key could not be read: no key store answered; start a Secret Service such as GNOME Keyring or "
    "KWallet, then open this page again.";
constexpr const char* kNotKept = "The stream key could not be kept: the key store failed.";
constexpr const char* kNotRead = "The stream key could not be read: the key store failed.";

// A key store that fails is said at the key's field in words a user can act
// on, its own words behind Details; a key it did not keep leaves the field
// (which shows what the store holds, so Test connection has no key to use)
// rather than sitting there masked as if kept.
TEST(StreamPage, AKeyTheStoreDidNotKeepIsSaidAtItsFieldAndLeavesIt) {
    struct Case {
        std::string kind;
        const char* not_read;
        const char* not_kept;
    } cases[] = {
        {"", kNotRead, kNotKept},
        {std::string(secrets::kKeyStoreUnreachable), kNotReadNoStore, kNotKeptNoStore},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.not_kept);
        Page p;
        p.store->fail_kind = c.kind;
        p.store->fail_load = true;
        p.frame();
        p.frame();
        EXPECT_TRUE(p.has(c.not_read));
        EXPECT_FALSE(p.has("the keyring is locked")) << "the store's own words are behind Details";
        p.click("Details");
        EXPECT_TRUE(p.has("the keyring is locked"));
        p.click("Hide details");

        p.store->fail_load = false;
        p.store->fail_save = true;
        p.type(kKeyHint, kKey);
        EXPECT_TRUE(p.has(c.not_kept));
        EXPECT_FALSE(p.has(c.not_read)) << "the read's failure is replaced";
        EXPECT_EQ(p.store->item, std::nullopt);
        EXPECT_TRUE(p.v.app->stream_page.key_state->edit.empty()) << "the field shows a key as if kept";
        EXPECT_FALSE(p.find("Test connection")->enabled);
        // Said at the field, above the page's other controls.
        ASSERT_TRUE(p.has(kKeyHint) && p.has("Test connection"));
        EXPECT_GT(p.find(c.not_kept)->min.y, p.find(kKeyHint)->max.y);
        EXPECT_LT(p.find(c.not_kept)->max.y, p.find("Test connection")->min.y);
        p.expect_no_key();

        // Typed again once the store answers: kept, and the words go.
        p.store->fail_save = false;
        p.type(kKeyHint, kKey);
        EXPECT_EQ(p.store->item, kKey);
        EXPECT_FALSE(p.has(c.not_kept));
        EXPECT_FALSE(p.has("Details"));
        p.expect_no_key();
    }
}

// The desktop's store itself: a key over 4,096 bytes is refused before any
// store is asked, and is said so even where none would answer.
TEST(StreamPage, AnOverlongKeyIsRefusedAsSuchBeforeTheStoreIsAsked) {
    vd_test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    Page p;
    p.v.app->stream_page.secret_store.reset();  // the desktop's store
    p.frame();
    auto& key = p.v.app->stream_page.key_field();
    key.edit = secrets::RedactedText(std::string(secrets::kMaxSecretBytes + 1, 'k'));
    p.v.app->stream_page.commit_key();
    p.frame();
    EXPECT_EQ(p.v.app->stream_page.key_message,
              std::optional<std::string>("The stream key could not be kept: it is longer than 4,096 bytes."));
    EXPECT_TRUE(p.has("The stream key could not be kept: it is longer than 4,096 bytes."));
    EXPECT_FALSE(p.has("Details"));
}

// The desktop's own key store out of reach, as where none was set up: the
// line, and the store's words behind Details, each within the window's
// width. (A private bus would start the machine's keyring daemon by
// activation, so the session has no bus at all here.)
TEST(StreamPage, NoSecretServiceIsOneLineWithDetailsWithinTheWindow) {
    vd_test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    Page p;
    p.v.app->stream_page.secret_store.reset();  // the desktop's store
    ImGui::GetIO().DisplaySize = ImVec2(420, 1400);
    p.frame();
    p.frame();
    ASSERT_TRUE(p.has(kNotReadNoStore));
    p.click("Details");
    const ui::trace::Entry* raw = nullptr;
    for (const auto& e : p.v.panel()) {
        if (e.label.find("no session bus") != std::string::npos) raw = &e;
    }
    ASSERT_NE(raw, nullptr);
    for (const auto& e : p.v.panel()) {
        if (e.label == kNotReadNoStore || &e == raw) EXPECT_LE(e.max.x, 420.0f) << e.label;
    }
}

TEST(StreamPage, ServerUrlProblemsAreShownAndNeverStored) {
    Page p;
    p.store->item = kKey;
    p.v.app->config.stream.platform = ss::Platform::Custom;
    p.v.app->config.stream.ingest_url = "rtmps://ingest.example/app";
    p.frame();
    // The key pasted into the URL as a path segment.
    p.type(kUrlHint, "/" + kKey);
    EXPECT_TRUE(p.has("ingest URL has more than one path segment; enter the server URL without the stream key"));
    EXPECT_FALSE(p.find("Test connection")->enabled);
    EXPECT_EQ(p.v.app->config.stream.ingest_url, "rtmps://ingest.example/app");
    p.expect_no_key();

    // Plain RTMP, the platforms' own default ingest, is stored and testable.
    p.v.app->stream_page.server_edit = "rtmp://ingest.example/app";
    p.frame();
    EXPECT_EQ(p.stored().ingest_url, "rtmp://ingest.example/app");
    EXPECT_TRUE(p.find("Test connection")->enabled);
    p.v.app->stream_page.server_edit = "rtmps://ingest.example/app";
    p.frame();

    // An empty URL or key disables the test.
    p.v.app->stream_page.server_edit = "";
    p.frame();
    EXPECT_FALSE(p.find("Test connection")->enabled);
}

// The server's problem comes and goes as the user types, and a failed save
// is said: neither moves a control of the page.
TEST(StreamPage, ProblemsAndMessagesMoveNoControl) {
    Page p;
    p.store->item = kKey;
    p.v.app->config.stream.platform = ss::Platform::Custom;
    p.v.app->config.stream.ingest_url = "rtmps://ingest.example/app";
    p.frame();
    const std::vector<std::string> controls = {"Test connection", "4.5 Mbit/s · recommended", "1080p · recommended",
                                               "End the stream"};
    auto places = [&] {
        std::vector<float> out;
        for (const auto& label : controls)
            if (const auto* e = p.find(label)) out.push_back(e->min.y);
        return out;
    };
    const auto still = places();
    ASSERT_EQ(still.size(), controls.size());
    const std::string problem = "ingest URL has more than one path segment; enter the server URL without the stream key";
    p.v.app->stream_page.server_edit = "rtmps://ingest.example/app/" + kKey;
    p.frame();
    ASSERT_TRUE(p.has(problem));
    EXPECT_EQ(places(), still) << "the problem moved the page's controls";
    p.v.app->stream_page.server_edit = "rtmps://ingest.example/app";
    p.v.app->stream_page.page_message = "Could not save settings: a reason";
    p.frame();
    EXPECT_FALSE(p.has(problem));
    EXPECT_EQ(places(), still) << "the message moved the page's controls";
    ASSERT_TRUE(p.has("Could not save settings: a reason"));
    EXPECT_GT(p.find("Could not save settings: a reason")->min.y, p.find("End the stream")->max.y) << "last on the page";
}

TEST(StreamPage, PlatformChoicesRefillTheServerField) {
    Page p;
    p.frame();
    EXPECT_EQ(p.v.app->stream_page.server_edit, std::string(ss::kYouTubeIngestUrl));
    EXPECT_TRUE(p.find("YouTube")->selected);
    p.click("Kick");
    EXPECT_EQ(p.v.app->config.stream.platform, ss::Platform::Kick);
    EXPECT_EQ(p.v.app->stream_page.server_edit, "");
    EXPECT_TRUE(p.has("Paste the Stream URL from your Kick dashboard."));
    p.click("YouTube");
    EXPECT_EQ(p.v.app->stream_page.server_edit, std::string(ss::kYouTubeIngestUrl));
    EXPECT_EQ(p.stored().platform, ss::Platform::YouTube);
}

TEST(StreamPage, ChoiceLinesOfferStoredValuesAndSaveOnlyChanges) {
    struct Case {
        uint32_t bitrate, height;
        std::vector<std::string> rates, heights;
    } cases[] = {
        {4500, 1080, {"2.5 Mbit/s · slower uploads", "3.5 Mbit/s", "4.5 Mbit/s · recommended", "6 Mbit/s · fast uploads"},
         {"720p", "1080p · recommended", "1440p · needs a fast upload"}},
        {5000, 2160, {"2.5 Mbit/s · slower uploads", "3.5 Mbit/s", "4.5 Mbit/s · recommended", "6 Mbit/s · fast uploads",
                      "5 Mbit/s"},
         {"720p", "1080p · recommended", "1440p · needs a fast upload", "2160p"}},
        {2600, 720, {"2.5 Mbit/s · slower uploads", "3.5 Mbit/s", "4.5 Mbit/s · recommended", "6 Mbit/s · fast uploads",
                     "2.6 Mbit/s"},
         {"720p", "1080p · recommended", "1440p · needs a fast upload"}},
    };
    for (const auto& c : cases) {
        Page p;
        p.v.app->config.stream.bitrate_kbps = c.bitrate;
        p.v.app->config.stream.max_height = c.height;
        p.frame();
        std::vector<std::string> rates, heights;
        for (const auto& e : p.v.panel()) {
            if (e.kind != Kind::Choice) continue;
            if (e.label.contains("Mbit/s")) rates.push_back(e.label);
            if (e.label.ends_with("p") || e.label.contains("p · ")) heights.push_back(e.label);
        }
        EXPECT_EQ(rates, c.rates) << c.bitrate;
        EXPECT_EQ(heights, c.heights) << c.height;
    }

    Page p;
    p.frame();
    const int saves = p.v.saves();
    p.click("4.5 Mbit/s · recommended");  // already the value
    p.click("Keep the stream connected");
    EXPECT_EQ(p.v.saves(), saves);
    p.click("End the stream");
    EXPECT_EQ(p.stored().on_pause, ss::PausePolicy::End);
    EXPECT_TRUE(p.has("The stream ends at the first pause; the take keeps recording."));
    p.click("6 Mbit/s · fast uploads");
    EXPECT_EQ(p.stored().bitrate_kbps, 6000u);
    p.click("1440p · needs a fast upload");
    EXPECT_EQ(p.stored().max_height, 1440u);
    // The switch row.
    ASSERT_TRUE(p.has("Stream while recording"));
    for (const auto& e : p.v.panel()) {
        if (e.kind == Kind::Toggle) {
            p.v.root->click(e.centre(), [&] { p.v.app->stream_settings(); });
            break;
        }
    }
    EXPECT_TRUE(p.stored().enabled);
}

TEST(StreamPage, ATestShowsItsResultAndAClosedPageForgetsIt) {
    // What the program and its publisher print meanwhile never holds the key.
    testing::internal::CaptureStderr();
    Page p;
    p.store->item = kKey;
    p.v.app->config.stream.platform = ss::Platform::Custom;
    p.v.app->config.stream.ingest_url = "rtmp://127.0.0.1:1/live";
    p.frame();
    ASSERT_TRUE(p.find("Test connection")->enabled);
    p.click("Test connection");
    auto& page = p.v.app->stream_page;
    ASSERT_TRUE(page.testing() || page.test_result);
    if (page.testing()) {
        EXPECT_TRUE(p.has("Testing…"));
        EXPECT_FALSE(p.find("Test connection")->enabled);
        EXPECT_EQ(p.v.platform->repaint_after, 100ms);
    }
    ASSERT_TRUE(vd_test::wait_until([&] {
        p.frame();
        return !page.testing();
    })) << "the test never answered";
    p.frame();
    ASSERT_TRUE(page.test_result);
    bool shown = false;
    for (const auto& e : p.v.panel()) shown |= e.label.starts_with("Could not stream: ");
    EXPECT_TRUE(shown);
    p.expect_no_key();

    // A test cut short by closing the page leaves nothing behind.
    p.click("Test connection");
    page.close();
    EXPECT_FALSE(page.testing());
    EXPECT_FALSE(page.test_result);
    p.frame();
    for (const auto& e : p.v.panel()) EXPECT_FALSE(e.label.starts_with("Could not stream: ")) << e.label;
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed.find(kKey), std::string::npos) << printed;
}

}  // namespace
}  // namespace virodada::app
