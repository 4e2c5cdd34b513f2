// The pairing panel's drawing: paired computers, the sharing section in its
// three states, and the add section.
#include <imgui.h>

#include "app/pairing/panel.hpp"
#include "paired/paired.hpp"
#include "paths/recording/recording_paths.hpp"
#include "ui/fonts.hpp"
#include "ui/trace.hpp"
#include "ui/widgets.hpp"

namespace virodada::app::pairing {

namespace {

// Gaps, heights and widths in this block go to ImGui unscaled, as its own layout units.
constexpr float kGap = 8;
constexpr float kShareButtonHeight = 32;
constexpr float kCodeFontSize = 24;
constexpr float kAddressFieldWidth = 280;
constexpr float kCodeFieldWidth = 120;
// Room for the seven characters of the hint "000 000": six digits and the space between the
// groups. The terminator is not counted here; text_field adds it.
constexpr size_t kCodeFieldChars = 7;
// A build setting (cmake/update-settings.cmake).
constexpr std::string_view kDownloadPage = VD_DOWNLOAD_PAGE;
constexpr std::string_view kCloseCode = "Close code";

// Wrapped at the card's edge, so a long line shows whole.
void label(std::string_view s) { ui::wrapped(s, ui::TextSizes{}.body, ui::palette::kText); }
void heading(std::string_view s) { ui::text(s, ui::TextSizes{}.body, ui::palette::kText, true); }

// A text field over a std::string, at most `max_chars` bytes.
bool text_field(const char* id, const char* hint, std::string& value, float width, size_t max_chars = 255) {
    char buf[256] = {};
    // The buffer starts zeroed and at most 255 bytes are copied, so it stays terminated. A longer
    // value is shown cut.
    value.copy(buf, std::min(value.size(), std::min(max_chars, sizeof buf - 1)));
    ImGui::SetNextItemWidth(width);
    bool changed = false;
    {
        ui::FieldScope field;
        // ImGui's size includes the terminator, hence the extra one: 7 characters pass 8, and the
        // default 255 passes the full 256.
        changed = ImGui::InputTextWithHint(id, hint, buf, std::min(max_chars + 1, sizeof buf));
    }
    // Written back only on a change, so a value too long for the buffer keeps its tail until the
    // user edits it.
    if (changed) value = buf;
    ui::note_text(value);
    return changed;
}

// A positive width draws a plain ImGui button of that size and records it in the trace here; the
// default size goes to the shared action button.
bool button(std::string_view text, bool enabled = true, ImVec2 size = {}) {
    ImGui::BeginDisabled(!enabled);
    bool clicked;
    if (size.x > 0) {
        clicked = ImGui::Button(std::string(text).c_str(), size);
        ui::trace::record_item(ui::trace::Kind::Button, text);
    } else {
        clicked = ui::action_button(text).clicked;
    }
    ImGui::EndDisabled();
    // A disabled button never reports a click, whatever the widget returned.
    return clicked && enabled;
}

bool small_button(std::string_view text) { return ui::quiet_button(text).clicked; }

// Whole seconds, cut rather than rounded: 125.9 seconds gives "Expires in 2:05". A missing
// duration gives 0:00.
std::string countdown(std::optional<std::chrono::steady_clock::duration> left) {
    const auto secs = left ? std::chrono::duration_cast<std::chrono::seconds>(*left).count() : 0;
    return fmt::format("Expires in {}:{:02}", secs / 60, secs % 60);
}

}  // namespace

// Draws one frame of the panel and acts on its clicks. It returns true only in the frame where
// sharing was clicked without the screen capture permission, so the caller has to act on that
// result at once.
bool PairingPanel::ui(bool screen_capture_allowed, std::optional<std::string_view> cannot_share) {
    bool wants_grant = false;

    heading("Paired computers");
    const auto list = peers();
    if (list.empty()) label("No computers paired yet.");
    for (const auto& p : list) {
        // Rows share the labels "Check connection" and "Remove", so the identity in the ID stack
        // is what tells their buttons apart. It needs the matching PopID at the end of the row.
        ImGui::PushID(p.identity().c_str());
        label(fmt::format("{} · {}", p.name, paired::kind_text(p)));
        if (virodada_pairing::recordable(p)) {
            ImGui::SameLine();
            // Only leaves the identity in check_request; no connection is tried while drawing.
            if (small_button("Check connection")) check_request = p.identity();
        }
        ImGui::SameLine();
        if (small_button("Remove")) remove_peer(p);
        if (auto it = statuses.find(p.identity()); it != statuses.end()) ui::muted_wrapped(it->second);
        ui::add_space(kGap);
        ImGui::PopID();
    }
    ui::add_space(kGap);

    // Two places below can offer "Add a computer". Both set this flag, which is acted on once,
    // after the sharing section.
    bool add_clicked = false;
    // Set when the row with the share button was drawn, since that row has its own add button and
    // the one further down must then stay away.
    bool no_code_state = false;
    ImGui::PushID("share");
    // A running pairing comes before a shown code, so the code disappears from view once the other
    // computer connects.
    if (service_ && service_->pairing_in_progress()) {
        label("Pairing…");
        // Cancelling drops the code and closes the add section too, then ticks at once instead of
        // waiting for the end of the frame.
        if (button("Cancel")) {
            service_->close_pairing();
            code.reset();
            adding = false;
            tick();
        }
    } else if (!code) {
        no_code_state = true;
        const bool on = sharing();
        if (on) {
            label("Sharing is on: paired computers can record this screen whenever Virodada is open here, and new "
                  "ones can find it.");
        } else {
            label(cannot_share ? *cannot_share
                               : "Other computers running Virodada can record this screen after you pair them once.");
        }
        // Two equal buttons share the row with one spacing between them: 408 units available and a
        // spacing of 8 give 200 each.
        const float half = (ImGui::GetContentRegionAvail().x - ImGui::GetStyle().ItemSpacing.x) / 2;
        // A waiting request wins over the sharing state, so the label explains why the button is
        // disabled.
        const char* share_label = share_requested ? "Choose the screens to share…"
                                  : on            ? "Pair another computer"
                                                  : "Share this screen";
        if (button(share_label, !share_requested, {half, kShareButtonHeight})) {
            if (screen_capture_allowed) {
                share();
            } else {
                // The click is remembered while the permission is missing, which keeps the button
                // disabled in later frames.
                share_requested = true;
                wants_grant = true;
            }
        }
        if (!adding) {
            ImGui::SameLine();
            if (button("Add a computer", true, {half, kShareButtonHeight})) add_clicked = true;
        }
    } else {
        label(fmt::format("This computer: {}", hooks_.computer_name ? hooks_.computer_name() : paired::computer_name()));
        // Shown in two groups, "123456" as "123 456". The code must hold at least three
        // characters, because substr(3) throws on a shorter one.
        ui::text(fmt::format("Code: {} {}", code->substr(0, 3), code->substr(3)), kCodeFontSize, ui::palette::kText, true);
        label(countdown(service_ ? service_->remaining() : std::nullopt));
        label("On the other computer, open Advanced settings > Machines > Add a computer. Choose this computer and "
              "enter the code. A new code appears if this one expires.");
        if (ImGui::CollapsingHeader("Computer not listed?")) {
            label("Both computers must be on the same network. You can also enter one of these addresses on the other "
                  "computer:");
            // The addresses need the service's port, so without a service or the hook the list
            // stays empty.
            if (service_ && hooks_.local_addresses) {
                for (const auto& a : hooks_.local_addresses(service_->port())) label(a);
            }
        }
        // The settings page has its own "Done", which closes the window.
        if (button(kCloseCode)) {
            // Closes the pairing only. service_ is not reset here, so "Stop sharing" below is
            // still offered.
            if (service_) service_->close_pairing();
            code.reset();
        }
    }

    ImGui::PopID();

    if (service_ && button("Stop sharing")) stop_sharing();
    // The button is drawn only when the earlier conditions hold: while pairing or showing a code,
    // with the add section closed.
    if (!no_code_state && !adding && button("Add a computer")) add_clicked = true;
    if (add_clicked) open_add_section();

    if (adding) {
        ImGui::PushID("add");
        heading("Choose a computer");
        label("Pair directly on your local network. SSH and a VPN are optional.");
        std::vector<discovery::Nearby> found;
        if (discovery) found = discovery->poll();
        // A computer without a name would be a blank row that nobody could recognise, so it is
        // left out before the empty check.
        std::erase_if(found, [](const discovery::Nearby& n) { return n.name.empty(); });
        if (found.empty()) label("On the other computer, open Advanced settings > Machines > Share this screen.");
        for (const auto& n : found) {
            // The field follows the chosen computer's best address until the
            // user edits it.
            if (selected && selected->id == n.id && address_text == selected->address) {
                // Field and selection must change together: if only one took the new address, the
                // comparison above would fail in the next frame and the field would stop
                // following.
                address_text = n.address;
                selected = n;
            }
            ImGui::PushID(n.id.c_str());
            // The mark goes by address, not by id, so typing a listed address marks its row and
            // editing the field clears the mark.
            const bool is_selected = address_text == n.address;
            const bool chosen = ImGui::Selectable(n.name.c_str(), is_selected);
            ui::trace::record_item(ui::trace::Kind::Choice, n.name, is_selected);
            if (chosen) {
                address_text = n.address;
                selected = n;
            }
            ImGui::PopID();
        }
        // Without nearby discovery the address is the only way: its field is
        // in view, as the failure's words say.
        if (!browsing) ImGui::SetNextItemOpen(true);
        if (ImGui::CollapsingHeader("Computer not listed?")) {
            label("Keep Virodada open on both computers and connect them to the same network.");
            label("If it is listed but will not connect, Virodada there may have been restarted or stopped sharing: "
                  "open Share this screen there again. A firewall there can also reject Virodada.");
            if (ui::quiet_button("Get Virodada for the other computer").clicked) {
                if (kDownloadPage.empty()) {
                    message = "This build has no download page set (VIRODADA_DOWNLOAD_PAGE).";
                } else {
                    paths::open_url(kDownloadPage);
                }
            }
            label("Or enter the address shown under Share this screen:");
            text_field("##address", "192.168.1.20:45839", address_text, kAddressFieldWidth);
        }
        if (!address_text.empty()) {
            ui::add_space(kGap);
            label("Enter the code from that computer");
            text_field("##code", "000 000", code_text, kCodeFieldWidth, kCodeFieldChars);
        }
        // While an attempt is pending both buttons are disabled, so a second one cannot begin and
        // the section cannot be closed under it from here.
        const bool running = pending.has_value();
        if (button(running ? "Pairing…" : "Pair", !running && !address_text.empty())) begin_pair();
        ImGui::SameLine();
        if (button("Cancel", !running)) close_add_section();
        ImGui::PopID();
    }

    if (!message.empty()) label(message);
    // Ticks after the drawing, so what it changes is seen from the next frame on.
    tick();
    return wants_grant;
}

}  // namespace virodada::app::pairing
