#pragma once
// The title journal `title.json` in a bundle's data folder: what automatic
// naming knows about a recording, and the rename it is committing.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace virodada::naming::state {

namespace fs = std::filesystem;

inline constexpr size_t kStateLimit = 65536;
inline constexpr std::string_view kJournalName = "title.json";

struct Journal {
    std::string old_name;  // key "old"
    std::string new_name;  // key "new"
    bool operator==(const Journal&) const = default;
};

// Field order is the key order of the file.
struct State {
    uint32_t version = 1;
    std::string id;
    std::string original;
    std::string date;
    std::string status;
    std::optional<std::string> digest;
    std::optional<std::string> title;
    std::string detail;
    std::string model;
    uint32_t prompt = 1;
    std::optional<Journal> journal;
    bool operator==(const State&) const = default;
};

// Pretty JSON, absent values as null, no line break after the closing brace.
Result<std::string> to_json(const State& state);
Result<State> from_json(std::string_view bytes);

// The journal's path: the bundle's data folder joined with "title.json".
Result<fs::path> file(const fs::path& video);
// The bytes of a regular file (no symbolic links), at most `limit` of them.
Result<std::string> read(const fs::path& path, size_t limit);
// The recording's journal, checked against its bundle. Takes no lease.
Result<State> load(const fs::path& video);
Result<void> save(const fs::path& video, const State& state);
// Marks the recording's name as the user's before it is opened or renamed;
// refuses while a rename journal is pending. Nothing happens without a journal.
Result<void> protect(const fs::path& video);

}  // namespace virodada::naming::state
