#pragma once
// Real parts for the publisher's tests and benchmark: an nginx RTMP ingest on
// loopback started in a private folder, test media made with ffmpeg and
// turned into frame-pipe frames, and the publisher run as a child process.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/sys/child.hpp"
#include "libs/virodada-stream-pipe/frame.hpp"

namespace vd_pub_test {

namespace fs = std::filesystem;
using virodada_stream_pipe::Frame;
using Clock = std::chrono::steady_clock;

// A port on 127.0.0.1 held bound and never listened on: connections to it
// are refused while the object lives, and no other socket can take it.
class RefusingPort {
public:
    RefusingPort();
    uint16_t port() const { return port_; }

private:
    virodada::sys::Fd fd_;
    uint16_t port_ = 0;
};

bool have_program(const std::string& name);

// Runs a command to completion; returns its exit status and its output.
struct RunResult {
    int status = -1;
    std::string out;
};
RunResult run_command(const std::vector<std::string>& argv);

class Nginx {
public:
    explicit Nginx(fs::path dir);
    ~Nginx();
    // Waits until it listens; the first start picks the port, a restart
    // keeps it.
    bool start();
    void stop();   // SIGTERM, then SIGKILL
    bool running() const { return child_.running(); }
    uint16_t port() const { return port_; }
    fs::path record_dir() const { return dir_ / "rec"; }
    // The one recording nginx wrote (it percent-encodes the stream name).
    std::optional<fs::path> recording() const;
    std::string url(const std::string& app = "live") const;
    std::string error_log() const;

private:
    void write_config(uint16_t port) const;

    fs::path dir_;
    uint16_t port_ = 0;
    virodada::sys::Child child_;
};

// A TLS front (socat) on 127.0.0.1 forwarding to a plain port, with a
// certificate for "localhost" and 127.0.0.1 made at start; ca_file() signs it.
class TlsFront {
public:
    TlsFront(fs::path dir, uint16_t target_port);
    ~TlsFront();
    bool start();
    void stop();
    fs::path ca_file() const { return dir_ / "ca.pem"; }
    uint16_t port() const { return port_; }  // once started

private:
    fs::path dir_;
    uint16_t port_ = 0, target_;
    virodada::sys::Child child_;
};

struct Media {
    std::vector<Frame> frames;  // configs first, then media in pts order
    int video_frames = 0;
    int audio_frames = 0;
    fs::path source;  // an FLV file holding the same media, for ffmpeg
};

// H.264 (libx264, no B-frames, keyframe every `gop` frames) and AAC made
// from lavfi test sources, cached in `dir`.
std::optional<Media> make_media(const fs::path& dir, int seconds, int width, int height, int fps, int gop = 30);

struct Probe {
    std::string video_codec, audio_codec;
    int width = 0, height = 0;
    long video_frames = -1;
    long audio_frames = -1;
    std::string raw;
};
std::optional<Probe> ffprobe(const fs::path& file);

class Publisher {
public:
    struct Options {
        std::vector<std::string> args;
        std::string key;
        bool pass_key = true;
    };
    explicit Publisher(const Options& o);
    ~Publisher();

    bool write_frame(const Frame& f);
    bool write_bytes(std::string_view bytes);
    // Writes frames, keeping pace with their pts when `paced`.
    bool write_frames(const std::vector<Frame>& frames, bool paced, size_t from = 0, size_t to = SIZE_MAX);
    void close_input();
    // The exit status, or nullopt when it did not end in time (then killed).
    std::optional<int> wait(std::chrono::milliseconds timeout);
    std::vector<std::string> lines() const;
    std::string stderr_text() const;
    // Waits until a status line contains `needle`.
    bool wait_for(const std::string& needle, std::chrono::milliseconds timeout, size_t from_line = 0);
    // Waits until a status line has the counter `key` at `at_least` or more.
    bool wait_for_counter(const std::string& key, uint64_t at_least, std::chrono::milliseconds timeout,
                          size_t from_line = 0);
    pid_t pid() const { return child_.pid(); }
    // CPU time used by the child (valid after wait).
    double cpu_seconds() const { return cpu_seconds_; }

private:
    virodada::sys::Child child_;
    std::thread reader_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::string err_;
    bool eof_ = false;
    double cpu_seconds_ = 0;
};

std::string publisher_binary();

// Writes a frame to any descriptor; false on a write error.
bool write_frame_fd(int fd, const Frame& f);

}  // namespace vd_pub_test
