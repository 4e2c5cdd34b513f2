#include "record/live.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "base/thread.hpp"

namespace virodada::record::live {

// The publisher session and the encoder the writer feeds. The encoder is
// released before the session, so no frame reaches a session that is gone.
struct Live::Parts {
    std::unique_ptr<stream::StreamSession> session;
    std::shared_ptr<VDStreamSink> encoder;
};

namespace {

void teardown(std::unique_ptr<Live::Parts> parts) {
    parts->encoder.reset();
    parts->session.reset();  // dropping a session kills the publisher at once
}

}  // namespace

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
        Live dropped(std::move(*this));
        parts_ = std::move(o.parts_);
    }
    return *this;
}

Live::~Live() {
    if (!parts_ || (!parts_->session && !parts_->encoder)) return;
    auto parts = std::make_shared<std::unique_ptr<Parts>>(std::move(parts_));
    try {
        spawn_named("virodada-stream-teardown", [parts] { teardown(std::move(*parts)); }).detach();
    } catch (const std::system_error&) {
        if (*parts) teardown(std::move(*parts));
    }
}

std::shared_ptr<VDStreamSink> Live::sink() const { return parts_ ? parts_->encoder : nullptr; }

Result<Live> Live::start(const stream::StreamConfig& config, uint32_t width, uint32_t height, uint32_t bitrate_kbps,
                         uint32_t max_height, uint32_t fps) {
    auto session = TRY(stream::StreamSession::start(config));
    StreamSize size = stream_size(width, height, max_height);
    (void)size;
    (void)bitrate_kbps;
    (void)fps;
    // The live encoder is made here once it exists in this build; until then
    // a session never starts (see standin.hpp), so this is not reached.
    session->kill_now();
    return fail("the live encoder is not available in this build yet");
}

Result<std::thread> Live::finish() {
    auto parts = std::make_shared<std::unique_ptr<Parts>>(std::move(parts_));
    try {
        return spawn_named("virodada-stream-finish", [parts] {
            if (!*parts) return;
            (*parts)->encoder.reset();
            if ((*parts)->session) (*parts)->session->finish();
            (*parts)->session.reset();
        });
    } catch (const std::system_error& e) {
        parts_ = std::move(*parts);
        return std::unexpected(Error::from_errno(e.code().value()));
    }
}

std::optional<Live> start_live(const std::optional<stream::StreamConfig>& config, uint32_t width, uint32_t height,
                               VDWriter* writer) {
    if (!config) return std::nullopt;
    auto live = Live::start(*config, width, height, config->bitrate_kbps, config->max_height, 30);
    if (!live) {
        std::fprintf(stderr, "virodada: stream not started: %s\n", fmt::format("{:#}", live.error()).c_str());
        return std::nullopt;
    }
    vd_writer_attach_stream(writer, live->sink());
    return std::move(*live);
}

}  // namespace virodada::record::live
