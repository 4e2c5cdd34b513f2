/*
 * Opens a folder or file dialog without blocking and checks the folder paths that come from typing
 * or from a dialog. FolderDialog::begin asks the portal or starts a dialog program, and poll then
 * reports nothing until there is an answer, which it gives once. If the portal turns out to be
 * unavailable, at the start or during a later poll, next_program starts the first program left in
 * programs_, and missing_ gathers the reasons for the final error. ask_ keeps the request so that
 * a program started later gets the same title, start folder and filter.
 */
#include "platform/folder_dialog/folder_dialog.hpp"

#include <array>
#include <cstdlib>
#include <system_error>

#include "base/sys/net.hpp"
#include "platform/folder_dialog/portal_chooser.hpp"

namespace virodada::platform {

namespace {

// Both programs' status when the user closes the dialog without a choice.
constexpr int kCancelled = 1;
constexpr const char* kZenity = "zenity";
constexpr const char* kKdialog = "kdialog";

// The error_code overload makes a path that cannot be examined count as no folder instead of
// throwing.
bool is_folder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& p : parts) out += (out.empty() ? "" : "; ") + p;
    return out;
}

// Gives the space-separated globs that both programs take: {"wav", "flac"} becomes "*.wav *.flac".
std::string patterns_of(const std::vector<std::string>& extensions) {
    std::string patterns;
    for (const std::string& e : extensions) patterns += (patterns.empty() ? "*." : " *.") + e;
    return patterns;
}

// The refusals of a folder that is not there, as sentences for the user.
Result<fs::path> existing_folder(fs::path folder) {
    std::error_code ec;
    // status follows symbolic links, so a link to a folder passes, and the path is returned under
    // the link's own name.
    const auto status = fs::status(folder, ec);
    if (!fs::exists(status)) return failf("There is no folder {}.", folder.string());
    if (!fs::is_directory(status)) return failf("{} is not a folder.", folder.string());
    return folder;
}

}  // namespace

std::optional<fs::path> dialog_start_folder(const fs::path& current) {
    if (current.empty()) return std::nullopt;
    if (is_folder(current)) return current;
    // Goes up one level only: with /srv/media present, /srv/media/new starts in /srv/media, but
    // /srv/media/new/sub starts nowhere in particular. A bare relative name has no parent path and
    // gives none.
    if (current.has_parent_path() && is_folder(current.parent_path())) return current.parent_path();
    return std::nullopt;
}

Result<fs::path> typed_folder(std::string_view text, const fs::path& home) {
    constexpr std::string_view kBlanks = " \t\r\n";
    const size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return fail("Type the path of a folder.");
    // A non-blank was found above, so find_last_not_of cannot fail here. For "  /srv \n" first is
    // 2 and the last non-blank is 5, which keeps 4 characters.
    text = text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
    fs::path folder;
    if (text == "~" || text.starts_with("~/")) {
        if (home.empty() || !home.is_absolute()) return fail("Type the whole path: the home folder is not known.");
        // Skips the slash along with the tilde, because joining a path that starts with "/" would
        // replace home instead of extending it. A lone "~" has no slash to skip. Forms such as
        // "~name/x" are not expanded and fail the absolute check below.
        folder = home / std::string(text.substr(text.size() > 1 ? 2 : 1));
    } else {
        folder = std::string(text);
    }
    if (!folder.is_absolute()) return failf("Type the whole path, starting with / (not {}).", std::string(text));
    folder = folder.lexically_normal();
    // lexically_normal keeps a trailing slash, so "/srv/media/" would differ from "/srv/media";
    // parent_path removes just that slash. The size test leaves the root "/" alone.
    if (folder.native().size() > 1 && folder.native().ends_with('/')) folder = folder.parent_path();
    return existing_folder(std::move(folder));
}

// Does no trimming, tilde expansion or normalising, unlike typed_folder.
Result<fs::path> chosen_folder(const fs::path& folder) {
    if (!folder.is_absolute()) return failf("The folder chooser gave {}, which is not a whole path.", folder.string());
    return existing_folder(folder);
}

