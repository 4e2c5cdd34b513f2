#pragma once
// The `record` command's stream options: an ingest URL and a file holding
// the stream key, which must be private to its owner.

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "stream/config.hpp"

namespace virodada::stream::cli {

struct StreamArgs {
    std::optional<std::string> stream_url;
    std::optional<std::filesystem::path> stream_key_file;

    // None when neither option is given. The key itself is checked when
    // the stream starts.
    Result<std::optional<StreamConfig>> to_config() const;
};

}  // namespace virodada::stream::cli
