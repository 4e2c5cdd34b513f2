/*
 * Lets a session take run against scripted answers and a simulated clock. A test fills in the
 * engine's fields and the clock's script; starting a take writes a placeholder file and returns a
 * recording that shares the engine's script object, so the test can still read the calls and
 * change the answers while the worker owns the recording. The engine stamps its start and its
 * redraw answers with the same clock, which the worker must use too for those times to agree.
 * Nothing here takes a lock, so set the fields before the take or change them from a scripted
 * action, which runs on the thread that moves the clock.
 */
#pragma once
// A recording engine for the session's tests: it records no screen, but
// writes a real file where the take expects the video, and lets a test
// decide what each call answers. A clock that moves only when the take
// waits runs scripted actions at their times.

#include <pthread.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/sys/sys.hpp"
#include "session/session.hpp"
#include "testing/temp_dir.hpp"

namespace vd_session_test {

using namespace virodada;
using namespace virodada::session;

class FakeClock final : public Clock {
public:
    Instant t0 = std::chrono::steady_clock::now();
    Instant t = t0;
    // A multimap keeps several actions set for the same time and runs them in the order they were
    // added.
    std::multimap<Instant, std::function<void()>> script;
    std::vector<double> idle_at;  // when the worker began waiting idle, in seconds

    // `secs` counts from the clock's creation, not from the current time: at(1.5, f) runs f when
    // elapsed() reaches 1.5.
    void at(double secs, std::function<void()> action) {
        script.emplace(t0 + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::duration<double>(secs)),
                       std::move(action));
    }
    double elapsed() const { return std::chrono::duration<double>(t - t0).count(); }

    Instant now() override { return t; }
    void sleep(std::chrono::nanoseconds d) override { advance(d); }
    // A command already queued, or a closed channel, is answered at once and costs no time.
    // Otherwise the wait moves the clock, which may run actions that send the command being waited
    // for.
    Received<Cmd> receive(CmdReceiver& commands, std::chrono::nanoseconds limit) override {
        auto r = commands.try_recv();
        if (r.status != RecvStatus::Empty) return r;
        if (limit == kForever) {
            idle_at.push_back(elapsed());
            // Idle: the next thing that can happen is the next scripted action.
            while (!script.empty()) {
                // Jumps straight to the next action, then looks for a command after it, so the
                // worker wakes at the time of the action that sent one.
                advance(script.begin()->first - t);
                r = commands.try_recv();
                if (r.status != RecvStatus::Empty) return r;
            }
            // With the script used up this blocks in real time, until a command comes from another
            // thread or the channel closes.
            return commands.recv();
        }
        // The whole limit is spent even when an action sends a command midway: with a limit of 100
        // ms and a send at 30 ms, the command is returned at 100 ms.
        advance(limit);
        return commands.try_recv();
    }

private:
    // Runs the actions due up to and including the target. From 1 s, a wait of 3 s runs those at 2
    // s and 4 s and ends at 4 s.
    void advance(std::chrono::nanoseconds d) {
        const Instant target = t + d;
        while (!script.empty() && script.begin()->first <= target) {
            // Taken out before it runs, so an action may add others to the script; the loop looks
            // at the first entry afresh on every turn.
            auto node = script.extract(script.begin());
            // The action sees its own scripted time, not the end of the wait.
            if (node.key() > t) t = node.key();
            node.mapped()();
        }
        t = target;
    }
};

// What the fake recording was asked and what it answers.
struct RecordingScript {
    std::vector<std::string> calls;
    AudioState audio{true, false};
    // The key is the first word of the call: "mic" fails both "mic on" and "mic off". Stop does
    // not look here; `stop_error` decides it.
    std::map<std::string, std::string> failing;  // call name -> error text
    // Handed out by one poll and then cleared, as `remote_failure` is, so the session sees a
    // failure once for each time it is set.
    std::optional<std::string> capture_error;
    std::optional<remote::RemoteFailure> remote_failure;
    std::string display = "1";
    std::optional<std::string> stop_error;
    // The file was cut short by a failed write: stop answers with what it kept.
    std::optional<std::string> cut_short;
    std::function<void(const fs::path&)> on_stop;
    frame::Framing started_framing;
    Audio started_audio;
    // Seconds on the take's clock; stays -1 until a start is asked for.
    double started_at = -1;
    bool stopped = false;
};

