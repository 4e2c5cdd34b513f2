#include "platform/folder_dialog/folder_dialog.hpp"

#include <array>
#include <system_error>

#include "base/sys/net.hpp"

namespace virodada::platform {

namespace {

// zenity's status when the user closes the dialog without a choice.
constexpr int kCancelled = 1;

bool is_folder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

}  // namespace

std::optional<fs::path> dialog_start_folder(const fs::path& current) {
    if (current.empty()) return std::nullopt;
    if (is_folder(current)) return current;
    if (current.has_parent_path() && is_folder(current.parent_path())) return current.parent_path();
    return std::nullopt;
}

Result<FolderDialog> FolderDialog::open(const std::string& title, const std::optional<fs::path>& start) {
    std::vector<std::string> argv{"zenity", "--file-selection", "--directory", "--title=" + title};
    // A trailing slash opens the folder itself rather than selecting it in its parent.
    if (start) argv.push_back("--filename=" + (*start / "").string());
    return start_dialog(argv);
}

Result<FolderDialog> FolderDialog::open_file(const std::string& title, const std::string& filter,
                                             const std::string& pattern) {
    return start_dialog({"zenity", "--file-selection", "--title=" + title, "--file-filter=" + filter + " | " + pattern});
}

Result<FolderDialog> FolderDialog::start_dialog(const std::vector<std::string>& argv) {
    FolderDialog dialog;
    dialog.child_ = TRY_CTX(sys::Child::start(argv, {.in = sys::Stdio::null(), .out = sys::Stdio::pipe(), .err = sys::Stdio::null()}),
                            "open the folder dialog");
    TRY_CTX(sys::set_nonblocking(dialog.child_.stdout_pipe().get()), "open the folder dialog");
    return dialog;
}

std::optional<Result<std::optional<fs::path>>> FolderDialog::poll() {
    if (answered_) return std::nullopt;
    // Read what is there; the answer is one line, but a pipe left full would
    // stall the dialog.
    auto drain = [this] {
        std::array<std::byte, 4096> buf;
        while (child_.stdout_pipe().valid()) {
            auto n = sys::read(child_.stdout_pipe().get(), buf);
            if (!n || *n == 0) break;  // would block, or the end
            out_.append(reinterpret_cast<const char*>(buf.data()), *n);
        }
    };
    drain();
    auto ended = child_.try_wait();
    if (!ended) {
        answered_ = true;
        return std::unexpected(std::move(ended).error().add_context("folder dialog"));
    }
    if (!*ended) return std::nullopt;
    drain();
    answered_ = true;
    const sys::ExitStatus status = **ended;
    if (status.exited() && status.code == kCancelled) return std::optional<fs::path>();
    if (!status.success()) return failf("folder dialog ended with status {}", status.shell_code());
    if (out_.ends_with('\n')) out_.pop_back();
    if (out_.empty()) return fail("folder dialog gave no folder");
    return std::optional<fs::path>(fs::path(out_));
}

}  // namespace virodada::platform
