// The recordings library view of the main panel's Recordings tab: the list
// of the library folder's recordings, newest first, with a search, the
// selected recording's name field and its Rename, Open video and Folder
// buttons. The folder is read on the scan thread; this file only polls.

#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "app/app.hpp"
#include "app/library/view.hpp"
#include "base/utf8.hpp"
#include "naming/state.hpp"
#include "recordings/names.hpp"
#include "ui/fonts.hpp"
#include "ui/framed.hpp"
#include "ui/trace.hpp"
#include "ui/widgets.hpp"

namespace virodada::app {

namespace {

namespace sp = ui::settings_palette;
using library::Entry;

constexpr float kRowHeight = 54;
constexpr float kRowSpacing = 4;
constexpr float kListMaxHeight = 232;
// The sizes a row draws its name and its detail line in.
constexpr float kNameSize = 13;
constexpr float kDetailSize = 11;
constexpr ui::Color kRowHover = ui::rgb(39, 43, 51);

constexpr std::string_view kMovedOrRemoved =
    "The selected recording was moved or removed. Choose a recording from the list.";
constexpr std::string_view kRememberFailed = "Could not remember this selection: ";
constexpr std::string_view kCannotRead = "Cannot read recordings";
constexpr std::string_view kWorkerGone = "Recording worker is unavailable. Reopen Virodada and try again.";

bool regular_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// A listed recording is still where the scan found it: its video, or the
// folder of a bundle whose index cannot be read and that holds no video.
bool still_there(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec) || fs::is_directory(p, ec);
}

// A button drawn at 13 points whose look stays the same while hovered or
// pressed.
bool framed_button(const char* label, ui::Color fill, ui::Color border) {
    ui::FontScope font(13);
    ImGui::PushStyleColor(ImGuiCol_Text, ui::palette::kText.vec4());
    ImGui::PushStyleColor(ImGuiCol_Button, fill.vec4());
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, fill.vec4());
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, fill.vec4());
    ImGui::PushStyleColor(ImGuiCol_Border, border.vec4());
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 8);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1);
    bool clicked = ImGui::Button(label);
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor(5);
    ui::trace::record_item(ui::trace::Kind::Button, label);
    return clicked;
}

bool plain_button(const char* label) {
    ui::FontScope font(13);
    bool clicked = ImGui::Button(label);
    ui::trace::record_item(ui::trace::Kind::Button, label);
    return clicked;
}

// The search field, 30 points high; the trace names it by its hint.
bool search_field(std::string& value, float width) {
    constexpr const char* kHint = "Search recordings";
    ui::FontScope font(13);
    ImGui::SetNextItemWidth(width);
    const float pad = std::max(0.0f, (30 - ImGui::GetFontSize()) / 2);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(ImGui::GetStyle().FramePadding.x, pad));
    bool changed = false;
    {
        ui::FieldScope field;
        changed = ImGui::InputTextWithHint("##search", kHint, &value);
    }
    ui::note_text(value);
    ImGui::PopStyleVar();
    ui::trace::record_item(ui::trace::Kind::Text, kHint);
    return changed;
}

// True when Enter was pressed in it.
bool name_field(std::string& value) {
    ui::FontScope font(13);
    ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x);
    ui::FieldScope field;
    const bool entered = ImGui::InputText("##name", &value, ImGuiInputTextFlags_EnterReturnsTrue);
    ui::note_text(value);
    ui::trace::record_item(ui::trace::Kind::Text, "Recording name", ImGui::IsItemActive());
    return entered;
}

// "5 recordings · Newest first", or what a search shows of them: "4 of 5 recordings · …".
std::string count_line(size_t shown, size_t all, bool searching) {
    const char* noun = all == 1 ? "recording" : "recordings";
    if (!searching) return fmt::format("{} {} · Newest first", all, noun);
    return fmt::format("{} of {} {} · Newest first", shown, all, noun);
}

