// Decode of a take's enabled audio track and the listing of its tracks.

#include <cstring>
#include <exception>
#include <limits>
#include <thread>

#include "base/channel.hpp"
#include "base/thread.hpp"
#include "native/loudness/loudness.h"
#include "native/loudness/run.hpp"

namespace virodada::native::loudness {
namespace {

// Frames handed to the callback at a time, and blocks that may wait for it.
constexpr size_t kBlockFrames = 4096;
constexpr size_t kWaitingBlocks = 8;

// The callback's work (metering, a trial of the limiter) costs about as much
// as the decoding, so it runs on a thread of its own behind a short queue of
// blocks, in the order they were decoded. A callback that fails, or a run
// that is given up, closes the queue, which stops the decoding.
class Handoff {
public:
    Handoff(Run& run, vd_loudness_block_fn callback, void* context) : run_(run) {
        auto [tx, rx] = Channel<std::vector<float>>::make(kWaitingBlocks);
        tx_ = std::move(tx);
        pending_.reserve(kBlockFrames * kChannels);
        thread_ = spawn_named("virodada.loudness.measure",
                              [this, rx = std::move(rx), callback, context]() mutable {
                                  take(rx, callback, context);
                              });
    }
    Handoff(const Handoff&) = delete;
    Handoff& operator=(const Handoff&) = delete;
    // Lets the callback finish what is queued; nothing here may throw.
    ~Handoff() {
        tx_.reset();
        if (thread_.joinable()) thread_.join();
    }

    // The block being filled; full blocks go to the callback. False once
    // the callback can take nothing more.
    std::vector<float>& pending() { return pending_; }
    bool hand_full() { return pending_.size() < kBlockFrames * kChannels || send(); }

    // Hands over the rest and waits until the callback has had every block;
    // false when it failed.
    bool finish() {
        if (thread_.joinable()) {
            if (!pending_.empty()) send();
            tx_.reset();
            thread_.join();
        }
        return !failed_;
    }

private:
    bool send() {
        std::vector<float> next;
        next.reserve(kBlockFrames * kChannels);
        std::swap(next, pending_);
        return tx_.send(std::move(next));
    }

    void take(Channel<std::vector<float>>::Receiver& rx, vd_loudness_block_fn callback, void* context) {
        for (;;) {
            auto got = rx.recv();
            if (got.status != RecvStatus::Got || run_.stopped) return;
            const std::vector<float>& block = *got.value;
            int more = callback(context, block.data(), static_cast<int64_t>(block.size() / kChannels));
            run_.steps++;
            if (more == 0) {
                failed_ = true;
                return;  // dropping the receiver stops the decoder's sends
            }
        }
    }