class FakeRecording final : public Recording {
public:
    // Holds the file it made as the writer does, which knows the take by
    // it, not by its name.
    FakeRecording(std::shared_ptr<RecordingScript> s, fs::path path)
        : s_(std::move(s)), path_(std::move(path)), file_(sys::open(path_, O_PATH).value_or(sys::Fd())) {}

    Result<Cut> pause() override {
        TRY(call("pause"));
        return Cut{};
    }
    Result<Cut> resume() override {
        TRY(call("resume"));
        return Cut{};
    }
    // Only logs the call. `audio` keeps its value, so a test that expects the new state to be
    // reported sets it itself.
    Result<void> set_mic(bool on) override { return call(on ? "mic on" : "mic off"); }
    Result<void> set_system_audio(bool on) override { return call(on ? "system on" : "system off"); }
    Result<void> set_crop(const frame::Framing& f) override {
        return call(fmt::format("crop {}", f.crop.center_x));
    }
    Result<void> refresh_exclusions() override { return call("refresh"); }
    Result<void> switch_display(const std::string& id) override {
        // A failing call returns here, which leaves current_display() on the old display.
        TRY(call("display " + id));
        s_->display = id;
        return {};
    }
    Result<void> switch_remote(const remote::RemoteTarget& t) override { return call("remote " + t.machine_name); }
    std::optional<remote::RemoteFailure> poll_remote_status() override {
        return std::exchange(s_->remote_failure, std::nullopt);
    }
    std::string current_display() const override { return s_->display; }
    std::optional<std::string> poll_error() override { return std::exchange(s_->capture_error, std::nullopt); }
    AudioState audio() const override { return s_->audio; }
    Result<Stats> stop() override {
        s_->stopped = true;
        s_->calls.push_back("stop");
        // Runs before `stop_error` and `cut_short` are read, so the hook can still set them, or
        // move the file as if a user had done so during the stop.
        if (s_->on_stop) s_->on_stop(path_);
        if (s_->stop_error) return fail(*s_->stop_error);
        Stats st;
        st.encoder = "libx264";
        st.path = path_;
        st.duration = {2, 500'000'000};
        st.frames_in = 75;
        st.frames_out = 75;
        st.mic = s_->audio.mic;
        st.system_audio = s_->audio.system_audio;
        st.cut_short = s_->cut_short;
        // Asks the descriptor held since the start, so the identity is that of the file first
        // written even if its name now belongs to another.
        if (auto held = sys::fstat(file_.get())) st.file_id = sys::file_id(*held);
        return st;
    }

private:
    // Logs the call before deciding its answer, so failed calls appear in `calls` too. "display 2"
    // is looked up as "display"; a name with no space is looked up whole.
    Result<void> call(const std::string& name) {
        s_->calls.push_back(name);
        std::string key = name.substr(0, name.find(' '));
        if (auto it = s_->failing.find(key); it != s_->failing.end()) return fail(it->second);
        return {};
    }
    std::shared_ptr<RecordingScript> s_;
    fs::path path_;
    sys::Fd file_;
};

class FakeCamera final : public CameraSource {
public:
    explicit FakeCamera(std::shared_ptr<std::optional<std::pair<uint32_t, uint32_t>>> size) : size_(std::move(size)) {}
    bool open() const override { return true; }
    // Read through the shared pointer on each call, so a test can change the size, or empty it,
    // while the camera is open.
    std::optional<std::pair<uint32_t, uint32_t>> live_size() const override { return *size_; }

private:
    std::shared_ptr<std::optional<std::pair<uint32_t, uint32_t>>> size_;
};

class FakeEngine final : public Engine {
public:
    explicit FakeEngine(std::shared_ptr<FakeClock> clock) : clock_(std::move(clock)) {}

