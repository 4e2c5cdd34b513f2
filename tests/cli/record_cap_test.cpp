// The record command's resident-memory cap for each canvas and number of
// screen encoders: above the peak measured there (the release takes noted
// beside the cap's constants), below twice that peak, so a take that needs
// double the memory fails the command.

#include <gtest/gtest.h>

#include "cli/record.hpp"

namespace {

using virodada::cli::rss_cap_kib;

TEST(RecordCap, FollowsThePictureAndTheEncoders) {
    struct Row {
        uint32_t width, height;
        int encoders;
        bool frame_threads;
        double peak_mib;  // measured
        double cap_mib;
    };
    const Row rows[] = {
        {1920, 1080, 1, false, 237.2, 322.0},  {1920, 1080, 2, false, 311.8, 467.1},
        {2560, 1440, 1, false, 347.4, 475.2},  {2560, 1440, 2, false, 541.8, 733.3},
        {3840, 2160, 1, true, 1473.5, 1908.3}, {3840, 2160, 2, true, 2522.1, 3484.2},
        {5120, 2880, 1, true, 2396.2, 3295.3}, {5120, 2880, 2, true, 4332.7, 6097.0},
    };
    for (const Row& r : rows) {
        const double cap = double(rss_cap_kib(r.width, r.height, r.encoders, r.frame_threads)) / 1024.0;
        SCOPED_TRACE(testing::Message() << r.width << "x" << r.height << " with " << r.encoders << " encoders");
        EXPECT_NEAR(cap, r.cap_mib, 0.1);
        EXPECT_GT(cap, r.peak_mib) << "a measured take would fail";
        EXPECT_LT(cap, 2 * r.peak_mib) << "a take that needs twice the memory would pass";
    }
}

}  // namespace