// One line of `s` at most `width` wide, cut with "…".
void clipped_line(ImVec2 at, float width, float size, ui::Color color, const std::string& s) {
    ui::FontScope font(size);
    ui::note_text(s);
    ImGui::PushStyleColor(ImGuiCol_Text, color.vec4());
    ImVec2 max(at.x + width, at.y + ImGui::GetFontSize());
    ImGui::RenderTextEllipsis(ImGui::GetWindowDrawList(), at, max, max.x, max.x, s.data(), s.data() + s.size(),
                              nullptr);
    ImGui::PopStyleColor();
}

}  // namespace

namespace library::presentation {

ui::Response row(const Entry& entry, bool selected) {
    const float width = std::max(1.0f, ImGui::GetContentRegionAvail().x);
    const ImVec2 min = ImGui::GetCursorScreenPos();
    bool clicked = ImGui::InvisibleButton("row", ImVec2(width, kRowHeight),
                                          ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight);
    ui::Response r = ui::last_item(clicked && ImGui::IsMouseReleased(ImGuiMouseButton_Left));
    ui::trace::record_item(ui::trace::Kind::Choice, entry.name, selected);
    if (ImGui::IsItemVisible()) {
        ImDrawList* draw = ImGui::GetWindowDrawList();
        const ImVec2 max(min.x + width, min.y + kRowHeight);
        if (selected) {
            draw->AddRectFilled(min, max, ui::look().selection_fill.u32(), 9);
        } else if (r.hovered) {
            draw->AddRectFilled(min, max, kRowHover.u32(), 9);
        }
        if (ImGui::IsItemFocused()) draw->AddRect(min, max, sp::kAccent.u32(), 9, 0, 1);
        const bool enabled = !(ImGui::GetItemFlags() & ImGuiItemFlags_Disabled);
        clipped_line(ImVec2(min.x + 10, min.y + 8), width - 20, kNameSize, enabled ? sp::kText : sp::kSecondaryText,
                     entry.name);
        clipped_line(ImVec2(min.x + 10, min.y + 29), width - 20, kDetailSize, sp::kSecondaryText, entry.detail);
    }
    if (ImGui::BeginPopupContextItem("row-menu")) {
        if (ImGui::MenuItem("Copy path")) {
            ImGui::SetClipboardText(replace_invalid_utf8(entry.path.native()).c_str());
            ImGui::CloseCurrentPopup();
        }
        ImGui::EndPopup();
    }
    if (r.hovered) ui::tooltip(entry.name + "\n" + entry.detail);
    return r;
}

}  // namespace library::presentation

bool VirodadaApp::has_library() { return true; }

void VirodadaApp::select_library_recording(const fs::path& path) {
    library.chosen = true;
    library.notice.clear();
    remember_last_file(path);
    recordings_status.clear();
    last_transcript = services::hydrate_transcript_job(path);
    for (const auto& v : transcript_views) {
        if (last_file_key && v.key == *last_file_key) {
            last_transcript = v;
            break;
        }
    }
    transcript_job_path = last_file_key;
    library.synced_path = path;
    library.name_edit = library.names_of(path).name;
    config.last_file = path;
    if (auto saved = config.save_to_inner(config_path, false); !saved) {
        library.notice = fmt::format("{}{:#}", kRememberFailed, saved.error());
    }
}

