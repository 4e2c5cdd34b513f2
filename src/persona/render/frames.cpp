#include "persona/render/frames.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/channel.hpp"
#include "base/sys/cores.hpp"
#include "base/thread.hpp"
#include "persona/portrait/crop.hpp"

namespace virodada::persona::render::frames {

namespace {

constexpr unsigned kMaxFaceThreads = 4;
// Frames read ahead for each face thread: enough that a thread never waits
// for the frame loop, few enough that the held frames stay small.
constexpr size_t kFramesAheadPerThread = 2;
// Every this many frames of a bubble span the whole bubble area is searched;
// the frames between look around the face of the last such frame first,
// which costs a fraction. A second face is so still refused within a few
// frames of appearing.
constexpr uint64_t kFullSearchFrames = 8;
// Frames waiting for the encoder's thread.
constexpr size_t kEncoderQueue = 2;

RgbImage cut(const RgbImage& frame, const inputs::PixelRect& r) {
    uint32_t left = std::min(r.x, frame.width), top = std::min(r.y, frame.height);
    uint32_t w = std::min(r.width, frame.width - left), h = std::min(r.height, frame.height - top);
    RgbImage out(w, h);
    for (uint32_t y = 0; y < h; ++y)
        std::copy_n(frame.at(left, top + y), size_t(w) * 3, out.at(0, y));
    return out;
}

// The driving face of one frame's bubble area.
struct Found {
    portrait::crop::FaceCrop face;
    RgbImage window;  // the face window the motion model reads
    uint32_t width = 0, height = 0;  // the bubble area's size
};

using FoundFace = std::shared_future<Result<Found>>;

// The whole area is searched without `near`, or when the face of `near`'s
// frame was not found.
Result<Found> find_face(const RgbImage& area, const FoundFace* near) {
    const Result<Found>* before = near ? &near->get() : nullptr;
    auto face = TRY(before && *before && (*before)->face.box
                        ? portrait::crop::FaceCrop::detect_near(area, *(*before)->face.box)
                        : portrait::crop::FaceCrop::detect(area));
    return Found{face, face.extract(area), area.width, area.height};
}

// Finding a face costs several times what the rest of a frame does, and
// frames do not depend on each other for it, so a few threads look at the
// coming frames while the frame loop animates the current one.
class FaceFinder {
public:
    explicit FaceFinder(unsigned threads) {
        for (unsigned i = 0; i < threads; ++i)
            threads_.push_back(spawn_named("virodada.persona.faces", [this] { serve(); }));
    }
    ~FaceFinder() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& t : threads_) t.join();
    }
    FaceFinder(const FaceFinder&) = delete;
    FaceFinder& operator=(const FaceFinder&) = delete;

    size_t threads() const { return threads_.size(); }

