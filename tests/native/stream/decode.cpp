/*
 * Takes encoded frames out of the live encoder's feed while a test waits, then decodes them with
 * libavcodec so that tests can check content as well as timing. Waiting and draining both append
 * to the collector's list, and counting and filtering look at that list alone, so an emitted frame
 * goes unseen until one of them runs. Decoding reads such a list in order with a new decoder per
 * call, so no state carries over between calls.
 */
#include "native/stream/decode.hpp"

#include <gtest/gtest.h>

#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "native/core/ffmpeg.hpp"

namespace vd_test {

StreamPtr open_stream(Collector& c, std::shared_ptr<virodada::media::ManualClock> clock, int fps) {
    char err[512] = {};
    VDStream* s = vd_stream_new(c.sink(), kW, kH, fps, 500, 128, err, sizeof err, std::move(clock));
    EXPECT_NE(s, nullptr) << err;
    return StreamPtr(s);
}

// Checks the condition before taking each frame, so a count is seen at its exact value and later
// frames stay queued. The short timeout lets conditions that depend on no frame, such as a stopped
// stream, be checked again.
bool Collector::wait(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        if (auto f = shared->next_frame(std::chrono::milliseconds(5))) frames.push_back(std::move(*f));
    }
    return true;
}

void Collector::drain() {
    while (auto f = shared->next_frame(std::chrono::milliseconds(0))) frames.push_back(std::move(*f));
}

std::vector<Frame> Collector::of_kind(uint8_t kind) const {
    std::vector<Frame> out;
    for (const auto& f : frames)
        if (f.kind == kind) out.push_back(f);
    return out;
}

StderrCapture::StderrCapture() { testing::internal::CaptureStderr(); }
StderrCapture::~StderrCapture() { take(); }
std::string StderrCapture::take() {
    // GoogleTest allows one stderr capture at a time and ends it on reading, so the flag keeps the
    // destructor from reading again after an explicit take.
    if (taken) return {};
    taken = true;
    return testing::internal::GetCapturedStderr();
}

namespace {

struct Decoder {
    virodada::media::CodecPtr c;  // none when the decoder would not open
    virodada::media::PacketPtr pkt{av_packet_alloc()};
    virodada::media::FramePtr frame{av_frame_alloc()};
    Decoder(AVCodecID id, const std::vector<uint8_t>& extradata) {
        const AVCodec* codec = avcodec_find_decoder(id);
        c.reset(avcodec_alloc_context3(codec));
        if (!extradata.empty()) {
            // libavcodec frees this with the context, so it must come from its own allocator, and
            // its parsers may read past the end, hence the zeroed padding.
            c->extradata = static_cast<uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
            std::copy(extradata.begin(), extradata.end(), c->extradata);
            c->extradata_size = int(extradata.size());
        }
        if (avcodec_open2(c.get(), codec, nullptr) < 0) c.reset();
    }
    // Sends one packet (none flushes) and hands every frame out.
    void decode(const std::vector<uint8_t>* data, int64_t pts, const std::function<void(AVFrame*)>& on) {
        if (!c) return;
        if (data) {
            av_new_packet(pkt.get(), int(data->size()));
            std::copy(data->begin(), data->end(), pkt->data);
            pkt->pts = pts;
            avcodec_send_packet(c.get(), pkt.get());
            av_packet_unref(pkt.get());
        } else {
            // A null packet starts draining, after which the decoder accepts no more input, so
            // this call comes last.
            avcodec_send_packet(c.get(), nullptr);
        }
        while (avcodec_receive_frame(c.get(), frame.get()) == 0) {
            on(frame.get());
            av_frame_unref(frame.get());
        }
    }
};

}  // namespace

std::vector<Picture> decode_video(const std::vector<Frame>& frames) {
    std::vector<Picture> out;
    Decoder d(AV_CODEC_ID_H264, {});
    auto take = [&](AVFrame* f) {
        Picture p{f->width, f->height, bool(f->key_frame), f->pts, 0};
        double sum = 0;
        // Goes row by row because linesize can exceed the width; padding must not enter the mean.
        for (int y = 0; y < f->height; ++y)
            for (int x = 0; x < f->width; ++x) sum += f->data[0][size_t(y) * f->linesize[0] + x];
        p.luma = sum / (double(f->width) * f->height);
        out.push_back(p);
    };
    std::vector<uint8_t> config;
    for (const auto& f : frames) {
        if (f.kind == kStreamParameterSets) config = bytes_of(f.payload);
        if (f.kind != kStreamVideo) continue;
        std::vector<uint8_t> data = config;
        auto payload = bytes_of(f.payload);
        data.insert(data.end(), payload.begin(), payload.end());
        // Each parameter set goes in front of one access unit only.
        config.clear();
        d.decode(&data, f.time_ns, take);
    }
    d.decode(nullptr, 0, take);
    return out;
}

std::vector<float> decode_audio(const std::vector<Frame>& frames) {
    std::vector<float> out;
    std::vector<uint8_t> asc;
    for (const auto& f : frames)
        if (f.kind == kStreamAudioConfig) asc = bytes_of(f.payload);
    Decoder d(AV_CODEC_ID_AAC, asc);
    auto take = [&](AVFrame* f) {
        // FFmpeg's AAC decoder gives planar floats, so the first plane is the left channel.
        const auto* left = reinterpret_cast<const float*>(f->data[0]);
        out.insert(out.end(), left, left + f->nb_samples);
    };
    for (const auto& f : frames)
        if (f.kind == kStreamAudio) {
            auto payload = bytes_of(f.payload);
            d.decode(&payload, f.time_ns, take);
        }
    d.decode(nullptr, 0, take);
    return out;
}

virodada::media::FrameRef test_image(int w, int h, uint8_t level, int box) {
    auto f = virodada::media::make_frame(virodada::media::PixelFormat::BGRA, w, h);
    for (int y = 0; y < h; ++y) {
        uint8_t* p = f->data() + size_t(y) * f->stride();
        for (int x = 0; x < w; ++x) {
            // Boxes are 16-pixel cells numbered row by row, wrapping at the end. At 160x90 there
            // are 10 columns and 5 rows: box 23 covers x 48 to 63 and y 32 to 47, and box 50 is
            // box 0 again. Both sides must be at least 16, or the modulo divides by zero.
            bool in_box = x / 16 == box % (w / 16) && y / 16 == (box / (w / 16)) % (h / 16);
            uint8_t v = in_box ? 250 : level;
            p[4 * x] = p[4 * x + 1] = p[4 * x + 2] = v;
            p[4 * x + 3] = 255;
        }
    }
    return f;
}

}  // namespace vd_test