namespace {

// No recording is selected any more.
void forget_selection(VirodadaApp& app) {
    app.last_file.reset();
    app.last_file_key.reset();
    app.last_transcript.reset();
    app.transcript_job_path.reset();
    app.recordings_status.clear();
    app.config.last_file.reset();
    if (auto saved = app.config.save_to_inner(app.config_path, false); !saved) {
        app.library.notice = fmt::format("{}{:#}", kRememberFailed, saved.error());
    }
}

void forget_missing_selection(VirodadaApp& app) {
    app.setup.saved_take.reset();
    app.library.notice = kMovedOrRemoved;
    forget_selection(app);
}

// The selection a scan result leads to, if any.
std::optional<fs::path> new_selection(VirodadaApp& app, const library::Entries& found, bool was_chosen,
                                      bool selection_missing) {
    auto& lib = app.library;
    if (!was_chosen) {
        // The first result of a run selects the newest recording, whatever
        // the settings held from the run before.
        if (found.empty()) return std::nullopt;
        return found.front().path;
    }
    if (!selection_missing || !lib.remembered || lib.remembered->path != *app.last_file || !lib.remembered->id) {
        return std::nullopt;
    }
    // Renamed or moved by something else: follow the bundle's id when it is
    // found exactly once.
    std::optional<fs::path> match;
    size_t matches = 0;
    for (const auto& e : found) {
        if (e.id == lib.remembered->id) {
            ++matches;
            match = e.path;
        }
    }
    return matches == 1 ? match : std::nullopt;
}

// Every row's characters are noted as the list is read, in each face a row
// draws them with (the name, its detail, and the list's own face, in which
// the row's tooltip shows both), so a row scrolled into view is drawn whole
// the first time.
void note_glyphs(const library::Entries& entries) {
    ImFont* list_face = ImGui::GetFont();
    ImFont* name_face = ui::font(kNameSize);
    ImFont* detail_face = ui::font(kDetailSize);
    for (const Entry& e : entries) {
        ui::note_text(e.name, name_face);
        ui::note_text(e.name, list_face);
        ui::note_text(e.detail, detail_face);
        ui::note_text(e.detail, list_face);
    }
}

void apply_scan(VirodadaApp& app, library::ScanResult result) {
    auto& lib = app.library;
    lib.scan.reset();
    lib.rescan_at = app.clock().now() + library::kRescanEvery;
    // Nothing changed since the list applied last.
    if (!result) return;
    library::Entries found = std::move(*result);
    // Something in the library changed: the selection's names are read again.
    lib.forget_names();
    const bool was_chosen = lib.chosen;
    services::reconcile_library(app.transcript_views);
    const bool selection_missing = app.last_file && !regular_file(*app.last_file);

    // A video that vanished while the folder was read makes the whole list
    // stale: a bundle renamed meanwhile is missing from it under its new
    // name, and applying it would lose a selection that the next scan can
    // follow. The next scan comes at the usual time, so a file that keeps
    // coming and going cannot make every frame scan again.
    if (std::ranges::any_of(found, [](const Entry& e) { return !still_there(e.path); })) {
        library::forget_answer(*lib.memory);
        return;
    }
    lib.chosen = true;
    auto chosen = new_selection(app, found, was_chosen, selection_missing);
    lib.entries = std::move(found);
    note_glyphs(lib.entries);

    if (chosen) {
        const auto previous = app.last_file;
        // The first list of a run picks the newest recording by itself: that
        // is no choice of the user's, and what the tab says (a tray entry
        // that failed before the tab was ever shown) stays; an earlier
        // failure to read the list is over.
        std::string said = was_chosen || lib.notice.starts_with(kCannotRead) ? std::string() : lib.notice;
        app.select_library_recording(*chosen);
        if (lib.notice.empty()) lib.notice = std::move(said);
        auto& saved = app.setup.saved_take;
        if (saved && previous && saved->path == *previous) saved->path = *chosen;
    } else if (selection_missing) {
        forget_missing_selection(app);
    }
}

void rename_selected(VirodadaApp& app) {
    auto& lib = app.library;
    // An automatic title in progress stops at once.
    app.naming.stop();
    const fs::path video = *app.last_file;
    if (auto valid = recordings::validate_name(lib.name_edit); !valid) {
        lib.notice = valid.error().to_string(false);
        return;
    }
    if (auto kept = naming::state::protect(video); !kept) {
        lib.notice = kept.error().to_string(false);
        return;
    }
    if (!app.transcript.rename(video, lib.name_edit)) {
        lib.notice = kWorkerGone;
        return;
    }
    lib.rename_pending = recording_path::key(video);
    lib.notice = "Renaming recording…";
}

}  // namespace