    // Jobs start in the order they were given, so one that waits for the
    // face of an earlier frame (`near`) never waits for a job not started.
    FoundFace find(RgbImage area, std::optional<FoundFace> near) {
        std::packaged_task<Result<Found>()> job([area = std::move(area), near = std::move(near)] {
            return find_face(area, near ? &*near : nullptr);
        });
        FoundFace found = job.get_future().share();
        {
            std::lock_guard lock(mu_);
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
        return found;
    }

private:
    void serve() {
        for (;;) {
            std::packaged_task<Result<Found>()> job;
            {
                std::unique_lock lock(mu_);
                wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
                if (stopping_) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

    std::mutex mu_;
    std::condition_variable wake_;
    std::deque<std::packaged_task<Result<Found>()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

struct Picture {
    RgbImage image;
    int64_t value = 0;
    int32_t scale = 1;
};

// The encoder converts and compresses each frame on a thread of its own, a
// frame or two behind the frame loop, while the loop animates the next.
class Encoder {
public:
    Encoder(media::Writer& writer, const Checkpoint& checkpoint) {
        auto [frames, taken] = Channel<Picture>::make(kEncoderQueue);
        frames_ = std::move(frames);
        thread_ = spawn_named("virodada.persona.encode", [this, &writer, &checkpoint, taken = std::move(taken)]() mutable {
            // Gone with the thread, so a failure stops the frame loop's sends.
            auto receiver = std::move(taken);
            for (;;) {
                auto got = receiver.recv();
                if (got.status != RecvStatus::Got) return;
                auto pushed = writer.push(got.value->image, got.value->value, got.value->scale, checkpoint);
                if (!pushed) {
                    failure_ = std::move(pushed).error();
                    return;
                }
            }
        });
    }
    ~Encoder() { join(); }
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    // False once the encoder has failed; `done` says why.
    bool push(Picture picture) { return frames_.send(std::move(picture)); }
    // Waits until every frame given is encoded.
    Result<void> done() {
        join();
        if (failure_) return std::unexpected(*failure_);
        return {};
    }

private:
    void join() {
        frames_.reset();
        if (thread_.joinable()) thread_.join();
    }

    Channel<Picture>::Sender frames_;
    std::optional<Error> failure_;
    std::thread thread_;
};

unsigned face_threads() {
    return std::clamp(unsigned(virodada::sys::usable_cores()) / 2, 1u, kMaxFaceThreads);
}

// A frame read and checked, waiting for its turn in the frame loop.
struct Ahead {
    RgbImage clean;
    int64_t value = 0;
    int32_t scale = 1;
    uint64_t t = 0;
    std::optional<inputs::PixelRect> region;
    FoundFace found;  // with a region
};

// Decoding both tracks, converting them to RGB and handing each bubble area
// to the face threads costs about what animating a frame does, so frames
// are read on a thread of their own, a few ahead of the frame loop. A
// failure comes after the frames read before it, as if they had been read
// one at a time.
class FrameReader {
public:
    using Read = std::function<Result<std::optional<Ahead>>()>;

    FrameReader(Read read, size_t depth) {
        auto [frames, taken] = Channel<Result<Ahead>>::make(depth);
        frames_ = std::move(taken);
        thread_ = spawn_named("virodada.persona.read", [read = std::move(read), sender = std::move(frames)] {
            for (;;) {
                auto next = read();
                if (!next) {
                    sender.send(std::unexpected(std::move(next).error()));
                    return;
                }
                if (!*next || !sender.send(std::move(**next))) return;
            }
        });
    }
    ~FrameReader() { join(); }
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    // The next frame in order, nothing at the end of the driving track.
    Result<std::optional<Ahead>> next() {
        auto got = frames_.recv();
        if (got.status != RecvStatus::Got) return std::optional<Ahead>();
        if (!*got.value) return std::unexpected(std::move(*got.value).error());
        return std::optional<Ahead>(std::move(**got.value));
    }
    // Stops the reading (a frame it waits to hand over is dropped) and
    // waits for the thread.
    void join() {
        frames_ = {};
        if (thread_.joinable()) thread_.join();
    }

private:
    Channel<Result<Ahead>>::Receiver frames_;
    std::thread thread_;
};

}  // namespace

Result<Counts> render(const inputs::TakeInputs& take, portrait::Portrait& portrait, const portrait::Source& source,
                      const fs::path& video, const Checkpoint& checkpoint, const Progress& progress) {
    const fs::path& recording = take.recording.path;
    auto driving = TRY(media::Reader::open(recording, 0, false));
    auto clean = TRY(media::Reader::open(recording, take.clean_video_track, false));
    auto writer = TRY(media::Writer::open(video, take.width, take.height));

    // Declared before the frames it works on: those are dropped first, and
    // the threads are joined before the function returns.
    FaceFinder finder(face_threads());
    Encoder encoder(writer, checkpoint);

    // Only the reading thread touches these until it is joined.
    size_t span = 0;
    std::optional<uint64_t> previous_read;
    // The last frame whose bubble area is searched whole, and how many
    // frames of the same span followed it.
    std::optional<FoundFace> searched;
    size_t searched_span = 0;
    uint64_t since_search = 0;
    // Reads the next frame pair, checks it and hands its bubble area to the
    // face threads; nothing at the end of the driving track.
    auto read = [&]() -> Result<std::optional<Ahead>> {
        auto d = TRY(driving.next(checkpoint));
        if (!d) return std::optional<Ahead>();
        auto c = TRY(clean.next(checkpoint));
        if (!c) return fail("Clean screen track ended early");
        int64_t t = to_us(d->value, d->scale);
        bool same_time = __int128(c->value) * d->scale == __int128(d->value) * c->scale;
        if (!same_time || d->width != take.width || d->height != take.height || c->width != take.width ||
            c->height != take.height)
            return fail("Clean screen and driving tracks differ in timestamp or dimensions");
        if (t < 0 || uint64_t(t) >= take.duration_us || (previous_read && uint64_t(t) <= *previous_read))
            return fail("Invalid video frame timeline");
        while (span < take.bubble.size() && take.bubble[span].end_us <= uint64_t(t)) ++span;
        if (span >= take.bubble.size()) return fail("Invalid video frame timeline");
        previous_read = uint64_t(t);

        Ahead a{TRY(std::move(*c).image()), d->value, d->scale, uint64_t(t), take.bubble[span].region, {}};
        if (a.region) {
            RgbImage drive = TRY(std::move(*d).image());
            bool whole = !searched || searched_span != span || ++since_search == kFullSearchFrames;
            a.found = finder.find(cut(drive, *a.region), whole ? std::nullopt : searched);
            if (whole) {
                searched = a.found;
                searched_span = span;
                since_search = 0;
            }
        } else {
            searched.reset();
        }
        return std::optional<Ahead>(std::move(a));
    };
    FrameReader reader(read, finder.threads() * kFramesAheadPerThread + 1);

    Counts counts;
    std::optional<Error> read_failure;
    std::optional<portrait::crop::FaceCrop> previous_face;
    std::optional<portrait::Motion> reference;
    Disc disc;
    for (;;) {
        auto next = reader.next();
        if (!next) {
            read_failure = std::move(next).error();
            break;
        }
        if (!*next) break;
        Ahead a = std::move(**next);

        RgbImage& out = a.clean;
        if (a.region) {
            const Result<Found>& found = a.found.get();
            if (!found)
                return std::unexpected(
                    Error(found.error()).add_context(fmt::format("No unambiguous driving face at {} us", a.t)));
            if (previous_face && !found->face.follows(*previous_face))
                return failf("Driving face changed abruptly at {} us", a.t);
            previous_face = found->face;
            RgbImage animated = TRY(portrait.frame(source, reference, found->window, checkpoint));
            if (disc.width() != found->width || disc.height() != found->height)
                disc = Disc(found->width, found->height);
            overlay(out, animated, Region{a.region->x, a.region->y, found->width, found->height}, disc);
            ++counts.replaced;
        } else {
            previous_face.reset();
            reference.reset();
        }
        if (!encoder.push(Picture{std::move(out), a.value, a.scale})) break;
        if (progress) progress(a.t);
        ++counts.frames;
    }
    // The clean track is read once more below, on this thread.
    reader.join();
    TRY(encoder.done());
    if (read_failure) return std::unexpected(std::move(*read_failure));
    if (counts.frames == 0 || counts.replaced == 0) return fail("Recording has no replaceable face frames");
    if (TRY(clean.next(checkpoint))) return fail("Clean screen track has unmatched extra frames");
    TRY(media::Writer::finish(std::move(writer), take.duration_us, checkpoint));
    return counts;
}

}  // namespace virodada::persona::render::frames
