/*
 * Runs the live stream beside a recording: it starts a publisher session, puts a feed on the
 * session's frame queue and opens an encoder that writes into that feed. The three depend on each
 * other in that order, so they are released in reverse: encoder, feed, session. `finish` and the
 * destructor both move the parts to a thread of their own, and either leaves the object empty. A
 * stream that cannot start is logged and the recording goes on without one.
 */
#include "record/live.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <system_error>
#include <vector>

#include "base/lines.hpp"
#include "base/thread.hpp"

namespace virodada::record::live {

namespace {

// The live encoder and the feed whose address is its sink. The feed must
// outlive the encoder's last callback, so it goes only after
// `vd_stream_close` has returned.
struct Encoders {
    VDStream* stream = nullptr;
    std::unique_ptr<stream::StreamFeed> feed;

    Encoders(VDStream* s, std::unique_ptr<stream::StreamFeed> f) : stream(s), feed(std::move(f)) {}
    Encoders(const Encoders&) = delete;
    Encoders& operator=(const Encoders&) = delete;
    ~Encoders() {
        vd_stream_close(stream);
        vd_stream_free(stream);
        feed.reset();
    }
};

}  // namespace

// The encoders are released before the session, so no frame reaches a
// session that is gone.
struct Live::Parts {
    std::unique_ptr<stream::StreamSession> session;
    std::unique_ptr<Encoders> encoders;
};

namespace {

void teardown(std::unique_ptr<Live::Parts> parts) {
    parts->encoders.reset();
    parts->session.reset();  // dropping a session kills the publisher at once
}

}  // namespace

// One scale serves both sides, so the shape is kept up to rounding. For 2560 × 1440 with a limit
// of 1080, the candidates are 0.75, 1.5 and 1, and 0.75 gives 1920 × 1080. Each side is halved,
// rounded and doubled to make it even; the floor of 8 before doubling gives the minimum of 16.
StreamSize stream_size(uint32_t width, uint32_t height, uint32_t max_height) {
    double W = std::max(width, 16u), H = std::max(height, 16u), M = std::max(max_height, 16u);
    double s = std::min({M / H, 3840.0 / W, 1.0});
    auto side = [&](double v) { return 2 * uint32_t(std::max(std::round(s * v * 0.5), 8.0)); };
    return {side(W), side(H)};
}

Live::Live(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
Live::Live(Live&&) noexcept = default;
Live& Live::operator=(Live&& o) noexcept {
    if (this != &o) {
        // The stream held so far moves into a local whose destructor tears it down, after the new
        // parts are in place.
        Live dropped(std::move(*this));
        parts_ = std::move(o.parts_);
    }
    return *this;
}

Live::~Live() {
    // An object that was moved from or finished holds nothing, so it starts no thread.
    if (!parts_ || (!parts_->session && !parts_->encoders)) return;
    // The shared holder keeps the parts reachable from here: if the thread cannot be started, they
    // are torn down on this one.
    auto parts = std::make_shared<std::unique_ptr<Parts>>(std::move(parts_));
    try {
        spawn_unwaited("virodada-stream-teardown", [parts] { teardown(std::move(*parts)); });
    } catch (const std::system_error&) {
        if (*parts) teardown(std::move(*parts));
    }
}

VDStream* Live::encoder() const { return parts_ && parts_->encoders ? parts_->encoders->stream : nullptr; }

stream::StreamSession* Live::session() const { return parts_ ? parts_->session.get() : nullptr; }

// Each step that fails undoes the ones before it, so the caller gets either a complete stream or
// an error with no session left running.
Result<Live> Live::start(const stream::StreamConfig& config, uint32_t width, uint32_t height, uint32_t bitrate_kbps,
                         uint32_t max_height, uint32_t fps, const LiveEnvironment& env) {
    SessionStart start_session = env.start_session ? env.start_session : SessionStart(&stream::StreamSession::start);
    auto session = TRY(start_session(config));
    auto shared = session->shared();
    if (!shared) {
        session->kill_now();
        return fail("the stream session has no frame queue");
    }
    auto feed = std::make_unique<stream::StreamFeed>(std::move(shared));
    StreamSize size = stream_size(width, height, max_height);
    std::vector<char> error(kEncoderErrorSize, '\0');
    // The bitrate is capped before the cast, because a larger unsigned value would turn negative.
    VDStream* encoder = vd_stream_new(feed->sink(), int32_t(size.width), int32_t(size.height), int32_t(fps),
                                      int32_t(std::min<uint32_t>(bitrate_kbps, INT32_MAX)), kAudioKbps, error.data(),
                                      error.size(), env.clock);
    if (!encoder) {
        feed.reset();
        // The last byte is set to zero so that reading the buffer as a string stops inside it.
        error.back() = '\0';
        std::string text(error.data());
        session->kill_now();
        session.reset();
        return fail(text.empty() ? std::string("the live encoder could not be created") : text);
    }
    auto parts = std::make_unique<Parts>();
    parts->session = std::move(session);
    parts->encoders = std::make_unique<Encoders>(encoder, std::move(feed));
    return Live(std::move(parts));
}

// Afterwards `encoder` and `session` give null. If the thread cannot be started, the parts are put
// back and the error is returned, so the stream is still held.
Result<void> Live::finish() {
    auto parts = std::make_shared<std::unique_ptr<Parts>>(std::move(parts_));
    try {
        spawn_unwaited("virodada-stream-finish", [parts] {
            if (!*parts) return;
            if (auto& enc = (*parts)->encoders) {
                int64_t counts[4] = {0, 0, 0, 0};
                // The counts are read while the encoder still exists; the next step frees it.
                vd_stream_counts(enc->stream, counts);
                enc.reset();
                linef("virodada: stream encoder frames={} skipped={} repeated={} audio_restarts={}", counts[0],
                      counts[1], counts[2], counts[3]);
            }
            // The session finishes after the encoder is closed, so no frame arrives behind its
            // end.
            if ((*parts)->session) (*parts)->session->finish();
            (*parts)->session.reset();
        });
        return {};
    } catch (const std::system_error& e) {
        parts_ = std::move(*parts);
        return std::unexpected(Error::from_errno(e.code().value()));
    }
}

// Streams at 30 frames a second. The encoder is attached to the writer here, so the returned
// object must be kept for as long as the writer may feed it.
std::optional<Live> start_live(const std::optional<stream::StreamConfig>& config, uint32_t width, uint32_t height,
                               VDWriter* writer, const LiveEnvironment& env) {
    if (!config) return std::nullopt;
    auto live = Live::start(*config, width, height, config->bitrate_kbps, config->max_height, 30, env);
    if (!live) {
        linef("virodada: stream not started: {}", fmt::format("{:#}", live.error()));
        return std::nullopt;
    }
    vd_writer_attach_stream(writer, live->encoder());
    return std::move(*live);
}

}  // namespace virodada::record::live