    Run& run_;
    Channel<std::vector<float>>::Sender tx_;
    std::vector<float> pending_;
    std::atomic<bool> failed_{false};
    std::thread thread_;
};

// Appends every frame the decoder has ready to the handoff; false with
// `failure` set, or with it empty when the callback stopped taking blocks.
bool drain_decoder(AVCodecContext* dec, AVFrame* frame, PcmCopier& pcm, Handoff& handoff, std::string& failure) {
    for (;;) {
        int rc = avcodec_receive_frame(dec, frame);
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
        if (rc < 0) {
            failure = "Audio decode did not complete: " + av_error_text(rc);
            return false;
        }
        bool ok = pcm.copy(frame, handoff.pending(), failure);
        av_frame_unref(frame);
        if (!ok || !handoff.hand_full()) return false;
    }
}

// Reads and decodes the track into the handoff: 1 at the end of the audio,
// -1 with `failure` set (empty when the callback stopped taking blocks).
int decode_track(Run& run, AVFormatContext* input, int index, Handoff& handoff, std::string& failure) {
    CodecPtr dec = open_decoder(input->streams[index], run);
    PacketPtr pkt(av_packet_alloc());
    FramePtr frame(av_frame_alloc());
    if (!dec || !pkt || !frame) {
        failure = "Cannot decode the audio track";
        return -1;
    }
    PcmCopier pcm(input->streams[index]->time_base);
    for (;;) {
        if (run.stopped) return -1;
        run.steps++;
        int rc = av_read_frame(input, pkt.get());
        run.steps++;
        if (rc == AVERROR_EOF) break;
        if (rc < 0) {
            failure = run.stopped || run.read_cancelled ? "Audio decode did not complete"
                                                         : "Audio decode did not complete: " + av_error_text(rc);
            return -1;
        }
        if (pkt->stream_index != index) {
            av_packet_unref(pkt.get());
            continue;
        }
        rc = avcodec_send_packet(dec.get(), pkt.get());
        av_packet_unref(pkt.get());
        if (rc < 0 && rc != AVERROR(EAGAIN)) {
            failure = "Audio decode did not complete: " + av_error_text(rc);
            return -1;
        }
        if (!drain_decoder(dec.get(), frame.get(), pcm, handoff, failure)) return -1;
    }
    avcodec_send_packet(dec.get(), nullptr);
    if (!drain_decoder(dec.get(), frame.get(), pcm, handoff, failure)) return -1;
    if (!pcm.flush(handoff.pending(), failure)) return -1;
    return 1;
}

void decode_work(const std::shared_ptr<Run>& run, const char* path, vd_loudness_block_fn callback,
                 void* context) {
    InputPtr input = open_tracks(path, run);
    if (!input) {
        run->result = -1;
        return;
    }
    int index = mixed_track(input.get());
    if (index < 0) {
        run->result = 0;
        return;
    }
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        if (static_cast<int>(i) != index) input->streams[i]->discard = AVDISCARD_ALL;
    }
    Handoff handoff(*run, callback, context);
    std::string failure;
    int result = decode_track(*run, input.get(), index, handoff, failure);
    // The callback's failure came earlier in the audio than anything the
    // decoder, which runs ahead of it, met since.
    if (!handoff.finish()) {
        run->fail("Audio analysis failed");
        result = -1;
    } else if (result < 0) {
        run->fail(failure);
    }
    run->result = result;
}

uint32_t media_type(AVMediaType type) {
    switch (type) {
    case AVMEDIA_TYPE_VIDEO: return 0x76696465;     // 'vide'
    case AVMEDIA_TYPE_AUDIO: return 0x736F756E;     // 'soun'
    case AVMEDIA_TYPE_SUBTITLE: return 0x7362746C;  // 'sbtl'
    case AVMEDIA_TYPE_DATA: return 0x6D657461;      // 'meta'
    default: return 0;
    }
}

struct Span {
    int64_t count = 0;
    int64_t start = std::numeric_limits<int64_t>::max();
    int64_t end = std::numeric_limits<int64_t>::min();
    bool open = false;  // the last sample read gave no duration
};

template <class T>
void put(uint8_t* base, size_t offset, T value) {
    std::memcpy(base + offset, &value, sizeof value);
}

// Counts every track's samples and finds the span it presents: from the
// first sample after any priming the file asks to skip, to the end of the
// last sample before any padding it asks to drop.
void inspect_work(const std::shared_ptr<Run>& run, const char* path, uint8_t* out) {
    InputPtr input = open_tracks(path, run);
    if (!input) return;
    if (input->nb_streams > VD_LOUDNESS_MAX_TRACKS) {
        run->fail("Too many tracks");
        return;
    }
    std::vector<Span> spans(input->nb_streams);
    PacketPtr pkt(av_packet_alloc());
    if (!pkt) {
        run->fail("Cannot read the take's tracks: out of memory");
        return;
    }
    for (;;) {
        if (run->stopped) {
            run->fail("Reading the take's tracks stopped making progress");
            return;
        }
        int rc = av_read_frame(input.get(), pkt.get());
        run->steps++;
        if (rc == AVERROR_EOF) break;
        if (rc < 0) {
            run->fail("Cannot read the take's tracks: " + av_error_text(rc));
            return;
        }
        if (static_cast<size_t>(pkt->stream_index) >= spans.size()) {
            // A stream that turned up after the header is not one of the tracks.
            av_packet_unref(pkt.get());
            continue;
        }
        const AVStream* st = input->streams[pkt->stream_index];
        Span& s = spans[pkt->stream_index];
        int64_t pts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
        if (pts != AV_NOPTS_VALUE) {
            int64_t skip = 0, pad = 0;
            size_t size = 0;
            const uint8_t* side = av_packet_get_side_data(pkt.get(), AV_PKT_DATA_SKIP_SAMPLES, &size);
            int rate = st->codecpar->sample_rate;
            if (side && size >= 8 && rate > 0) {
                uint32_t a = 0, b = 0;
                std::memcpy(&a, side, 4);
                std::memcpy(&b, side + 4, 4);
                skip = av_rescale_q(a, AVRational{1, rate}, st->time_base);
                pad = av_rescale_q(b, AVRational{1, rate}, st->time_base);
            }
            s.start = std::min(s.start, pts + skip);
            s.end = std::max(s.end, pts + pkt->duration - pad);
        }
        s.open = pkt->duration <= 0;
        s.count++;
        av_packet_unref(pkt.get());
    }
    std::memset(out, 0, VD_LOUDNESS_INSPECTION_SIZE);
    put<int32_t>(out, 0, static_cast<int32_t>(input->nb_streams));
    double longest = -1;
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        const AVStream* st = input->streams[i];
        Span s = spans[i];
        // A fragmented take's samples come without durations; its last one
        // lasts to the end the track is given, as the rewrite copies it.
        if (s.open && s.start <= s.end && st->duration != AV_NOPTS_VALUE && st->duration > s.end) s.end = st->duration;
        if (s.start > s.end) s.start = s.end = 0;
        // Times go out as (value, timescale); FFmpeg's MP4 time bases are 1/timescale.
        int64_t num = st->time_base.num > 0 ? st->time_base.num : 1;
        int32_t scale = st->time_base.den;
        uint8_t* rec = out + 24 + 48 * i;
        put<uint32_t>(rec, 0, media_type(st->codecpar->codec_type));
        rec[4] = (st->disposition & AV_DISPOSITION_DEFAULT) ? 1 : 0;
        put<int64_t>(rec, 8, s.count);
        put<int64_t>(rec, 16, s.start * num);
        put<int32_t>(rec, 24, scale);
        put<int64_t>(rec, 32, (s.end - s.start) * num);
        put<int32_t>(rec, 40, scale);
        double end = scale > 0 ? static_cast<double>(s.end * num) / scale : 0;
        if (end > longest) {
            longest = end;
            put<int64_t>(out, 8, s.end * num);
            put<int32_t>(out, 16, scale);
        }
    }
    run->result = 1;
}

}  // namespace
}  // namespace virodada::native::loudness

