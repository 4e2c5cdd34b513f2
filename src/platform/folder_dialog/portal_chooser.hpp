#pragma once
// The desktop portal's file chooser (org.freedesktop.portal.FileChooser's
// OpenFile on the session bus). The call hands back a Request object at once;
// the choice comes later as that Request's Response signal, which is
// subscribed before the call so that it cannot slip past. Both are served on
// a bus thread of their own, so nothing here waits.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace virodada::platform {

// The error kind when the portal cannot show a chooser: no session bus, no
// portal on it, no file chooser in it, no answer to the call within its
// limit, or its backend failed (answer 2).
// The caller then tries the desktop's dialog programs.
inline constexpr std::string_view kPortalUnavailable = "portal-chooser-unavailable";

struct PortalAsk {
    std::string title;
    bool directory = true;
    // Where the chooser starts, where the portal takes it; the window it
    // belongs to ("x11:" and the X11 id in hexadecimal), or empty.
    std::optional<std::filesystem::path> start;
    std::string parent_window;
    // How long the portal may take to answer the call itself.
    std::chrono::milliseconds answer_limit{10'000};
    // For a file: the filter's name and its extensions.
    std::string filter;
    std::vector<std::string> extensions;
};

class PortalChooser {
public:
    // Connects and sends the request; fails with kPortalUnavailable when
    // there is no session bus.
    static Result<std::unique_ptr<PortalChooser>> ask(const PortalAsk& ask);
    // Withdraws the request when it is still open.
    ~PortalChooser();

    // Nothing while the chooser is open; then the path picked, none when the
    // user cancelled, or an error (kPortalUnavailable as above). Once.
    std::optional<Result<std::optional<std::filesystem::path>>> poll();

    struct Impl;

private:
    explicit PortalChooser(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The path of a "file://" URI as the portal sends it (percent-encoded, with
// an empty or "localhost" host); none for any other URI.
std::optional<std::filesystem::path> path_of_file_uri(std::string_view uri);

}  // namespace virodada::platform