std::vector<std::string> dialog_programs(std::string_view current_desktop) {
    // XDG_CURRENT_DESKTOP is a colon-separated list ("KDE", "ubuntu:GNOME").
    for (size_t at = 0; at <= current_desktop.size();) {
        // For "ubuntu:GNOME" the first pass compares "ubuntu" and moves to 7; the second finds no
        // colon, so min sets the end to 12, compares "GNOME" and moves to 13, past the end. Whole
        // entries are compared, so a name that merely contains KDE does not match.
        const size_t end = std::min(current_desktop.find(':', at), current_desktop.size());
        if (current_desktop.substr(at, end - at) == "KDE") return {kKdialog, kZenity};
        at = end + 1;
    }
    return {kZenity, kKdialog};
}

// These are defaulted here because PortalChooser is only declared in the header, and unique_ptr
// needs the complete type to delete it.
FolderDialog::FolderDialog() = default;
FolderDialog::FolderDialog(FolderDialog&&) noexcept = default;
FolderDialog& FolderDialog::operator=(FolderDialog&&) noexcept = default;
FolderDialog::~FolderDialog() = default;

Result<FolderDialog> FolderDialog::open(const std::string& title, const std::optional<fs::path>& start,
                                        std::optional<uint32_t> parent, std::chrono::milliseconds portal_limit) {
    return begin({.directory = true, .title = title, .start = start, .parent = parent, .portal_limit = portal_limit});
}

Result<FolderDialog> FolderDialog::open_file(const std::string& title, const std::string& filter,
                                             const std::vector<std::string>& extensions) {
    // The start folder and the parent stay unset, and the portal limit keeps its default.
    return begin({.directory = false, .title = title, .filter = filter, .extensions = extensions});
}

Result<FolderDialog> FolderDialog::begin(Ask ask) {
    FolderDialog dialog;
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    // getenv gives null when the variable is unset, and a string_view must not be built from null.
    dialog.programs_ = dialog_programs(desktop ? desktop : "");
    // Plasma's portal opens its folder chooser where it likes: the portal
    // (xdg-desktop-portal 1.16) passes no start folder to OpenFile, and
    // Plasma 5.27's backend reads none for a folder. kdialog shows the same
    // dialog in the folder asked for, so on KDE it is asked first when there
    // is one to start in.
    if (ask.directory && ask.start && dialog.programs_.front() == kKdialog) {
        // next_program would go on to zenity if kdialog were missing, so the list is cut to
        // kdialog alone for this try. The rest is put back afterwards, leaving zenity for use
        // after the portal.
        std::vector<std::string> rest(dialog.programs_.begin() + 1, dialog.programs_.end());
        // Copied, not moved, since the portal request below still needs ask if kdialog is missing.
        dialog.ask_ = ask;
        dialog.programs_ = {kKdialog};
        auto started = dialog.next_program();
        dialog.programs_ = std::move(rest);
        if (started) return dialog;
        // Only a missing kdialog leads on to the portal; any other failure to start ends the
        // attempt.
        if (started.error().kind() != kNoChooser) return std::unexpected(std::move(started).error());
    }
    // The portal names a parent window by its X11 id in hexadecimal.
    auto portal = PortalChooser::ask({.title = ask.title,
                                      .directory = ask.directory,
                                      .start = ask.start,
                                      .parent_window = ask.parent ? fmt::format("x11:{:x}", *ask.parent) : "",
                                      .answer_limit = ask.portal_limit,
                                      .filter = ask.filter,
                                      .extensions = ask.extensions});
    // Stored even when the portal took the request, because poll may still have to fall back to a
    // program.
    dialog.ask_ = std::move(ask);
    if (portal) {
        dialog.portal_ = std::move(*portal);
        return dialog;
    }
    dialog.missing_.push_back(portal.error().message());
    TRY(dialog.next_program());
    return dialog;
}

