#pragma once
// The work files of one transcript job: created exclusively with mode 0600
// and removed, best effort, when the job ends.

#include <filesystem>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/sys/sys.hpp"

namespace virodada::transcript::temps {

namespace fs = std::filesystem;

class Temps {
public:
    Temps() = default;
    Temps(const Temps&) = delete;
    Temps& operator=(const Temps&) = delete;
    ~Temps() { clear(); }
    void add(fs::path p) { paths_.push_back(std::move(p)); }
    // Removes every file now; a failure is printed and the next one removed.
    void clear();

private:
    std::vector<fs::path> paths_;
};

Result<sys::Fd> create_private(const fs::path& path);
Result<void> write_private(const fs::path& path, std::string_view bytes, Temps& temps);

}  // namespace virodada::transcript::temps
