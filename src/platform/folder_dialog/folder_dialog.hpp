#pragma once
// The desktop's choose-folder dialog, run as a child (`zenity
// --file-selection --directory`, started without a shell) so the frame that
// opened it keeps drawing: the frame polls it once per frame and never waits.

#include <filesystem>
#include <optional>
#include <vector>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/sys/child.hpp"

namespace virodada::platform {

namespace fs = std::filesystem;

// Where the dialog starts for the folder now chosen: that folder when it
// exists, else its parent when that exists, else none (the dialog's own
// default).
std::optional<fs::path> dialog_start_folder(const fs::path& current);

class FolderDialog {
public:
    // Shows the dialog with `title`, in `start` when given.
    static Result<FolderDialog> open(const std::string& title, const std::optional<fs::path>& start);
    // The open-file form: one file, offered by its extensions under the
    // filter's name.
    static Result<FolderDialog> open_file(const std::string& title, const std::string& filter,
                                          const std::vector<std::string>& extensions);

    // The answer once the dialog has closed: the folder picked, or none when
    // the user cancelled; an error when the dialog failed. Nothing while it
    // is still open. Never blocks.
    std::optional<Result<std::optional<fs::path>>> poll();

    // Dropping the dialog closes it.

private:
    FolderDialog() = default;
    static Result<FolderDialog> run(const std::vector<std::string>& argv);
    sys::Child child_;
    std::string out_;
    bool answered_ = false;
};

}  // namespace virodada::platform