Result<void> FolderDialog::next_program() {
    while (!programs_.empty()) {
        program_ = programs_.front();
        // Taken off before the start is tried, so a later call from poll goes on with the programs
        // not yet tried.
        programs_.erase(programs_.begin());
        std::vector<std::string> argv{program_};
        if (program_ == kZenity) {
            argv.insert(argv.end(), {"--file-selection", "--title=" + ask_.title});
            if (ask_.directory) argv.insert(argv.begin() + 2, "--directory");
            // A trailing slash opens the folder itself rather than selecting
            // it in its parent.
            if (ask_.start) argv.push_back("--filename=" + (*ask_.start / "").string());
            // zenity wants the name first, as in "Audio | *.wav *.flac"; kdialog below wants the
            // patterns first, as in "*.wav *.flac|Audio".
            if (!ask_.directory && !ask_.extensions.empty())
                argv.push_back("--file-filter=" + ask_.filter + " | " + patterns_of(ask_.extensions));
            // The window id is decimal here and hexadecimal for the portal: 60817415 is sent there
            // as x11:3a00007.
            if (ask_.parent) argv.push_back(fmt::format("--attach={}", *ask_.parent));
        } else {
            if (ask_.parent) argv.insert(argv.end(), {"--attach", std::to_string(*ask_.parent)});
            argv.insert(argv.end(), {"--title", ask_.title, ask_.directory ? "--getexistingdirectory" : "--getopenfilename"});
            // kdialog takes the filter only after a start folder.
            const bool filtered = !ask_.directory && !ask_.extensions.empty();
            if (ask_.start || filtered) argv.push_back(ask_.start ? ask_.start->string() : ".");
            if (filtered) argv.push_back(patterns_of(ask_.extensions) + "|" + ask_.filter);
        }
        auto child = sys::Child::start(argv, {.in = sys::Stdio::null(), .out = sys::Stdio::pipe(), .err = sys::Stdio::null()});
        if (!child) {
            // A program that is not installed is noted and the next one tried; any other start
            // error is returned at once.
            if (child.error().is_not_found()) {
                missing_.push_back(fmt::format("{} is not installed", program_));
                continue;
            }
            return std::unexpected(std::move(child.error()).add_context(fmt::format("start {}", program_)));
        }
        // Without this the read in poll_program would wait for the user while the dialog is open.
        TRY_CTX(sys::set_nonblocking(child->stdout_pipe().get()), "open the folder dialog");
        child_ = std::move(*child);
        out_.clear();
        return {};
    }
    return std::unexpected(
        Error(fmt::format("no folder dialog on this desktop ({})", joined(missing_))).with_kind(std::string(kNoChooser)));
}

std::optional<Result<std::optional<fs::path>>> FolderDialog::poll() {
    if (answered_) return std::nullopt;
    if (portal_) {
        auto answer = portal_->poll();
        if (!answer) return std::nullopt;
        portal_.reset();
        // A cancelled dialog is a value without a path, so it ends here like a pick. Only
        // kPortalUnavailable falls through to the programs; other portal errors are final.
        if (*answer || answer->error().kind() != kPortalUnavailable) {
            answered_ = true;
            return answer;
        }
        missing_.push_back(answer->error().message());
        if (auto started = next_program(); !started) {
            answered_ = true;
            return std::unexpected(std::move(started).error());
        }
    }
    // After a successful fallback the new child is polled in this same call.
    if (!child_) return std::nullopt;
    auto answer = poll_program();
    if (answer) answered_ = true;
    return answer;
}

std::optional<Result<std::optional<fs::path>>> FolderDialog::poll_program() {
    // Read what is there; the answer is one line, but a pipe left full would
    // stall the dialog.
    auto drain = [this] {
        std::array<std::byte, 4096> buf;
        while (child_->stdout_pipe().valid()) {
            auto n = sys::read(child_->stdout_pipe().get(), buf);
            if (!n || *n == 0) break;  // would block, or the end
            out_.append(reinterpret_cast<const char*>(buf.data()), *n);
        }
    };
    drain();
    auto ended = child_->try_wait();
    if (!ended) return std::unexpected(std::move(ended).error().add_context("folder dialog"));
    if (!*ended) return std::nullopt;
    // The child may have written its answer between the first drain and its exit, so the pipe is
    // read once more.
    drain();
    const sys::ExitStatus status = **ended;
    if (status.exited() && status.code == kCancelled) return std::optional<fs::path>();
    if (!status.success()) return failf("folder dialog ended with status {}", status.shell_code());
    // Removes only the newline the program adds, so a folder whose name itself ends in a newline
    // keeps it.
    if (out_.ends_with('\n')) out_.pop_back();
    if (out_.empty()) return fail("folder dialog gave no folder");
    return std::optional<fs::path>(fs::path(out_));
}

}  // namespace virodada::platform
