#pragma once
// The desktop's choose-folder (and open-file) dialog, shown so that the
// frame that opened it keeps drawing: the frame polls it once per frame and
// never waits. The desktop portal's file chooser is asked first (every
// desktop with a portal backend has one, and it looks like the desktop's
// own); where no portal answers, the desktop's own dialog program runs as a
// child, started without a shell: kdialog first on KDE, zenity first
// elsewhere, the other one next. On KDE a folder with a place to start in is
// asked of kdialog before the portal, whose chooser there cannot start in it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/sys/child.hpp"

namespace virodada::platform {

namespace fs = std::filesystem;

// The error kind when this desktop has no dialog at all: no portal with a
// file chooser, and neither program installed.
inline constexpr std::string_view kNoChooser = "no-folder-chooser";

// Where the dialog starts for the folder now chosen: that folder when it
// exists, else its parent when that exists, else none (the dialog's own
// default).
std::optional<fs::path> dialog_start_folder(const fs::path& current);

// The folder a user typed where no dialog could be shown, held to what a
// dialog would give: surrounding blanks dropped, a leading "~/" is the home
// folder, and it must be the absolute path of an existing folder. The
// refusal is a sentence for the user.
Result<fs::path> typed_folder(std::string_view text, const fs::path& home);
// The folder a dialog gave, kept exactly as it is named (blanks at its ends
// are part of a name), held to the same check: the absolute path of an
// existing folder.
Result<fs::path> chosen_folder(const fs::path& folder);

class PortalChooser;

// The dialog programs, in the order they are tried on the desktop that
// `current_desktop` (XDG_CURRENT_DESKTOP) names.
std::vector<std::string> dialog_programs(std::string_view current_desktop);

// How long the portal may take to take the request (its reply to the call,
// not the user's choice) before the desktop's own programs are asked.
inline constexpr std::chrono::milliseconds kPortalAnswerLimit{10'000};

class FolderDialog {
public:
    // Shows the dialog with `title`, in `start` when given, over the X11
    // window `parent` when given. Fails with kind kNoChooser when it is
    // already plain that no dialog can be shown.
    static Result<FolderDialog> open(const std::string& title, const std::optional<fs::path>& start,
                                     std::optional<uint32_t> parent = std::nullopt,
                                     std::chrono::milliseconds portal_limit = kPortalAnswerLimit);
    // The open-file form: one file, offered by its extensions under the
    // filter's name.
    static Result<FolderDialog> open_file(const std::string& title, const std::string& filter,
                                          const std::vector<std::string>& extensions);

    FolderDialog(FolderDialog&&) noexcept;
    FolderDialog& operator=(FolderDialog&&) noexcept;
    // Dropping the dialog closes it.
    ~FolderDialog();

    // The answer once the dialog has closed: the path picked, or none when
    // the user cancelled; an error when the dialog failed (kind kNoChooser
    // when none could be shown). Nothing while it is still open. Never
    // blocks.
    std::optional<Result<std::optional<fs::path>>> poll();

private:
    struct Ask {
        bool directory = true;
        std::string title;
        std::optional<fs::path> start;
        std::optional<uint32_t> parent;
        std::chrono::milliseconds portal_limit = kPortalAnswerLimit;
        std::string filter;
        std::vector<std::string> extensions;
    };

    FolderDialog();
    static Result<FolderDialog> begin(Ask ask);
    // Starts the next dialog program; kind kNoChooser when none is left.
    Result<void> next_program();
    std::optional<Result<std::optional<fs::path>>> poll_program();

    Ask ask_;
    std::unique_ptr<PortalChooser> portal_;
    std::vector<std::string> programs_;  // still to try, the next first
    // Why each way tried showed nothing, for the user.
    std::vector<std::string> missing_;
    std::optional<sys::Child> child_;
    std::string program_;
    std::string out_;
    bool answered_ = false;
};

}  // namespace virodada::platform