void VirodadaApp::show_library() {
    if (phase != phase::idle) return;
    auto& lib = library;
    const Instant now = clock().now();

    if (!lib.scan && !lib.rename_pending &&
        (!lib.scanned_folder || *lib.scanned_folder != config.out_dir || !lib.rescan_at || now >= *lib.rescan_at)) {
        if (auto started = library::start_scan(config.out_dir, lib.memory)) {
            lib.scan = std::move(*started);
            lib.scanned_folder = config.out_dir;
        } else {
            lib.notice = fmt::format("{}: {}", kCannotRead, started.error().to_string(false));
        }
    }
    if (lib.scan) {
        auto got = lib.scan->try_recv();
        if (got.status == RecvStatus::Got) {
            apply_scan(*this, std::move(*got.value));
        } else if (got.status == RecvStatus::Disconnected) {
            lib.scan.reset();
            lib.rescan_at = now + library::kRescanEvery;
            lib.notice = fmt::format("{}. Try Refresh.", kCannotRead);
        }
    }

    if (!last_file && lib.synced_path) {
        lib.synced_path.reset();
        lib.name_edit.clear();
    } else if (last_file && lib.synced_path != last_file) {
        lib.synced_path = last_file;
        lib.name_edit = lib.names_of(*last_file).name;
    }

    ui::text("Saved recordings", 15, sp::kText);
    ImGui::SameLine();
    {
        ui::FontScope font(13);
        float w = ImGui::CalcTextSize("Refresh").x + 2 * ImGui::GetStyle().FramePadding.x;
        ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), ImGui::GetContentRegionMax().x - w));
    }
    if (ui::quiet_button("Refresh").clicked) lib.refresh();

    if (!last_file && lib.entries.empty() && transcript_views.empty()) {
        // Wrapped at the card's edge: a narrow panel would cut the text off.
        ImGui::PushTextWrapPos(0.0f);
        ui::muted(lib.scan ? "Loading recordings…" : "No recordings yet. Make your first recording in Record.");
        if (!title_status.empty()) ui::muted(title_status);
        ImGui::PopTextWrapPos();
        return;
    }

    const size_t n = lib.entries.size();
    // The count line says what this frame's search shows, so its place is
    // kept and it is drawn once the search row has been read.
    const ImVec2 count_at = ImGui::GetCursorPos();
    {
        ui::FontScope font(11.5f);
        ImGui::Dummy(ImVec2(0, ImGui::GetTextLineHeight()));
    }

    bool search_changed = false;
    {
        float width = ImGui::GetContentRegionAvail().x;
        if (!lib.search.empty()) {
            ui::FontScope font(13);
            width -= ImGui::CalcTextSize("Clear").x + 2 * ImGui::GetStyle().FramePadding.x +
                     ImGui::GetStyle().ItemSpacing.x;
        }
        search_changed = search_field(lib.search, width);
        if (!lib.search.empty()) {
            ImGui::SameLine();
            if (plain_button("Clear")) {
                lib.search.clear();
                search_changed = true;
            }
        }
    }

    // Without a query the entries are drawn as they are, so a frame costs
    // the same however many there are.
    const bool searching = !trim_white_space(lib.search).empty();
    std::vector<const Entry*> matches;
    if (searching) {
        for (const auto& e : lib.entries) {
            if (library::search_shows(lib.search, e.name)) matches.push_back(&e);
        }
    }
    const size_t count = searching ? matches.size() : n;
    {
        const ImVec2 resume = ImGui::GetCursorPos();
        ImGui::SetCursorPos(count_at);
        ui::text(count_line(count, n, searching), 11.5f, sp::kSecondaryText);
        ImGui::SetCursorPos(resume);
    }
    auto shown = [&](size_t i) -> const Entry& { return searching ? *matches[i] : lib.entries[i]; };

    // A selection the search hides is no longer one: Rename and Open video
    // act only on a row the list shows. A rename under way keeps it until
    // its answer, which shows the renamed recording.
    if (searching && last_file && !lib.rename_pending) {
        const auto listed = std::ranges::find(lib.entries, *last_file, &Entry::path);
        const std::string_view name = listed != lib.entries.end() ? std::string_view(listed->name)
                                                                  : std::string_view(lib.names_of(*last_file).name);
        if (!library::search_shows(lib.search, name)) {
            forget_selection(*this);
            lib.synced_path.reset();
            lib.name_edit.clear();
        }
    }

    std::optional<fs::path> clicked;
    ImGui::BeginDisabled(lib.rename_pending.has_value());
    {
        // As tall for every search as for none, so that typing moves
        // nothing below the list.
        const float step = kRowHeight + kRowSpacing;
        const float content = n == 0 ? ImGui::GetTextLineHeightWithSpacing() : n * step - kRowSpacing;
        // Two rows at least, however little room the panel has.
        const float most = std::max(std::min(kListMaxHeight, lib.list_room.value_or(kListMaxHeight)), 2 * step);
        lib.list_drawn = std::min(most, content);
        ImGui::BeginChild("library-list", ImVec2(0, lib.list_drawn), false, ImGuiWindowFlags_NoBackground);
        if (search_changed) ImGui::SetScrollY(0);
        if (count == 0) {
            ui::text(lib.entries.empty() ? "Loading recordings…" : "No recordings match your search.", 12.5f,
                     sp::kSecondaryText);
        } else {
            ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, kRowSpacing));
            // Only the rows in view are built.
            ImGuiListClipper clipper;
            clipper.Begin(static_cast<int>(count), step);
            while (clipper.Step()) {
                for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
                    const Entry& e = shown(static_cast<size_t>(i));
                    ImGui::PushID(e.path.c_str());
                    if (library::presentation::row(e, last_file && *last_file == e.path).clicked) clicked = e.path;
                    ImGui::PopID();
                }
            }
            ImGui::PopStyleVar();
        }
        ImGui::EndChild();
    }
    ImGui::EndDisabled();
    if (clicked) select_library_recording(*clicked);

    const bool rendering = persona_editor && persona_editor->rendering();
    // The pane stays while nothing is selected, disabled, so that a
    // selection coming or going moves nothing.
    if (last_file || n > 0) {
        ui::add_space(6);
        ImGui::BeginDisabled(!last_file || rendering || lib.rename_pending || !regular_file(*last_file));
        ui::text("Selected recording", 12.5f, ui::palette::kMutedText);
        const bool entered = name_field(lib.name_edit);
        // Enter in the field renames as the button does, and only when it would.
        const bool renamable = last_file && lib.name_edit != lib.names_of(*last_file).name;
        ImGui::BeginDisabled(!renamable);
        const bool rename = plain_button("Rename") || (entered && renamable);
        ImGui::EndDisabled();
        ImGui::SameLine();
        const ui::Color fill = sp::kInactiveFill, border = sp::kBorder;
        const bool open_video = framed_button("Open video", fill, border);
        ImGui::SameLine();
        const bool open_folder = framed_button("Folder", fill, border);
        ImGui::EndDisabled();
        if (last_file) {
            if (rename) rename_selected(*this);
            // A notice of an earlier press no longer applies once this one worked.
            auto say_failed = [&](const Result<void>& opened, const char* what) {
                lib.notice = opened ? "" : cannot_open_notice(what, opened.error());
            };
            if (open_video) say_failed(platform().open_path(*last_file), "video");
            if (open_folder && last_file->has_parent_path())
                say_failed(platform().open_path(last_file->parent_path()), "folder");
        }
    }
    if (rendering) ui::wrapped("Rename is available after rendering finishes.", 12.5f, ui::palette::kMutedText);
    // The notice is drawn by the panel below its scroll area, where it is
    // seen without scrolling and moves nothing.
}

}  // namespace virodada::app
