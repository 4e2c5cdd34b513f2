#pragma once
// Bundles for the naming tests: a recording captured at a fixed time and a
// complete transcript job whose plain text the test chooses.

#include <gtest/gtest.h>

#include <chrono>

#include "recordings/bundle.hpp"
#include "recordings/library.hpp"
#include "testing/temp_dir.hpp"
#include "transcript/identity/identity.hpp"
#include "transcript/manifest.hpp"
#include "transcript/sidecars.hpp"

namespace vd_test {

// 2025-03-04 09:05:07 UTC.
inline const auto kCaptured = std::chrono::system_clock::time_point(std::chrono::seconds(1741079107));

inline fs::path make_recording(const fs::path& library, const std::string& name) {
    const fs::path bundle = library / name;
    fs::create_directories(bundle);
    write_file(bundle / "video.mp4", "moving pictures of " + name);
    // A millisecond apart, so every recording has an id of its own.
    static int made = 0;
    EXPECT_TRUE(virodada::recordings::initialize_at(bundle, "video.mp4", kCaptured + std::chrono::milliseconds(++made)));
    return bundle / "video.mp4";
}

// A complete transcript job for `video` whose plain text is `text`.
inline void commit_transcript(const fs::path& video, const std::string& text) {
    namespace manifest = virodada::transcript::manifest;
    namespace identity = virodada::transcript::identity;
    auto id = identity::RecordingIdentity::of(video);
    ASSERT_TRUE(id) << id.error().message();
    auto m = manifest::Manifest::make(identity::job_id("video", *id), *id);
    for (auto s : {manifest::Status::decoding, manifest::Status::transcribing, manifest::Status::writing}) {
        ASSERT_TRUE(m.transition(s));
    }
    const fs::path txt = virodada::recordings::transcript_artifact_path(virodada::recordings::transcript_dir(video),
                                                                        "video.txt");
    write_file(txt, text);
    m.artifacts.push_back(*manifest::Artifact::of(txt));
    ASSERT_TRUE(m.transition(manifest::Status::complete));
    auto saved = m.save(manifest::SidecarPaths::for_revision(video, 1).manifest);
    ASSERT_TRUE(saved) << saved.error().message();
}

}  // namespace vd_test
