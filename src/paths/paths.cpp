#include "paths/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string_view>
#include <vector>

#include "base/sys/sys.hpp"

namespace virodada::paths {

namespace {

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

// An XDG base folder: the variable when it names an absolute path, otherwise
// the fallback below the home folder (relative values are invalid per XDG).
fs::path xdg_base(const char* var, const char* fallback) {
    if (auto v = env(var); v && !v->empty() && (*v)[0] == '/') return *v;
    return home_dir() / fallback;
}

// Reads XDG_VIDEOS_DIR from user-dirs.dirs: a line of the form
// XDG_VIDEOS_DIR="$HOME/Videos" or an absolute quoted path.
std::optional<fs::path> videos_from_user_dirs() {
    std::ifstream in(config_home() / "user-dirs.dirs");
    std::string line;
    constexpr std::string_view key = "XDG_VIDEOS_DIR=";
    while (std::getline(in, line)) {
        if (!line.starts_with(key)) continue;
        std::string_view v(line);
        v.remove_prefix(key.size());
        if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::nullopt;
        v = v.substr(1, v.size() - 2);
        if (v.starts_with("$HOME")) {
            v.remove_prefix(5);
            if (!v.empty() && v.front() == '/') v.remove_prefix(1);
            // "$HOME/" alone means the home folder, which XDG treats as unset.
            if (v.empty()) return std::nullopt;
            return home_dir() / std::string(v);
        }
        if (!v.empty() && v.front() == '/') return fs::path(std::string(v));
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

fs::path home_dir() {
    if (auto h = env("HOME"); h && !h->empty()) return *h;
    // Without HOME (a service, `env -i`) the password database still knows
    // the user's home; the current folder is only the last resort.
    std::vector<char> buf(16384);
    struct passwd pw{};
    struct passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/') {
        return found->pw_dir;
    }
    return ".";
}

fs::path config_path() {
    if (auto dir = env("VIRODADA_CONFIG_DIR")) return fs::path(*dir) / "config.toml";
    return config_home() / "virodada" / "config.toml";
}

fs::path config_dir() {
    fs::path parent = config_path().parent_path();
    if (parent.empty() && !env("VIRODADA_CONFIG_DIR")) return ".";
    return parent;
}

fs::path default_out_dir() {
    if (auto v = env("XDG_VIDEOS_DIR"); v && !v->empty() && (*v)[0] == '/') return fs::path(*v) / "Recordings";
    if (auto v = videos_from_user_dirs()) return *v / "Recordings";
    return home_dir() / "Videos" / "Recordings";
}

fs::path data_dir() { return xdg_base("XDG_DATA_HOME", ".local/share") / "virodada"; }

fs::path cache_home() { return xdg_base("XDG_CACHE_HOME", ".cache"); }

fs::path config_home() { return xdg_base("XDG_CONFIG_HOME", ".config"); }

namespace {

// What the name `p` is, without following it when it is a link: nothing
// when nothing is there.
std::optional<std::string> in_the_way(const fs::path& p) {
    auto link = sys::lstat(p);
    if (!link && link.error().is_not_found()) return std::nullopt;
    if (!link) return fmt::format("{} cannot be reached: {}", p.string(), link.error().message());
    if (S_ISLNK(link->st_mode)) {
        std::error_code ec;
        const fs::path target = fs::read_symlink(p, ec);
        auto followed = sys::stat(p);
        if (!followed && followed.error().os_code() == ELOOP) {
            return fmt::format("{} is a link that leads round in a loop", p.string());
        }
        if (!followed) return fmt::format("{} is a link to {}, which does not exist", p.string(), target.string());
        if (!S_ISDIR(followed->st_mode)) {
            return fmt::format("{} is a link to {}, which is {}, not a folder", p.string(), target.string(),
                               sys::file_kind(followed->st_mode));
        }
        return std::string();
    }
    if (!S_ISDIR(link->st_mode)) return fmt::format("{} is not a folder", p.string());
    return std::string();
}

// `making`: the missing folders were to be made, so a failure is the
// failure of the nearest folder that is there to take a new one.
std::string fault(const fs::path& folder, int err, bool making) {
    // The nearest name that is there, from the folder up.
    fs::path at = folder;
    std::optional<std::string> found = in_the_way(at);
    while (!found && at.has_relative_path() && at.has_parent_path() && at.parent_path() != at) {
        at = at.parent_path();
        found = in_the_way(at);
    }
    if (found && !found->empty()) return *found;
    if (!found || (at != folder && !making)) return fmt::format("the folder {} does not exist", folder.string());
    // A folder that is there takes no new name.
    const std::string reason = Error::from_errno(err).message();
    if (err == EROFS) return fmt::format("the folder {} is on a read-only file system", at.string());
    if (err == EACCES || err == EPERM) return fmt::format("the folder {} is not writable: {}", at.string(), reason);
    return fmt::format("the folder {} exists, but nothing can be made in it: {}", at.string(), reason);
}

}  // namespace

std::string folder_fault(const fs::path& folder, int err) { return fault(folder, err, false); }

Result<void> make_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (!ec) return {};
    return std::unexpected(Error::from_errno(ec.value(), fault(folder, ec.value(), true)));
}

}  // namespace virodada::paths