    // One script serves every recording this engine starts, so a second take adds to the same
    // `calls`.
    std::shared_ptr<RecordingScript> recording = std::make_shared<RecordingScript>();
    std::optional<std::string> grant_error;
    std::optional<std::string> start_error;
    std::optional<std::string> granted_display;
    int grants = 0;
    // Runs inside the grant, on the main thread while the worker waits for it.
    std::function<void()> on_grant;
    std::map<Device, std::vector<Permission>> permissions;  // answered in order; the last repeats
    std::vector<std::pair<Device, bool>> permission_calls;
    std::optional<std::string> camera_error;
    std::shared_ptr<std::optional<std::pair<uint32_t, uint32_t>>> camera_size =
        std::make_shared<std::optional<std::pair<uint32_t, uint32_t>>>(std::pair<uint32_t, uint32_t>{640, 480});
    // Three answers are possible: an error, no key (the default) or a key's text.
    Result<std::optional<std::string>> stream_key = std::optional<std::string>{};
    std::optional<stream::StreamConfig> started_stream;
    int sidecars = 0;
    // The desktop draws where the leaving window was at this time on the
    // take's clock; never when none. Unset `watches`: the engine has none.
    bool watches = false;
    std::optional<double> redrawn_at;
    std::optional<uint32_t> watched_window;

    // The redraw time is copied when the watch begins, so later changes to `redrawn_at` affect
    // only later watches. With 2.0 set, drawn() is false at 1.9 s and true from 2.0 s on.
    std::unique_ptr<ScreenRedraw> watch_redraw(uint32_t window) override {
        if (!watches) return nullptr;
        watched_window = window;
        struct Redraw final : ScreenRedraw {
            std::shared_ptr<FakeClock> clock;
            std::optional<double> at;
            bool drawn() override { return at && clock->elapsed() >= *at; }
        };
        auto r = std::make_unique<Redraw>();
        r->clock = clock_;
        r->at = redrawn_at;
        return r;
    }

    // The request is counted and its display kept even if it is refused. The hook runs before
    // `grant_error` is read and may therefore set it.
    Result<std::unique_ptr<Source>> grant_display(const std::optional<std::string>& display) override {
        ++grants;
        granted_display = display;
        if (on_grant) on_grant();
        if (grant_error) return fail(*grant_error);
        return std::make_unique<Source>();
    }
    // A device with no answers listed is authorized. With answers A and B, the first call gives A
    // and the later ones B, since the last entry is not erased.
    Permission permission(Device d, bool request) override {
        permission_calls.emplace_back(d, request);
        auto& answers = permissions[d];
        if (answers.empty()) return Permission::Authorized;
        Permission p = answers.front();
        if (answers.size() > 1) answers.erase(answers.begin());
        return p;
    }
    Result<std::unique_ptr<CameraSource>> open_camera(const std::string&, bool, const std::optional<std::string>&,
                                                      std::shared_ptr<PreviewFrames>) override {
        if (camera_error) return fail(*camera_error);
        return std::make_unique<FakeCamera>(camera_size);
    }
    Result<std::unique_ptr<Recording>> start(std::unique_ptr<Source>, const fs::path& path, const Audio& audio,
                                             const frame::Framing& framing, const diag::Diag&,
                                             const std::optional<stream::StreamConfig>& stream) override {
        // What was asked for is noted before `start_error` is looked at, so a test can check a
        // refused start as well.
        recording->started_at = clock_->elapsed();
        recording->started_framing = framing;
        recording->started_audio = audio;
        started_stream = stream;
        if (start_error) return fail(*start_error);
        // The file must exist before the recording is made, because its constructor opens the path
        // to hold on to the file.
        vd_test::write_file(path, "not really a movie");
        return std::make_unique<FakeRecording>(recording, path);
    }
    Result<std::optional<secrets::RedactedText>> load_stream_key() override {
        char name[32] = {};
        // Linux thread names take at most 16 bytes with the terminator, so the buffer is large
        // enough.
        pthread_getname_np(pthread_self(), name, sizeof name);
        key_thread = name;
        if (!stream_key) return std::unexpected(stream_key.error());
        if (!*stream_key) return std::optional<secrets::RedactedText>{};
        return std::optional<secrets::RedactedText>(secrets::RedactedText(**stream_key));
    }
    std::string key_thread;  // the OS name of the thread that asked for the key
    Result<stream::StreamConfig> stream_config(const stream::settings::StreamSettings&, secrets::RedactedText) override {
        return stream::StreamConfig{};
    }
    Result<fs::path> write_take_sidecar(const fs::path& video, bool, const std::optional<std::string>&,
                                        const std::optional<std::string>&,
                                        const std::optional<std::string>&) override {
        ++sidecars;
        return video;
    }

private:
    std::shared_ptr<FakeClock> clock_;
};

}  // namespace vd_session_test
