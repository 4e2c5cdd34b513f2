#pragma once
// The fragmented MPEG-4 file of one take over FFmpeg: H.264 screen tracks
// (libx264) and AAC audio tracks, written in 2-second movie fragments so that
// a crash loses only what was not yet in a finished fragment: the fragment
// being written, the pictures inside x264 (its look-ahead and threads) and
// those waiting for it, up to about 3.3 s at 3840 × 2160.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/sys/sys.hpp"

#include "base/error.hpp"
#include "native/core/ffmpeg.hpp"
#include "native/core/frame.hpp"
#include "native/core/media_time.hpp"
#include "native/core/queue.hpp"

struct AVFrame;
struct AVPacket;

namespace virodada::media {

inline constexpr int64_t kFragmentMicros = 2'000'000;
inline constexpr int kAudioRate = 48000;
inline constexpr int kAudioChannels = 2;
inline constexpr int64_t kAudioBitRate = 128'000;
// Time scale of the screen tracks of an editable take.
inline constexpr int kEditableVideoTimescale = 600000;
inline constexpr int kPlainVideoTimescale = 90000;
inline constexpr int kExpectedFrameRate = 30;
inline constexpr int kMaxKeyInterval = 60;
// FFmpeg's fast quantiser search: at 128 kbit/s its authors rate it at least
// as good as the two-loop default, which takes four times the processor
// time (a tenth of a core for a take's voice and system sound).
inline constexpr const char* kAacCoder = "fast";

// The x264 threads of each of a take's `encoders` screen encoders (two in an
// editable take, which share the cores) for a canvas on `cores` cores (0:
// the cores this process may use, `sys::usable_cores`), as measured on 2, 4
// and 6 cores (the table in docs/architecture.md): slice threads share one
// picture in flight and need the least memory; frame threads each keep
// pictures of their own but keep up where slices cannot.
struct X264Threads {
    int count = 1;
    bool sliced = true;
};
X264Threads x264_thread_rule(int width, int height, int encoders = 1, int cores = 0);
// For the writer benchmark alone: every encoder opened from now on takes
// these threads in place of the rule's (none: the rule again).
void measure_x264_threads(std::optional<X264Threads> threads);

// The screen encoders' threads (x264's own included, which inherit it) run
// this many nice steps below the take's other threads: on a starved machine
// the capture, the audio and the writer queue run first, and it is pictures
// that are dropped, never sound.
inline constexpr int kEncoderNiceSteps = 5;

// Tracks may be fed from different threads (the screen on one, audio on
// another); each track is fed from one thread at a time. Encoded packets
// are written into the file on a thread of the muxer's own, so no track
// ever waits for another's write or for the disk. The status and the error
// are shared: the muxer and the error under locks of their own, so that
// reading the error never waits for a write.
//
// A screen picture is converted on the thread that appends it and encoded
// on its track's encoder thread, so the encoder never waits for a
// conversion and a picture's wait for the encoder does not hold the
// caller's source frame. At most `waiting_pictures` converted pictures
// wait there per track; `video_room` says whether another may be appended.
class Mp4Output {
public:
    enum class Status { Created, Writing, Completed, Failed, Cancelled };

    // Creates the file, refusing one that already exists.
    static Result<std::unique_ptr<Mp4Output>> create(const std::string& path);
    ~Mp4Output();
    Mp4Output(const Mp4Output&) = delete;
    Mp4Output& operator=(const Mp4Output&) = delete;
    // A new descriptor of the file this output made (the caller's to
    // close), or none once it let go of the file.
    Result<sys::Fd> dup_file() const;

    // Tracks are numbered in the order they are added. `enabled` marks the
    // track to play by default (the default disposition).
    // `encoders`: the screen tracks the file will have, which share the cores.
    Result<int> add_video(int width, int height, int timescale, bool enabled, int encoders = 1);
    Result<int> add_audio(bool enabled);

    // Writes the file header; the session starts at time zero.
    Result<void> start();

    // One canvas-sized picture (BGRA or NV12) at timeline time `t`. Call
    // only when `video_room`: a full track refuses the picture.
    Result<void> append_video(int track, const VideoFrame& frame, MediaTime t, MediaTime duration);
    // Whether the track's encoder has room for another picture.
    bool video_room(int track) const;
    // Converted pictures allowed to wait for a video track's encoder.
    int waiting_pictures(int track) const;
    // Converted pictures waiting for it now; from any thread.
    uint32_t video_waiting(int track) const;
    // Waits until the track's encoder has room for another picture, or
    // until `until`: whether there is room.
    bool wait_video_room(int track, std::chrono::steady_clock::time_point until);
    // Runs on the encoder's thread before each picture is encoded; for
    // tests that hold the encoder back.
    void set_encode_hook(int track, std::function<void()> hook);
    // The picture last appended on video track `from`, encoded again on
    // `track` (same size; may be `from`): two tracks showing one image
    // convert it once, and the end of a take repeats its last picture
    // without keeping the source frame.
    Result<void> append_same_video(int track, int from, MediaTime t, MediaTime duration);
    // Interleaved float stereo frames starting at 48 kHz sample index `start`;
    // indices must follow on from the track's previous append.
    Result<void> append_audio(int track, const float* frames, int64_t count, int64_t start);

    // Cuts every track at `end`: audio beyond it is not written.
    void end_session(MediaTime end);
    // Drains the encoders, writes the trailer and releases the encoders.
    Result<void> finish();
    // Stops writing; the whole fragments already written stay in the file,
    // a part of one that a failed write left at its end is cut off (an
    // unstarted, empty file is removed).
    void cancel();

    Status status() const { return status_.load(); }
    // The failure that stopped the file, if any.
    std::string error() const;
    // Whether the file's header was written (the file holds a movie).
    bool header_written() const { return header_written_; }

private:
    struct Track;
    Mp4Output() = default;
    Result<void> drain(Track& track, bool flush);
    Result<void> queue_video(Track& track, AVFrame* picture, MediaTime t, MediaTime duration);
    void encode_video(Track& track, AVFrame* picture);
    Result<AVFrame*> free_picture(Track& track);
    Result<void> encode_audio_frame(Track& track, int samples);
    Result<void> write_packet(Track& track, AVPacket* pkt);
    Result<void> failed(std::string text);
    void remove_file();

    std::string path_;
    // The file itself, for the steps after the muxer closed it: a take's
    // folder may have been renamed or moved while it recorded.
    sys::Fd file_;
    OutputPtr fmt_;
    std::atomic<Status> status_{Status::Created};
    std::mutex mux_lock_;  // the muxer
    mutable std::mutex error_lock_;
    std::string error_;
    int64_t session_end_samples_ = -1;
    bool header_written_ = false;
    bool threads_said_ = false;
    bool lowered_refusal_said_ = false;
    std::atomic<int64_t> mux_waiting_bytes_{0};
    // Writes the packets into the file; stopped after the encoders that
    // feed it, before the muxer it writes with.
    std::unique_ptr<SerialQueue> mux_;
    // Last, so their encoder threads are stopped before anything they use
    // is destroyed (the destructor stops them first all the same).
    std::vector<std::unique_ptr<Track>> tracks_;
};

}  // namespace virodada::media
