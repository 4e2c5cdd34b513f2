#pragma once
// Small shell programs standing in for the helper: they print scripted
// lines, hang, ignore signals or leave children behind.

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "testing/temp_dir.hpp"

namespace vd_test {

inline std::filesystem::path script(const TempDir& dir, const std::string& name, const std::string& body) {
    const auto path = dir / name;
    write_file(path, "#!/bin/bash\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

// Whether a process is gone (or only a zombie waiting for its reaper).
inline bool process_gone(int pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return true;
    auto close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

}  // namespace vd_test
