// The Stream page of the settings window: whether takes go live, the
// platform, the server URL and stream key with the connection test, and the
// bitrate, picture height and pause choices. Settings changed here are
// saved at the end of the frame; the key goes to the key store only.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "app/app.hpp"
#include "base/utf8.hpp"
#include "secrets/redacted.hpp"
#include "secrets/store.hpp"
#include "stream/config.hpp"
#include "ui/fonts.hpp"
#include "ui/framed.hpp"
#include "ui/trace.hpp"
#include "ui/widgets.hpp"

namespace virodada::app {

namespace {

namespace ss = stream::settings;
using ss::PausePolicy;
using StreamPlatform = ss::Platform;

constexpr ui::Color kWarning = ui::rgb(255, 159, 10);
constexpr const char* kKeyFieldId = "##stream-key";

void warning(std::string_view s) { ui::text(s, 12.5f, kWarning); }
void gap(float points) { ui::add_space(points); }
void caption(std::string_view s) {
    ui::muted(s);
    gap(4);
}

// "✓ label" when current, four spaces and the label otherwise; true when a
// line that was not current was clicked.
bool choice_line(const std::string& label, bool current) {
    std::string shown = (current ? "\u2713 " : "    ") + label;
    ui::FontScope font(13);
    bool clicked = ImGui::Selectable(shown.c_str(), false);
    ui::trace::record_item(ui::trace::Kind::Choice, label, current);
    return clicked && !current;
}

// The toolkit keeps the text of an edited field, and its undo history, for
// as long as the field may be edited again; a key must not come back.
void forget_field_memory(ImGuiID id) {
    ImGuiInputTextState* st = ImGui::GetInputTextState(id);
    if (!st) return;
    if (!st->TextW.empty()) secrets::wipe(st->TextW.Data, size_t(st->TextW.Size) * sizeof(ImWchar));
    if (!st->TextA.empty()) secrets::wipe(st->TextA.Data, size_t(st->TextA.Size));
    if (!st->InitialTextA.empty()) secrets::wipe(st->InitialTextA.Data, size_t(st->InitialTextA.Size));
    secrets::wipe(&st->Stb.undostate, sizeof(st->Stb.undostate));
    st->ClearFreeMemory();
}

// A one-line field; the trace names it by its hint, never by its text.
void text_field(const char* id, const char* hint, std::string& value, float width, ImGuiInputTextFlags flags = 0) {
    ui::FontScope font(13);
    ImGui::SetNextItemWidth(width);
    ui::FieldScope field;
    ImGui::InputTextWithHint(id, hint, &value, flags);
    ui::note_text(value);
    ui::trace::record_item(ui::trace::Kind::Text, hint, ImGui::IsItemActive());
}

// The key's field edits the secret buffer itself. Room for the longest key
// the store takes is made up front, so neither that buffer nor the
// toolkit's working copies (sized from it) move while a key is typed; a
// longer paste grows the buffer through `resize`, which zeroes what it
// leaves.
int resize_key(ImGuiInputTextCallbackData* data) {
    if (data->EventFlag != ImGuiInputTextFlags_CallbackResize) return 0;
    auto* key = static_cast<secrets::RedactedText*>(data->UserData);
    key->resize(size_t(data->BufTextLen));
    data->Buf = key->buffer().data();
    data->BufSize = int(std::min<size_t>(key->buffer().capacity() + 1, size_t(INT32_MAX)));
    return 0;
}

void key_field(const char* id, const char* hint, secrets::RedactedText& key, float width, ImGuiInputTextFlags flags) {
    key.reserve(secrets::kMaxSecretBytes);
    ui::FontScope font(13);
    ImGui::SetNextItemWidth(width);
    std::string& buffer = key.buffer();
    ui::FieldScope field;
    ImGui::InputTextWithHint(id, hint, buffer.data(), buffer.capacity() + 1, flags | ImGuiInputTextFlags_CallbackResize,
                             resize_key, &key);
    ui::trace::record_item(ui::trace::Kind::Text, hint, ImGui::IsItemActive());
}

std::string bitrate_label(uint32_t kbps) {
    std::string out = kbps % 1000 == 0 ? fmt::format("{} Mbit/s", kbps / 1000)
                                       : fmt::format("{:.1f} Mbit/s", double(kbps) / 1000);
    if (kbps == 2500) out += " · slower uploads";
    if (kbps == 4500) out += " · recommended";
    if (kbps == 6000) out += " · fast uploads";
    return out;
}

std::string height_label(uint32_t lines) {
    if (lines == 1080) return "1080p · recommended";
    if (lines == 1440) return "1440p · needs a fast upload";
    return fmt::format("{}p", lines);
}

}  // namespace

bool VirodadaApp::has_stream_page() { return true; }

void VirodadaApp::stream_settings() {
    auto& page = stream_page;
    auto& s = config.stream;
    page.poll_test();
    const ss::StreamSettings before = s;

    caption("Live stream");
    ui::setting_row("Stream while recording", [&] { return ui::toggle(s.enabled); });

    constexpr std::pair<StreamPlatform, const char*> kPlatforms[] = {
        {StreamPlatform::YouTube, "YouTube"}, {StreamPlatform::Twitch, "Twitch"}, {StreamPlatform::Kick, "Kick"},
        {StreamPlatform::Custom, "Other server"}};
    for (const auto& [p, label] : kPlatforms) {
        if (choice_line(label, s.platform == p)) {
            s.choose(p);
            page.server_edit.reset();
        }
    }
    switch (s.platform) {
        case StreamPlatform::YouTube:
        case StreamPlatform::Twitch: ui::muted("Every take still saves the full file. The stream has its own encoder."); break;
        case StreamPlatform::Kick: ui::muted("Paste the Stream URL from your Kick dashboard."); break;
        case StreamPlatform::Custom: ui::muted("Any RTMP or RTMPS server, as rtmp://host/app."); break;
    }
    gap(12);
    caption("Server");

    if (!page.server_edit) page.server_edit = s.ingest_url;
    ui::field("Server URL", [&] {
        text_field("##server-url", "rtmps://server/app", *page.server_edit, ImGui::GetContentRegionAvail().x);
    });
    const std::string url = *page.server_edit;

    if (!page.key_state || std::exchange(page.forget_typed, false)) forget_field_memory(ImGui::GetID(kKeyFieldId));
    auto& key = page.key_field();
    bool commit = false;
    ui::field("Stream key", [&] {
        const float width = std::max(80.0f, ImGui::GetContentRegionAvail().x - 74);
        key_field(kKeyFieldId, "From your platform's stream settings", key.edit, width,
                  key.reveal ? 0 : ImGuiInputTextFlags_Password);
        if (ImGui::IsItemDeactivated()) commit = true;
        ImGui::SameLine();
        if (ui::action_button(key.reveal ? "Hide" : "Show").clicked) {
            key.reveal = !key.reveal;
            commit = true;
        }
    });

    const secrets::RedactedText trimmed_key = secrets::trimmed(key.edit);
    const auto problem = ss::problem(url, trimmed_key.view());
    if (ss::storable(url, trimmed_key.view())) s.ingest_url = url;
    if (commit) page.commit_key();
    // What became of the key is said at its field, where the user looks.
    if (page.key_message) {
        ui::wrapped(*page.key_message, 12.5f, kWarning);
        if (page.key_store_details) {
            if (ui::quiet_button(page.show_details ? "Hide details" : "Details").clicked)
                page.show_details = !page.show_details;
            if (page.show_details) ui::muted_wrapped(*page.key_store_details);
        }
    }
    // The fields' problem has a line of its own, kept while there is none,
    // so that it coming as the user types moves nothing below.
    if (problem) {
        warning(key.edit.scrub(*problem));
    } else {
        ui::FontScope font(12.5f);
        ImGui::Dummy(ImVec2(0, ImGui::GetTextLineHeight()));
    }

    const bool was_testing = page.testing();
    {
        const bool can_test = !was_testing && !problem && !trim_white_space(url).empty() && !trimmed_key.empty();
        ImGui::BeginDisabled(!can_test);
        const bool clicked = ui::action_button("Test connection").clicked;
        ImGui::EndDisabled();
        if (clicked) page.start_test(s);
        std::string result;
        if (was_testing) {
            result = "Testing…";
        } else if (page.test_result) {
            result = page.key_field().edit.scrub(stream::probe::text(*page.test_result));
        }
        if (!result.empty()) {
            ImGui::SameLine();
            ui::muted(result);
        }
        if (was_testing) platform().request_repaint_after(std::chrono::milliseconds(100));
    }

    gap(12);
    caption("Bitrate");
    std::vector<uint32_t> rates{2500, 3500, 4500, 6000};
    if (std::find(rates.begin(), rates.end(), s.bitrate_kbps) == rates.end()) rates.push_back(s.bitrate_kbps);
    for (uint32_t r : rates) {
        if (choice_line(bitrate_label(r), s.bitrate_kbps == r)) s.bitrate_kbps = r;
    }

    gap(12);
    caption("Picture");
    std::vector<uint32_t> heights{720, 1080, 1440};
    if (std::find(heights.begin(), heights.end(), s.max_height) == heights.end()) heights.push_back(s.max_height);
    for (uint32_t h : heights) {
        if (choice_line(height_label(h), s.max_height == h)) s.max_height = h;
    }
    ui::muted("Your screen's shape is kept; the file is not affected.");

    gap(12);
    caption("When paused");
    if (choice_line("Keep the stream connected", s.on_pause == PausePolicy::Hold)) s.on_pause = PausePolicy::Hold;
    if (choice_line("End the stream", s.on_pause == PausePolicy::End)) s.on_pause = PausePolicy::End;
    ui::muted(s.on_pause == PausePolicy::Hold ? "Viewers see the stream pause; it carries on when you resume."
                                              : "The stream ends at the first pause; the take keeps recording.");

    if (s != before) {
        if (auto saved = config.save_to_inner(config_path, false); !saved) {
            page.page_message = fmt::format("Could not save settings: {:#}", saved.error());
        }
    }
    // Last on the page, below the choices it is about.
    if (page.page_message) {
        gap(12);
        ui::wrapped(*page.page_message, 12.5f, kWarning);
    }
}

}  // namespace virodada::app
