#pragma once
// The diagnostics recorder a take carries: named facts, a few sample images
// of the camera pipeline and the take's outcome, written by a thread of its
// own into a report folder under $VIRODADA_DIAG_DIR. Without that variable
// every operation is a no-op that costs nothing. No operation here blocks on
// the writer or fails the caller.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/channel.hpp"
#include "diag/writer.hpp"

namespace virodada::diag {

namespace fs = std::filesystem;

inline constexpr std::string_view kEnvVar = "VIRODADA_DIAG_DIR";
inline constexpr std::string_view kOwnedMarker = ".owned";
inline constexpr unsigned kTakeDirTries = 10'000;

// Which camera feed may save images, and how many each stage has queued.
struct FrameGate {
    std::optional<uint64_t> owner = 0;
    std::map<std::string, uint32_t, std::less<>> counts;
};

struct Inner {
    Inner(fs::path dir, Channel<Message>::Sender tx, std::thread writer,
          std::shared_ptr<std::optional<writer::Collected>> result);
    ~Inner();
    Inner(const Inner&) = delete;
    Inner& operator=(const Inner&) = delete;

    bool send(Message msg);
    std::optional<Channel<Message>::Sender> sender();
    std::optional<std::string> take_outcome();
    // Joins the writer and writes the report; false when someone else did.
    void join_and_report(bool print_success);

    const fs::path take_dir;
    std::mutex sender_mutex;
    std::optional<Channel<Message>::Sender> sender_slot;
    std::mutex writer_mutex;
    std::optional<std::thread> writer_slot;
    std::shared_ptr<std::optional<writer::Collected>> result;  // set by the writer when it returns
    std::atomic<uint64_t> dropped{0};
    std::mutex gate_mutex;
    FrameGate gate;
    std::mutex outcome_mutex;
    std::optional<std::string> outcome;
};

// A cheap handle: off, or shared by every clone of one take's recorder.
class Diag {
public:
    Diag() = default;

    static Diag from_env();

    bool on() const { return inner_ != nullptr; }
    // The take's report folder, for an on handle.
    const fs::path* take_dir() const { return inner_ ? &inner_->take_dir : nullptr; }
    uint64_t dropped() const { return inner_ ? inner_->dropped.load() : 0; }

    void fact(std::string_view key, nlohmann::json value) const;
    bool wants_image(uint64_t owner, std::string_view stage) const;
    void save_image(uint64_t owner, std::string_view stage, const Image& image) const;
    void set_outcome(std::string_view outcome) const;
    void clear_frame_owner() const;
    void set_frame_owner(uint64_t owner) const;

    // Asks the writer to finish, waits for it and writes the report, printing
    // where it went.
    static void finish_logged(Diag handle);

private:
    explicit Diag(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<Inner> inner_;
};

// A fresh "take-<pid>-<n>" folder in `base`.
Result<fs::path> unique_take_dir(const fs::path& base);

}  // namespace virodada::diag