using namespace virodada::native::loudness;

extern "C" int vd_loudness_decode(const char* path, vd_loudness_block_fn block, void* context,
                                  double stall_limit, char* error, size_t error_size) {
    if (!path || !block) {
        write_error(error, error_size, "Invalid arguments");
        return -1;
    }
    try {
        auto run = std::make_shared<Run>();
        std::string owned(path);
        auto cancel = [run] { run->read_cancelled = true; };
        int watch = watched(run, stall_limit, cancel, [run, owned, block, context] {
            decode_work(run, owned.c_str(), block, context);
        });
        if (watch != 1) {
            write_error(error, error_size, "Reading the take's audio stopped making progress");
            return watch == 0 ? -1 : -2;
        }
        if (run->result >= 0) return run->result;
        write_error(error, error_size, run->failure());
        return -1;
    } catch (const std::exception& e) {
        write_error(error, error_size, e.what());
        return -2;
    }
}

extern "C" bool vd_loudness_inspect(const char* path, void* result, double stall_limit, char* error,
                                    size_t error_size) {
    if (!path || !result) {
        write_error(error, error_size, "Invalid arguments");
        return false;
    }
    try {
        auto run = std::make_shared<Run>();
        std::string owned(path);
        // The work fills a buffer of its own, so a stalled inspection that
        // ends later never writes into the caller's memory.
        auto filled = std::make_shared<std::vector<uint8_t>>(VD_LOUDNESS_INSPECTION_SIZE);
        int watch = watched(run, stall_limit, nullptr, [run, owned, filled] {
            inspect_work(run, owned.c_str(), filled->data());
        });
        if (watch != 1) {
            write_error(error, error_size, "Reading the take's tracks stopped making progress");
            return false;
        }
        if (run->result != 1) {
            write_error(error, error_size, run->failure());
            return false;
        }
        std::memcpy(result, filled->data(), VD_LOUDNESS_INSPECTION_SIZE);
        return true;
    } catch (const std::exception& e) {
        write_error(error, error_size, e.what());
        return false;
    }
}
