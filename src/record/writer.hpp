#pragma once
// The one owner of a take's native recording writer, shared by the
// recording, its sample handlers and the finishing step; and the letterbox
// rule for placing a picture of one size inside a canvas of another.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/sys/sys.hpp"
#include "effects/effects.hpp"
#include "native/core/clock.hpp"
#include "native/core/frame.hpp"
#include "native/writer/writer.hpp"
#include "persona/capture/capture.hpp"

namespace virodada::loudness {
struct PassFaults;
struct FoundAgain;
struct LeftAlone;
}

namespace virodada::record::writer {

namespace fs = std::filesystem;

inline constexpr size_t kErrorBufferSize = 1024;

// The text of an error buffer up to its first NUL, invalid UTF-8 replaced.
std::string message(std::string_view buffer);

class Writer {
public:
    // The native writer's text is the whole error message. `clock` is the
    // host clock for pauses (the monotonic clock when null).
    static Result<std::shared_ptr<Writer>> create(const fs::path& path, uint32_t width, uint32_t height, bool mic,
                                                  bool system_audio, const effects::AudioEffects& effects,
                                                  bool editable,
                                                  std::shared_ptr<const media::Clock> clock = nullptr);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    const fs::path& path() const { return path_; }
    VDWriter* handle() const { return handle_; }
    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    bool editable() const { return editable_; }
    bool loudness() const { return loudness_; }

    // Kind 0 screen, 1 microphone, 2 system audio.
    void push(const media::SampleRef& sample, int32_t kind) const;
    // A screen frame with the camera bubble where the projection places it
    // now; without a bubble or a place the frame is written bare.
    void push_editable(const media::SampleRef& sample, const std::optional<persona::capture::Bubble>& bubble,
                       const persona::capture::Projection& projection) const;
    // The same for frames that come from another source than the screen
    // stream (a remote display's decoded pictures).
    void push_core_media_with_bubble(const media::SampleRef& sample,
                                     const std::optional<persona::capture::Bubble>& bubble,
                                     const persona::capture::Projection& projection) const {
        push_editable(sample, bubble, projection);
    }

    // The writer's failure text, if it failed.
    std::optional<std::string> error() const;
    // Where the file is now, which `path` then answers: the writer writes to
    // the file it opened, so a rename or move of the file or of its folders
    // on their file system during the take leaves it whole, and what is done
    // after the finish is done there. An error when the file was removed or
    // moved to another file system.
    Result<fs::path> locate();
    // After the file is closed: the loudness pass and, for an editable take,
    // the persona capture records, each on the take's file where it is
    // then. The pass puts its rewrite only over that very file, so the
    // writer's file is then the rewrite, wherever it went. Never fails the
    // take; problems are printed on standard error. Last, what passes that
    // died in the take's folder left is cleared, as at its start, and a
    // take they had set aside found again, which its last lines say (and, back
    // in the take's own bundle, its index). `faults`
    // break steps of the pass, for tests.
    void complete(const loudness::PassFaults* faults = nullptr);
    // The size of the take's file, reached by its descriptor; an error when
    // it is empty or can no longer be looked at.
    Result<uint64_t> size() const;
    // The file's device and inode, by its descriptor.
    std::optional<std::pair<uint64_t, uint64_t>> file_id() const;
    // A path that reaches the take's file through its descriptor, for
    // reading it wherever it is now.
    fs::path through() const;

private:
    Writer() = default;
    fs::path path_;
    // The file the native writer made, by a descriptor of its own.
    sys::Fd file_;
    VDWriter* handle_ = nullptr;
    uint32_t width_ = 0, height_ = 0;
    bool editable_ = false;
    bool loudness_ = false;
    // What the start's sweep of the folder found again, or left as it was
    // (in words), said at the finish.
    std::vector<loudness::FoundAgain> found_again_;
    std::vector<std::string> left_alone_;
};

}  // namespace virodada::record::writer

namespace virodada::record::canvas {

struct Placement {
    uint32_t x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Placement&) const = default;
};

// A source of sw × sh centred in a canvas of cw × ch with its aspect kept.
Placement fit(uint32_t sw, uint32_t sh, uint32_t cw, uint32_t ch);

}  // namespace virodada::record::canvas
