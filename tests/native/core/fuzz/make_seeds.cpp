// Writes the extent reader's seed corpus with the real writer: small takes
// as the library finds them (finished, editable, paused, killed, cut short),
// into DIR/mp4_extent_fuzz.

#include <cstdio>
#include <filesystem>
#include <string>

#include "native/core/clock.hpp"
#include "native/writer/writer_test_support.hpp"

namespace fs = std::filesystem;
using namespace vd_test;

namespace {

constexpr int kW = 64, kH = 48;

// A take of `seconds` of grey pictures and no sound; `pause_at` pauses it
// for a second there. With `killed`, the file as it is before the finish
// is copied there (what a kill leaves: every packet is in the file as soon
// as it is written), and the take is dropped instead of finished: the
// writer cuts it back to its whole fragments, as after a failed write.
bool write_take(const fs::path& file, bool editable, int seconds, int pause_at = -1,
                const fs::path& killed = {}) {
    auto clock = std::make_shared<virodada::media::ManualClock>(0);
    char err[1024] = {};
    WriterPtr w(
        vd_writer_new(file.c_str(), kW, kH, false, false, false, false, false, editable, err, sizeof err, clock));
    if (!w) {
        std::fprintf(stderr, "%s: %s\n", file.c_str(), err);
        return false;
    }
    auto picture = bgra_frame(kW, kH, 128, 128, 128);
    int64_t paused = 0;
    for (int64_t n = 0; n < seconds * 30; ++n) {
        if (n == pause_at * 30) {
            clock->set_ns(n * kSecond / 30);
            vd_writer_pause(w.get(), true);
            paused = kSecond;
            clock->set_ns(n * kSecond / 30 + paused);
            vd_writer_pause(w.get(), false);
        }
        clock->set_ns(n * kSecond / 30 + paused);
        vd_writer_push(w.get(), screen(picture, n, paused), kSampleScreen);
        settle(w.get());
    }
    if (!killed.empty()) {
        fs::copy_file(file, killed);
        return true;
    }
    clock->set_ns(seconds * kSecond + paused);
    uint64_t frames = 0;
    if (!vd_writer_finish(w.get(), err, sizeof err, &frames)) {
        std::fprintf(stderr, "%s: %s\n", file.c_str(), err);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const fs::path dir = fs::path(argv[1]) / "mp4_extent_fuzz";
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (!write_take(dir / "finished.mp4", false, 3) || !write_take(dir / "editable.mp4", true, 3) ||
        !write_take(dir / "paused.mp4", true, 3, 1) ||
        !write_take(dir / "cut_short.mp4", false, 5, -1, dir / "killed.mp4"))
        return 1;
    return 0;
}
