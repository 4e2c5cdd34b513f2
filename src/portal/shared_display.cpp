// The grant of a Wayland session: the desktop's screen-cast portal shares
// monitors, PipeWire carries their pictures.

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "base/lines.hpp"
#include "paths/paths.hpp"
#include "portal/portal.hpp"

namespace virodada::portal {

namespace {

constexpr std::string_view kTokenFileName = "screen-share-token";
constexpr std::string_view kUnnamedPrefix = "shared-";
// How long the desktop may take to send its first picture of the shared
// screen; a sanitizer build starts its stream much more slowly.
#if defined(__SANITIZE_ADDRESS__)
constexpr auto kFirstPictureLimit = std::chrono::seconds(15);
#else
constexpr auto kFirstPictureLimit = std::chrono::seconds(5);
#endif

void say(const std::string& text) { line(text); }

// The portal gives a size as signed numbers, so the display's sides are cast to compare like with
// like. Both sides must match exactly: 1920x1080 against 1920x1200 is no match.
bool same_size(const std::pair<int32_t, int32_t>& size, const x11::Monitor& m) {
    return size.first == int32_t(m.width) && size.second == int32_t(m.height);
}

// A stream that lacks a position or a size matches no display here. Those two tests come first
// because the ones after them read the optionals.
bool at(const screencast::SharedStream& s, const x11::Monitor& m) {
    return s.position && s.size && s.position->first == m.x && s.position->second == m.y && same_size(*s.size, m);
}

// The stream covers every display at once: KDE's "Full Workspace".
bool whole_workspace(const screencast::SharedStream& s, const std::vector<x11::Monitor>& monitors) {
    // With a single display the box around all displays is that display, and its plain monitor
    // stream would count as the workspace.
    if (!s.size || monitors.size() < 2) return false;
    // The limits start inside out so that the first display sets all four. The sums are 64-bit, so
    // a far position plus a width cannot overflow. Displays of 1920x1080 at (0,0) and 1280x1024 at
    // (1920,0) span 3200x1080, and only a stream of exactly that size passes.
    int64_t left = INT64_MAX, top = INT64_MAX, right = INT64_MIN, bottom = INT64_MIN;
    for (const x11::Monitor& m : monitors) {
        left = std::min<int64_t>(left, m.x);
        top = std::min<int64_t>(top, m.y);
        right = std::max<int64_t>(right, int64_t(m.x) + m.width);
        bottom = std::max<int64_t>(bottom, int64_t(m.y) + m.height);
    }
    return s.size->first == right - left && s.size->second == bottom - top;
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

// The portal's failure in the take's words: a cancelled dialog and a
// backend that failed apart, the missing portal in plain words, our own
// stop as it is.
Error grant_failure(Error e) {
    const std::string& kind = e.kind();
    if (kind == screencast::kNoPortal) {
        return Error(fmt::format("{}: {:#}", kNoPortalHelp, e)).with_kind(std::string(screencast::kNoPortal));
    }
    // The error goes on with its kind and text unchanged, so a caller can still tell a stopped
    // take from a desktop that failed.
    if (kind == screencast::kStopped) return e;
    if (kind == screencast::kCancelled) {
        return share_error("Screen sharing was cancelled in the desktop's dialog").with_kind(std::string(kind));
    }
    if (kind == screencast::kRefused) {
        return Error(fmt::format("The desktop could not share the screen: {:#}. {}", e, kPortalFailedHelp))
            .with_kind(std::string(kind));
    }
    // Any other kind lands here. The kind is set again on the new error, so callers can go on
    // telling failures apart by kind, whatever the text says.
    return share_error(fmt::format("Screen sharing through the desktop portal failed: {:#}", e))
        .with_kind(std::string(kind));
}

// The kept token, or none; a file that holds no token is removed, since the
// portal would refuse it on every take.
std::optional<std::string> kept_token(const std::filesystem::path& file) {
    auto kept = screencast::load_restore_token(file);
    if (kept) return std::move(*kept);
    // Only a file whose content is no token is removed. One that could not be read for another
    // reason stays, and this start goes on without a token.
    if (kept.error().kind() == screencast::kBadToken) {
        (void)screencast::save_restore_token(file, std::nullopt);
        say(fmt::format("virodada: {:#}; removed it, so the desktop will ask which screen to share", kept.error()));
    } else {
        say(fmt::format("virodada: screen-share token unreadable, the desktop will ask: {:#}", kept.error()));
    }
    return std::nullopt;
}

// Removes the kept token unless the grant was made: a choice the desktop
// restores without asking must not fail every later take the same way.
class TokenGuard {
public:
    explicit TokenGuard(std::filesystem::path file) : file_(std::move(file)) {}
    // Without a call to keep() the file goes when the guard leaves scope, so an early return needs
    // no cleanup of its own. The error_code form of exists() reports trouble without throwing,
    // which matters in a destructor, and a missing file ends it without a message.
    ~TokenGuard() {
        if (kept_) return;
        std::error_code ec;
        if (!std::filesystem::exists(file_, ec)) return;
        if (screencast::save_restore_token(file_, std::nullopt)) {
            say("virodada: screen-share token removed after the failed start; the desktop will ask again");
        }
    }
    void keep() { kept_ = true; }

private:
    std::filesystem::path file_;
    bool kept_ = false;
};

}  // namespace

Share::Share(std::unique_ptr<screencast::Session> session, std::vector<Display> displays, bool listed)
    : session_(std::move(session)), displays_(std::move(displays)), listed_(listed) {}

// The pointer leads into the share's own list. No method adds or removes entries after
// construction, so it stays good while the share lives; an unknown id gives null.
const Share::Display* Share::find(std::string_view id) const {
    for (const Display& d : displays_) {
        if (d.id == id) return &d;
    }
    return nullptr;
}

std::optional<x11::Monitor> Share::place(std::string_view id, const x11::Content& content) const {
    const Display* d = find(id);
    if (!d) return std::nullopt;
    // The X server knows nothing of a "shared-N" stream, so the stored place is the answer and
    // `content` is not looked at.
    if (!d->named) return d->place;
    if (const x11::Monitor* m = find_display(content, id)) return *m;
    return std::nullopt;
}

// Named displays are left alone: their place is in the X server's coordinates, and the pictures of
// a scaled monitor can be larger than that.
void Share::set_picture_size(std::string_view id, uint32_t width, uint32_t height) {
    for (Display& d : displays_) {
        if (d.id == id && !d.named) {
            d.place.width = width;
            d.place.height = height;
        }
    }
}

Result<pipewire::Target> Share::target(const Display& display) {
    sys::Fd fd = TRY_CTX(session_->open_pipewire_remote(), "open the shared screen's PipeWire connection");
    // release() stops `fd` from closing the descriptor on return. From here the caller must hand
    // it to a stream or close it.
    return pipewire::Target{fd.release(), display.node_id};
}

capture::ErrorHandler shared_stream_errors(std::shared_ptr<ErrorSlot> slot) {
    // The handler owns a share of the slot, so an error that arrives late still has somewhere to
    // go.
    return [slot = std::move(slot)](const Error& e) {
        if (e.kind() == pipewire::kShareEnded) {
            slot->store_ended(std::string(kShareEnded));
        } else {
            slot->store_first(fmt::format("{:#}", e));
        }
    };
}

std::filesystem::path restore_token_file() { return paths::config_dir() / kTokenFileName; }

bool origin_is_a_place(const std::function<bool(std::string_view)>& owned) {
    return owned(kGnomePortalBackend) && owned(kMutterScreenCast);
}

std::vector<Share::Display> match_displays(const std::vector<screencast::SharedStream>& streams,
                                           const std::vector<x11::Monitor>& monitors, bool origin_is_place) {
    // wlroots says (0,0) for whichever output it shares: no place at all.
    bool all_origin = !origin_is_place && !streams.empty();
    for (const screencast::SharedStream& s : streams) {
        // One stream without a position, or with a place other than (0,0), is enough to make
        // positions count again for the whole answer.
        all_origin = all_origin && s.position && *s.position == std::pair<int32_t, int32_t>{0, 0};
    }
    std::vector<Share::Display> out;
    for (size_t i = 0; i < streams.size(); i++) {
        const screencast::SharedStream& s = streams[i];
        // A stream that does not tell its type is treated as a monitor, so it can still be named.
        const auto type = screencast::SourceType(s.source_type.value_or(uint32_t(screencast::SourceType::Monitor)));
        const x11::Monitor* found = nullptr;
        if (type == screencast::SourceType::Monitor && !whole_workspace(s, monitors)) {
            if (!all_origin) {
                for (const x11::Monitor& m : monitors) {
                    if (at(s, m)) found = &m;
                }
            }
            // Size alone names a display only when it is unique. With two 1920x1080 displays and a
            // stream of that size without a position, n reaches 2 and the stream stays unnamed.
            if (!found && s.size) {
                int n = 0;
                for (const x11::Monitor& m : monitors) {
                    if (same_size(*s.size, m)) {
                        found = &m;
                        ++n;
                    }
                }
                if (n != 1) found = nullptr;
            }
            // One stream and one display belong together even when their sizes differ, as with a
            // 3840x2160 stream of a display listed as 1920x1080.
            if (!found && streams.size() == 1 && monitors.size() == 1) found = &monitors.front();
            // Two streams can lead to the same display. The later one becomes "shared-N", which
            // keeps ids unique, and Share::find depends on that since it returns the first match.
            for (const Share::Display& d : out) {
                if (found && d.named && d.id == found->id) found = nullptr;
            }
        }
        Share::Display d;
        d.node_id = s.node_id;
        if (found) {
            d.id = found->id;
            d.named = true;
            d.label = fmt::format("display {}", found->id);
            d.place = *found;
        } else {
            // The number counts all streams, named ones too: an unnamed stream after a named one
            // is "shared-2", not "shared-1".
            d.id = fmt::format("{}{}", kUnnamedPrefix, i + 1);
            d.label = type == screencast::SourceType::Virtual ? "the desktop's virtual screen"
                      : type == screencast::SourceType::Window ? "the shared window"
                      : whole_workspace(s, monitors)           ? "the whole workspace"
                                                               : "the shared screen";
            d.place.id = d.id;
            d.place.name = d.label;
            // A size that is zero or negative is not taken over, since a negative one would turn
            // into a huge unsigned number.
            if (s.size && s.size->first > 0 && s.size->second > 0) {
                d.place.width = uint32_t(s.size->first);
                d.place.height = uint32_t(s.size->second);
            }
        }
        out.push_back(std::move(d));
    }
    return out;
}

const Share::Display* starting_display(const std::vector<Share::Display>& displays,
                                       const std::optional<std::string>& display_id) {
    if (displays.empty()) return nullptr;
    for (const Share::Display& d : displays) {
        if (display_id && d.id == *display_id) return &d;
    }
    // An asked display that was not shared falls back to the first stream, not to the primary
    // display. The caller notices by comparing ids and says so.
    if (display_id) return &displays.front();
    for (const Share::Display& d : displays) {
        if (d.named && d.place.primary) return &d;
    }
    return &displays.front();
}

// The steps are: start the portal session with the kept token, name its streams, open PipeWire,
// create the stream, wait for a picture, then size the stream to that picture. An early return
// either calls keep_token first or lets the guard remove the token, depending on whose failure it
// was.
Result<Grant> grant_shared_display(std::optional<std::string> display_id, const screen::Backend& backend,
                                   const GrantOptions& options) {
    const std::filesystem::path token_file = options.token_file.value_or(restore_token_file());
    const std::optional<std::string> token = kept_token(token_file);

    screencast::Options asked;
    asked.restore_token = token;
    asked.cancelled = options.cancelled;
    auto started = screencast::Session::start(asked);
    if (!started) {
        // The desktop answered the kept choice with a dialog the user
        // closed, or with a failure: the choice is no good any more.
        const std::string& kind = started.error().kind();
        // The temporary guard dies at the end of this statement and so removes the file at once.
        // This must happen before the next line moves the error away, because `kind` refers into
        // it. A stop by the user's own take, or a missing portal, leaves the token in place.
        if (token && (kind == screencast::kCancelled || kind == screencast::kRefused)) TokenGuard{token_file};
        return std::unexpected(grant_failure(std::move(started).error()));
    }
    std::unique_ptr<screencast::Session> session = std::move(*started);
    // From here the old token is spent; the new one is kept once the share
    // has shown its first picture, or when a failure of ours ends the start
    // (our PipeWire side among them): only the desktop's own answer (no
    // screen, no picture, a stream fault) removes it.
    TokenGuard guard(token_file);
    // The session comes as a parameter because it moves into the share further down. A failed save
    // is only reported: the start goes on, and the guard leaves the file alone.
    auto keep_token = [&](const screencast::Session& shared) {
        if (auto saved = screencast::save_restore_token(token_file, shared.restore_token()); !saved) {
            say(fmt::format("virodada: screen-share token not kept, the desktop will ask again: {:#}", saved.error()));
        }
        guard.keep();
    };

    // RandR only names the shared streams: without an X display, or with
    // RandR failing, each is recorded as shared-N.
    auto content = x11::content(backend.x);
    const bool listed = content.has_value();
    std::string unlisted;
    if (!listed) {
        unlisted = fmt::format("{:#}", content.error());
        // Empty content lets the steps below run unchanged: with no displays to match, each stream
        // comes out unnamed.
        content = x11::Content{};
    }
    // A bus that cannot be asked is no GNOME.
    auto owned = [&](std::string_view name) { return session->bus_name_owned(std::string(name)).value_or(false); };
    std::vector<Share::Display> displays =
        match_displays(session->streams(), content->monitors, origin_is_a_place(owned));
    // Matching yields one entry for each stream, so an empty list means the desktop answered
    // without any. The guard then removes the token, or a restored answer could end the same way
    // next time.
    if (displays.empty()) return std::unexpected(share_error("The desktop shared no screen"));
    const Share::Display* chosen = starting_display(displays, display_id);
    if (display_id && chosen->id != *display_id) {
        say(fmt::format("virodada: display {} was not shared; recording {}", *display_id, chosen->label));
    }
    for (const Share::Display& d : displays) {
        if (d.named) continue;
        if (listed) {
            say(fmt::format("virodada: {} (stream {}) is none of the displays the X server lists; it is recorded at its "
                            "own size as {}",
                            d.label, d.node_id, d.id));
        } else {
            say(fmt::format("virodada: {} (stream {}) has no display's name, since the X server cannot list its "
                            "displays ({}); it is recorded at its own size as {}",
                            d.label, d.node_id, unlisted, d.id));
        }
    }

    // The list is copied, not moved: `chosen` points into it and the last message still counts it.
    auto share = std::make_shared<Share>(std::move(session), displays, listed);
    const std::string id = chosen->id;
    const Share::Display shown = *share->find(id);
    screen::Backend source = backend;
    auto target = share->target(shown);
    if (!target) {
        // Failing to connect on our side says nothing against the user's choice, so the token is
        // kept.
        keep_token(share->session());
        return std::unexpected(std::move(target).error());
    }
    source.pipewire = std::move(*target);

    x11::Monitor place = shown.place;
    if (place.width == 0 || place.height == 0) place.width = place.height = 1;  // until the first picture
    screen::ContentFilter filter = filter_display(*content, place, int(::getpid()));
    screen::StreamConfig config = display_stream_config(place);
    auto slot = std::make_shared<ErrorSlot>();
    // This is set before the wait for a picture, so a share closed during the wait is already in
    // the slot when that wait fails. The callback holds the slot and not the share, which owns the
    // session and would otherwise keep itself alive through it.
    share->session().on_closed([slot] { slot->store_ended(std::string(kShareEnded)); });
    auto stream = screen::Stream::create(filter, config, shared_stream_errors(slot), source);
    if (!stream) {
        keep_token(share->session());
        return std::unexpected(share_error(fmt::format("{:#}", stream.error())));
    }

    // The take records the stream at its own pixels (a scaled monitor sends
    // more than RandR's logical size), turned upright.
    auto size = (*stream)->first_picture(kFirstPictureLimit);
    if (!size) {
        if (size.error().kind() == "timeout") {
            // The token is not kept on this path, so a remembered choice that sends nothing is not
            // restored silently at the next start.
            return std::unexpected(
                Error(fmt::format("The desktop shared {} but sent no picture of it within {} s, so the take did not "
                                  "start. {}",
                                  shown.named ? shown.label : std::string_view("a screen"),
                                  std::chrono::seconds(kFirstPictureLimit).count(), kNoPictureHelp))
                    .with_kind(std::string(kNoPicture)));
        }
        // The end of the share is looked at first, as it explains the failed wait better than the
        // errors that may follow from it. After that the stream's own first error is preferred to
        // the wait's.
        if (auto ended = slot->take_ended()) return std::unexpected(Error(*ended).with_kind(std::string(kNoPicture)));
        return std::unexpected(Error(fmt::format("The shared screen's stream failed before its first picture: {}",
                                                 slot->take().value_or(fmt::format("{:#}", size.error())))));
    }
    const auto [pixel_w, pixel_h] = *size;
    if (!shown.named) {
        share->set_picture_size(id, pixel_w, pixel_h);
        place.width = pixel_w;
        place.height = pixel_h;
        // The stream was created with a guessed size, perhaps 1x1, so the filter must be rebuilt
        // for the real one and handed to the running stream.
        filter = filter_display(*content, place, int(::getpid()));
        if (auto placed = (*stream)->update_content_filter(filter); !placed) {
            keep_token(share->session());
            return std::unexpected(std::move(placed).error().add_context("place the shared screen"));
        }
    }
    // The configuration was built from the display's listed size. A display listed as 1920x1080
    // that sends 3840x2160 is recorded at 3840x2160.
    config.width = pixel_w;
    config.height = pixel_h;
    // A picture has arrived, so the choice is proven good. Saving before the next step means a
    // failure there does not cost the user the token.
    keep_token(share->session());
    TRY_CTX((*stream)->update_configuration(config), "size the shared screen's pictures");
    say(fmt::format("virodada: portal display={} {}x{} fps={} cursor={} pixels=BGRA node={} shared={}", id, pixel_w,
                    pixel_h, kDisplayFps, cursor_name(share->session().cursor_mode()), shown.node_id, displays.size()));
    Grant g;
    g.display_id = id;
    g.error = slot;
    g.stream = std::move(*stream);
    g.config = config;
    g.width = pixel_w;
    g.height = pixel_h;
    // For a named display these are the X server's sizes and may be smaller than the pixels; for
    // an unnamed one `place` was set from the picture, so both pairs agree.
    g.point_width = place.width;
    g.point_height = place.height;
    // The share moves last because the message above still reads its session. The grant now holds
    // the session that keeps the screen shared.
    g.share = std::move(share);
    return g;
}

}  // namespace virodada::portal
