// The grant of a Wayland session: the desktop's screen-cast portal shares
// monitors, PipeWire carries their pictures.

#include <unistd.h>

#include <cstdio>

#include "paths/paths.hpp"
#include "portal/portal.hpp"

namespace virodada::portal {

namespace {

constexpr std::string_view kTokenFileName = "screen-share-token";
constexpr std::string_view kShareEndedKind = "share-ended";  // the picture stream's end of the share

void say(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

bool at(const screencast::SharedStream& s, const x11::Monitor& m) {
    return s.position && s.size && s.position->first == m.x && s.position->second == m.y &&
           s.size->first == int32_t(m.width) && s.size->second == int32_t(m.height);
}

bool sized(const screencast::SharedStream& s, const x11::Monitor& m) {
    return s.size && s.size->first == int32_t(m.width) && s.size->second == int32_t(m.height);
}

std::string_view cursor_name(screencast::CursorMode mode) {
    switch (mode) {
    case screencast::CursorMode::Embedded:
        return "embedded";
    case screencast::CursorMode::Metadata:
        return "drawn";
    case screencast::CursorMode::Hidden:
        break;
    }
    return "hidden";
}

// The portal's failure in the take's words: the denied path for a dialog
// that was refused, the missing portal in plain words, our own stop as it is.
Error grant_failure(Error e) {
    const std::string& kind = e.kind();
    if (kind == screencast::kNoPortal) {
        return Error(fmt::format("{}: {:#}", kNoPortalHelp, e)).with_kind(std::string(screencast::kNoPortal));
    }
    if (kind == screencast::kStopped) return e;
    if (kind == screencast::kCancelled) {
        return share_error("Screen sharing was cancelled in the desktop's dialog").with_kind(std::string(kind));
    }
    if (kind == screencast::kRefused) {
        return share_error(fmt::format("The desktop did not share the screen: {:#}", e)).with_kind(std::string(kind));
    }
    return share_error(fmt::format("Screen sharing through the desktop portal failed: {:#}", e))
        .with_kind(std::string(kind));
}

}  // namespace

Share::Share(std::unique_ptr<screencast::Session> session, std::vector<Display> displays)
    : session_(std::move(session)), displays_(std::move(displays)) {}

const Share::Display* Share::find(std::string_view id) const {
    for (const Display& d : displays_) {
        if (d.id == id) return &d;
    }
    return nullptr;
}

Result<pipewire::Target> Share::target(const Display& display) {
    sys::Fd fd = TRY_CTX(session_->open_pipewire_remote(), "open the shared screen's PipeWire connection");
    return pipewire::Target{fd.release(), display.node_id};
}

capture::ErrorHandler shared_stream_errors(std::shared_ptr<ErrorSlot> slot) {
    return [slot = std::move(slot)](const Error& e) {
        if (e.kind() == kShareEndedKind) {
            slot->store_ended(std::string(kShareEnded));
        } else {
            slot->store_first(fmt::format("{:#}", e));
        }
    };
}

std::filesystem::path restore_token_file() { return paths::config_dir() / kTokenFileName; }

std::vector<Share::Display> match_displays(const std::vector<screencast::SharedStream>& streams,
                                           const std::vector<x11::Monitor>& monitors) {
    std::vector<Share::Display> out;
    for (const screencast::SharedStream& s : streams) {
        const x11::Monitor* found = nullptr;
        for (const x11::Monitor& m : monitors) {
            if (at(s, m)) {
                found = &m;
                break;
            }
        }
        if (!found && !s.position) {
            int n = 0;
            for (const x11::Monitor& m : monitors) {
                if (sized(s, m)) {
                    found = &m;
                    ++n;
                }
            }
            if (n != 1) found = nullptr;
        }
        if (!found && streams.size() == 1 && monitors.size() == 1) found = &monitors.front();
        if (!found) continue;
        bool taken = false;
        for (const Share::Display& d : out) taken = taken || d.id == found->id;
        if (!taken) out.push_back({found->id, s.node_id});
    }
    return out;
}

Result<Grant> grant_shared_display(std::optional<std::string> display_id, const screen::Backend& backend,
                                   const GrantOptions& options) {
    const std::filesystem::path token_file = options.token_file.value_or(restore_token_file());
    std::optional<std::string> token;
    if (auto kept = screencast::load_restore_token(token_file)) {
        token = std::move(*kept);
    } else {
        say(fmt::format("virodada: screen-share token unreadable, the desktop will ask: {:#}", kept.error()));
    }

    screencast::Options asked;
    asked.restore_token = token;
    asked.cancelled = options.cancelled;
    auto started = screencast::Session::start(asked);
    if (!started) return std::unexpected(grant_failure(std::move(started).error()));
    std::unique_ptr<screencast::Session> session = std::move(*started);
    // Each start gives a new token and spends the old one.
    if (auto saved = screencast::save_restore_token(token_file, session->restore_token()); !saved) {
        say(fmt::format("virodada: screen-share token not kept, the desktop will ask again: {:#}", saved.error()));
    }

    auto content = x11::content(backend.x);
    if (!content) {
        return std::unexpected(share_error(fmt::format("The screen's displays are unavailable: {:#}", content.error())));
    }
    std::vector<Share::Display> displays = match_displays(session->streams(), content->monitors);
    if (displays.empty()) {
        return std::unexpected(share_error("The shared screen is none of the displays Virodada lists"));
    }
    const Share::Display* chosen = &displays.front();
    if (display_id) {
        for (const Share::Display& d : displays) {
            if (d.id == *display_id) chosen = &d;
        }
        if (chosen->id != *display_id) {
            say(fmt::format("virodada: display {} was not shared; recording the shared display {}", *display_id,
                            chosen->id));
        }
    }
    const x11::Monitor* monitor = find_display(*content, chosen->id);

    auto share = std::make_shared<Share>(std::move(session), displays);
    const Share::Display shown = *share->find(chosen->id);
    screen::Backend source = backend;
    source.pipewire = TRY(share->target(shown));

    screen::ContentFilter filter = filter_display(*content, *monitor, int(::getpid()));
    screen::StreamConfig config = display_stream_config(*monitor);
    auto slot = std::make_shared<ErrorSlot>();
    share->session().on_closed([slot] { slot->store_ended(std::string(kShareEnded)); });
    auto stream = screen::Stream::create(filter, config, shared_stream_errors(slot), source);
    if (!stream) return std::unexpected(share_error(fmt::format("{:#}", stream.error())));
    say(fmt::format("virodada: portal display={} {}x{} fps={} cursor={} pixels=BGRA node={} shared={}", monitor->id,
                    config.width, config.height, kDisplayFps, cursor_name(share->session().cursor_mode()), shown.node_id,
                    displays.size()));
    Grant g;
    g.display_id = monitor->id;
    g.error = slot;
    g.stream = std::move(*stream);
    g.config = config;
    g.width = monitor->width;
    g.height = monitor->height;
    g.point_width = monitor->width;
    g.point_height = monitor->height;
    g.share = std::move(share);
    return g;
}

}  // namespace virodada::portal
