// Rewrite of a take: the enabled audio track goes through the caller's
// processing and is encoded again, every other track is copied packet for
// packet. The demuxer runs on the work queue and hands each packet to its
// track's own queue; the muxer is shared under a lock.

#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>

#include "native/loudness/loudness.h"
#include "native/loudness/run.hpp"

namespace virodada::native::loudness {
namespace {

// Packets a track's queue may hold before the demuxer waits for it; keeps
// the tracks roughly in step so the muxer need not buffer much.
constexpr int kMaxQueued = 64;
constexpr int kFrameSize = 1024;
// Frames the processed track may have waiting for its encoder.
constexpr int kMaxEncoding = 32;

struct Pump {
    explicit Pump(int i) : index(i) {}
    int index;
    bool processed = false;
    bool flushed = false;
    bool ended = false;  // on the pump's queue: nothing more is taken
    bool done = false;   // counted as finished
    AVStream* in = nullptr;
    AVStream* out = nullptr;
    media::SerialQueue queue{"virodada.loudness.track"};
    std::atomic<int> queued{0};
    // Copied tracks only: the packet read last, written once the next one
    // (or the end of the track) says how long it lasts.
    PacketPtr held;
    int64_t decoded = 0;
    int64_t written = 0;
    std::string failure;
    // Processed track only.
    CodecPtr dec;
    CodecPtr enc;
    std::unique_ptr<PcmCopier> pcm;
    FramePtr frame;
    PacketPtr packet;
    std::vector<float> block;
    std::vector<float> fifo;  // processed frames not yet handed to the encoder
    // The encoder is the slowest step of a rewrite, so it runs on a queue of
    // its own behind the processing; it finishes the pump.
    std::unique_ptr<media::SerialQueue> encoder;
    std::atomic<int> encoding{0};
    std::atomic<bool> encode_failed{false};
    std::string encode_failure;  // written on the encoder's queue
    std::mutex room_mu;
    std::condition_variable room;
};

struct Rewrite : std::enable_shared_from_this<Rewrite> {
    std::shared_ptr<Run> run;
    std::string destination;
    vd_loudness_process_fn process = nullptr;
    void* context = nullptr;
    InputPtr input;
    OutputPtr output;
    std::vector<std::unique_ptr<Pump>> pumps;
    std::mutex mux;
    std::atomic<bool> writer_failed{false};
    std::string writer_error;  // under `mux`
    bool read_complete = false;
    std::string read_error;
    media::Latch pumps_done;
    media::Latch written;
    // The demuxer waits here while a track's queue is full.
    std::mutex room_mu;
    std::condition_variable room;
    bool trailer_ok = false;
    std::string trailer_error;
};

std::string writer_error(Rewrite& rw) {
    std::lock_guard lock(rw.mux);
    return rw.writer_error;
}

void finish_pump(Rewrite& rw, Pump& p) {
    if (p.done) return;
    p.done = true;
    if (rw.run->remaining.fetch_sub(1) == 1) rw.pumps_done.signal();
}

void write_packet(Rewrite& rw, AVPacket* pkt, std::string& failure) {
    std::lock_guard lock(rw.mux);
    int rc = av_interleaved_write_frame(rw.output.get(), pkt);
    if (rc < 0) {
        if (rw.writer_error.empty()) rw.writer_error = av_error_text(rc);
        rw.writer_failed = true;
        failure = rw.writer_error.empty() ? "Append failed" : rw.writer_error;
    }
    rw.run->steps++;
}

// On the encoder's queue: writes every packet the encoder has ready.
void drain_encoder(Rewrite& rw, Pump& p) {
    for (;;) {
        int rc = avcodec_receive_packet(p.enc.get(), p.packet.get());
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
        if (rc < 0) {
            p.encode_failure = "Build processed audio: " + av_error_text(rc);
            p.encode_failed = true;
            return;
        }
        av_packet_rescale_ts(p.packet.get(), p.enc->time_base, p.out->time_base);
        p.packet->stream_index = p.out->index;
        write_packet(rw, p.packet.get(), p.encode_failure);
        av_packet_unref(p.packet.get());
        if (!p.encode_failure.empty()) {
            p.encode_failed = true;
            return;
        }
    }
}

// Queues a frame for the encoder (null: the end), then waits while the
// encoder is too far behind.
void queue_encode(Rewrite& rw, Pump& p, FramePtr frame) {
    p.encoding++;
    // Shared, because queued work must be copyable.
    p.encoder->async([self = rw.shared_from_this(), &p, owned = std::shared_ptr<AVFrame>(std::move(frame))] {
        if (!p.encode_failed && !self->run->stopped) {
            int rc = avcodec_send_frame(p.enc.get(), owned.get());
            if (rc < 0) {
                p.encode_failure = "Build processed audio: " + av_error_text(rc);
                p.encode_failed = true;
            } else {
                drain_encoder(*self, p);
            }
        }
        std::lock_guard lock(p.room_mu);
        p.encoding--;
        p.room.notify_all();
    });
    std::unique_lock lock(p.room_mu);
    while (p.encoding.load() > kMaxEncoding && !rw.run->stopped) {
        p.room.wait_for(lock, std::chrono::milliseconds(50));
    }
}

// On the pump's queue: takes nothing more; a processed pump is counted as
// finished once its encoder has caught up.
void end_pump(Rewrite& rw, Pump& p) {
    if (p.ended) return;
    p.ended = true;
    if (!p.processed) {
        finish_pump(rw, p);
        return;
    }
    p.encoder->async([self = rw.shared_from_this(), &p] { finish_pump(*self, p); });
}

// Hands `count` frames from the front of the fifo to the encoder, timed at
// the frames written so far, so the new track starts at 0 without gaps.
bool encode_frames(Rewrite& rw, Pump& p, int count) {
    FramePtr f(av_frame_alloc());
    if (!f) {
        p.failure = "Build processed audio: out of memory";
        return false;
    }
    f->nb_samples = count;
    f->format = AV_SAMPLE_FMT_FLTP;
    f->sample_rate = kRate;
    av_channel_layout_copy(&f->ch_layout, &p.enc->ch_layout);
    int rc = av_frame_get_buffer(f.get(), 0);
    if (rc < 0) {
        p.failure = "Build processed audio: " + av_error_text(rc);
        return false;
    }
    auto* l = reinterpret_cast<float*>(f->data[0]);
    auto* r = reinterpret_cast<float*>(f->data[1]);
    for (int i = 0; i < count; ++i) {
        l[i] = p.fifo[2 * i];
        r[i] = p.fifo[2 * i + 1];
    }
    p.fifo.erase(p.fifo.begin(), p.fifo.begin() + 2 * count);
    f->pts = p.written;
    p.written += count;
    queue_encode(rw, p, std::move(f));
    return !p.encode_failed;
}

bool take_processed(Rewrite& rw, Pump& p, int64_t produced, const float* frames) {
    if (produced < 0) {
        p.failure = "Audio processing failed";
        return false;
    }
    if (produced == 0) return true;
    p.fifo.insert(p.fifo.end(), frames, frames + produced * kChannels);
    while (p.fifo.size() >= static_cast<size_t>(kFrameSize * kChannels)) {
        if (!encode_frames(rw, p, kFrameSize)) return false;
    }
    return true;
}

bool process_decoded(Rewrite& rw, Pump& p) {
    for (;;) {
        int rc = avcodec_receive_frame(p.dec.get(), p.frame.get());
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
        if (rc < 0) {
            p.failure = "Cannot decode the audio track: " + av_error_text(rc);
            return false;
        }
        p.block.clear();
        bool ok = p.pcm->copy(p.frame.get(), p.block, p.failure);
        av_frame_unref(p.frame.get());
        if (!ok) return false;
        if (p.block.empty()) continue;
        int64_t n = static_cast<int64_t>(p.block.size() / kChannels);
        p.decoded += n;
        const float* out = nullptr;
        int64_t produced = rw.process(rw.context, p.block.data(), n, &out);
        if (!take_processed(rw, p, produced, out)) return false;
    }
}

// A fragmented take's samples are read without durations. Copied as they
// are, the last one gets no length in the new file, whose edit then ends
// where that sample starts, so readers drop it or mark it as not shown.
// Each copied packet lasts until the next one, the last until the end the
// source gives its track.
void copy_held(Rewrite& rw, Pump& p, int64_t next_dts) {
    AVPacket* held = p.held.get();
    if (!held || (!held->data && !held->side_data_elems)) return;
    if (held->duration <= 0) {
        int64_t at = held->dts != AV_NOPTS_VALUE ? held->dts : held->pts;
        int64_t end = next_dts != AV_NOPTS_VALUE ? next_dts : p.in->duration;
        if (at != AV_NOPTS_VALUE && end != AV_NOPTS_VALUE && end > at) held->duration = end - at;
    }
    av_packet_rescale_ts(held, p.in->time_base, p.out->time_base);
    held->stream_index = p.out->index;
    held->pos = -1;
    write_packet(rw, held, p.failure);
    av_packet_unref(held);
}

void pump_packet(Rewrite& rw, Pump& p, AVPacket* pkt) {
    if (p.ended || rw.run->stopped) return;
    if (!p.processed) {
        copy_held(rw, p, pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts);
        if (p.failure.empty()) av_packet_move_ref(p.held.get(), pkt);
    } else {
        rw.run->steps++;
        int rc = avcodec_send_packet(p.dec.get(), pkt);
        if (rc < 0 && rc != AVERROR(EAGAIN)) p.failure = "Cannot decode the audio track: " + av_error_text(rc);
        else process_decoded(rw, p);
        rw.run->steps++;
    }
    if (!p.failure.empty() || p.encode_failed) end_pump(rw, p);
}

void pump_end(Rewrite& rw, Pump& p) {
    if (p.ended) return;
    if (rw.run->stopped) {
        end_pump(rw, p);
        return;
    }
    if (p.processed) {
        bool ok = true;
        avcodec_send_packet(p.dec.get(), nullptr);
        ok = process_decoded(rw, p);
        if (ok) {
            p.block.clear();
            ok = p.pcm->flush(p.block, p.failure);
            if (ok && !p.block.empty()) {
                int64_t n = static_cast<int64_t>(p.block.size() / kChannels);
                p.decoded += n;
                const float* out = nullptr;
                int64_t produced = rw.process(rw.context, p.block.data(), n, &out);
                ok = take_processed(rw, p, produced, out);
            }
        }
        if (ok) {
            p.flushed = true;
            const float* out = nullptr;
            int64_t produced = rw.process(rw.context, nullptr, 0, &out);
            ok = take_processed(rw, p, produced, out);
        }
        if (ok && !p.fifo.empty()) ok = encode_frames(rw, p, static_cast<int>(p.fifo.size() / kChannels));
        if (ok) queue_encode(rw, p, nullptr);
        if (ok && p.written != p.decoded) p.failure = "Processed audio length changed";
    } else {
        copy_held(rw, p, AV_NOPTS_VALUE);
    }
    rw.run->steps++;
    end_pump(rw, p);
}

void demux(const std::shared_ptr<Rewrite>& rw) {
    Run& run = *rw->run;
    for (;;) {
        if (run.stopped) break;
        for (auto& p : rw->pumps) {
            std::unique_lock lock(rw->room_mu);
            while (p->queued.load() > kMaxQueued && !run.stopped) {
                rw->room.wait_for(lock, std::chrono::milliseconds(50));
            }
        }
        if (run.stopped) break;
        PacketPtr pkt(av_packet_alloc());
        if (!pkt) {
            rw->read_error = "Cannot read the take: out of memory";
            break;
        }
        int rc = av_read_frame(rw->input.get(), pkt.get());
        run.steps++;
        if (rc == AVERROR_EOF) {
            rw->read_complete = true;
            break;
        }
        if (rc < 0) {
            rw->read_error = "Cannot read the take: " + av_error_text(rc);
            break;
        }
        // A stream that turned up after the header has no track to go to.
        if (pkt->stream_index < 0 || static_cast<size_t>(pkt->stream_index) >= rw->pumps.size()) continue;
        Pump& p = *rw->pumps[pkt->stream_index];
        p.queued++;
        p.queue.async([rw, &p, owned = std::shared_ptr<AVPacket>(std::move(pkt))] {
            pump_packet(*rw, p, owned.get());
            if (p.queued.fetch_sub(1) == kMaxQueued + 1) {
                std::lock_guard lock(rw->room_mu);
                rw->room.notify_all();
            }
        });
    }
    for (auto& p : rw->pumps) {
        Pump* pump = p.get();
        pump->queue.async([rw, pump] { pump_end(*rw, *pump); });
    }
}

bool add_pump(Rewrite& rw, unsigned i, bool processed, int bit_rate) {
    Run& run = *rw.run;
    AVStream* in = rw.input->streams[i];
    auto pump = std::make_unique<Pump>(static_cast<int>(i));
    pump->processed = processed;
    pump->in = in;
    pump->out = avformat_new_stream(rw.output.get(), nullptr);
    const char* kind = av_get_media_type_string(in->codecpar->codec_type);
    std::string cannot = std::string("Cannot copy a ") + (kind ? kind : "data") + " track";
    if (!pump->out) {
        run.fail(cannot);
        return false;
    }
    if (processed) {
        pump->dec = open_decoder(in, run);
        if (!pump->dec) return false;
        const AVCodec* aac = avcodec_find_encoder_by_name("aac");
        pump->enc.reset(aac ? avcodec_alloc_context3(aac) : nullptr);
        if (!pump->enc) {
            run.fail(cannot);
            return false;
        }
        AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
        av_channel_layout_copy(&pump->enc->ch_layout, &stereo);
        pump->enc->sample_rate = kRate;
        pump->enc->sample_fmt = AV_SAMPLE_FMT_FLTP;
        pump->enc->bit_rate = bit_rate;
        pump->enc->time_base = AVRational{1, kRate};
        if (rw.output->oformat->flags & AVFMT_GLOBALHEADER) pump->enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        // The fast coder: several times quicker than the default two-loop
        // search, and transparent at the bit rates the pass uses.
        media::DictPtr enc_opts = media::make_dict({{"aac_coder", "fast"}});
        int rc = avcodec_open2(pump->enc.get(), aac, media::in_out(enc_opts));
        if (rc < 0 || avcodec_parameters_from_context(pump->out->codecpar, pump->enc.get()) < 0) {
            run.fail(cannot + ": " + av_error_text(rc));
            return false;
        }
        pump->out->time_base = pump->enc->time_base;
        pump->pcm = std::make_unique<PcmCopier>(in->time_base);
        // Reserved so the buffers never have a null data pointer, which the
        // standard copy helpers may not be handed even for zero elements.
        pump->fifo.reserve(kFrameSize * kChannels * 16);
        pump->block.reserve(kFrameSize * kChannels * 16);
        pump->encoder = std::make_unique<media::SerialQueue>("virodada.loudness.encode");
        pump->frame.reset(av_frame_alloc());
        pump->packet.reset(av_packet_alloc());
        if (!pump->frame || !pump->packet) {
            run.fail(cannot);
            return false;
        }
    } else {
        if (avcodec_parameters_copy(pump->out->codecpar, in->codecpar) < 0) {
            run.fail(cannot);
            return false;
        }
        pump->out->codecpar->codec_tag = 0;
        pump->out->time_base = in->time_base;
        pump->held.reset(av_packet_alloc());
        if (!pump->held) {
            run.fail(cannot);
            return false;
        }
    }
    // Enabled flag, metadata (language, handler name) and the display matrix
    // go over with the track.
    pump->out->disposition = in->disposition;
    av_dict_copy(&pump->out->metadata, in->metadata, 0);
    for (int s = 0; s < in->nb_side_data; ++s) {
        const AVPacketSideData& sd = in->side_data[s];
        uint8_t* data = av_stream_new_side_data(pump->out, sd.type, sd.size);
        if (data) std::memcpy(data, sd.data, sd.size);
    }
    rw.pumps.push_back(std::move(pump));
    return true;
}

void setup(const std::shared_ptr<Rewrite>& rw, const std::string& source, int bit_rate) {
    Run& run = *rw->run;
    rw->input = open_tracks(source.c_str(), rw->run);
    if (!rw->input) return;
    int processed = -1;
    if (rw->process) {
        processed = mixed_track(rw->input.get());
        if (processed < 0) {
            run.fail("The take has no enabled audio track");
            return;
        }
    }
    if (run.stopped) {
        run.fail("The rewrite was given up");
        return;
    }
    auto made = media::alloc_output("mp4", rw->destination.c_str());
    if (!made) {
        run.fail("Cannot open the take for rewriting: " + made.error().message());
        return;
    }
    rw->output = std::move(*made);
    AVFormatContext* out = rw->output.get();
    run.steps++;
    av_dict_copy(&out->metadata, rw->input->metadata, 0);
    for (unsigned i = 0; i < rw->input->nb_streams; ++i) {
        if (!add_pump(*rw, i, static_cast<int>(i) == processed, bit_rate)) return;
    }
    if (rw->pumps.empty()) {
        run.fail("The take has no tracks");
        return;
    }
    int rc = avio_open2(&out->pb, rw->destination.c_str(), AVIO_FLAG_WRITE, &rw->input->interrupt_callback, nullptr);
    if (rc < 0) {
        run.fail("Cannot open the take for rewriting: " + av_error_text(rc));
        return;
    }
    run.steps++;
    if (run.stopped) {
        run.fail("The rewrite was given up");
        return;
    }
    // An unfragmented file with its index in front, so players can start it
    // before it has been read to the end.
    media::DictPtr opts = media::make_dict({{"movflags", "+faststart"}});
    rc = avformat_write_header(out, media::in_out(opts));
    if (rc < 0) {
        run.fail("Cannot write the rewrite: " + av_error_text(rc));
        return;
    }
    run.steps++;
    run.result = 1;
}

void finish_writing(const std::shared_ptr<Rewrite>& rw) {
    std::lock_guard lock(rw->mux);
    AVFormatContext* out = rw->output.get();
    int rc = av_write_trailer(out);
    int err = out->pb ? out->pb->error : 0;
    int closed = avio_closep(&out->pb);
    if (rc >= 0 && err >= 0 && closed >= 0) {
        rw->trailer_ok = true;
    } else {
        rw->trailer_error = av_error_text(rc < 0 ? rc : err < 0 ? err : closed);
    }
    if (rw->run->stopped) ::unlink(rw->destination.c_str());
    rw->written.signal();
}

int64_t fingerprint(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<int64_t>(st.st_size) ^ (static_cast<int64_t>(st.st_mtim.tv_sec) << 20) ^
           static_cast<int64_t>(st.st_mtim.tv_nsec);
}

// Drains every queue of the rewrite, each within the grace period.
bool drain_all(Rewrite& rw, double grace) {
    auto limit = std::chrono::duration<double>(grace);
    bool ok = rw.run->work.drain_within(limit);
    for (auto& p : rw.pumps) ok = p->queue.drain_within(limit) && ok;
    for (auto& p : rw.pumps) {
        if (p->encoder) ok = p->encoder->drain_within(limit) && ok;
    }
    return ok;
}

int rewrite(const char* source, const char* destination, int bit_rate, vd_loudness_process_fn process,
            void* context, double stall_limit, char* error, size_t error_size) {
    auto run = std::make_shared<Run>();
    auto rw = std::make_shared<Rewrite>();
    rw->run = run;
    rw->destination = destination;
    rw->process = process;
    rw->context = context;
    double grace = grace_seconds(stall_limit);
    std::string src(source);

    int watch = watched(run, stall_limit, nullptr, [rw, src, bit_rate] { setup(rw, src, bit_rate); });
    if (watch != 1) {
        write_error(error, error_size, "Starting the rewrite stopped making progress");
        return 0;
    }
    if (run->result != 1) {
        write_error(error, error_size, run->failure());
        return 0;
    }

    run->remaining = static_cast<int32_t>(rw->pumps.size());
    run->work.async([rw] { demux(rw); });
    int64_t last = -1;
    double stalled = 0;
    for (;;) {
        if (rw->pumps_done.wait_for(std::chrono::seconds(1))) break;
        int64_t now = run->steps.load();
        stalled = now == last ? stalled + 1 : 0;
        last = now;
        if (rw->writer_failed || stalled >= stall_limit) {
            std::string message = rw->writer_failed ? writer_error(*rw) : "The rewrite stopped making progress";
            if (message.empty()) message = "Writer failed";
            run->stopped = true;
            run->read_cancelled = true;
            bool drained = drain_all(*rw, grace);
            if (!drained) drained = drain_all(*rw, grace);
            write_error(error, error_size, message);
            return drained ? 0 : -1;
        }
    }

    for (auto& p : rw->pumps) {
        const std::string& failure = p->failure.empty() ? p->encode_failure : p->failure;
        if (!failure.empty()) {
            write_error(error, error_size, failure);
            return 0;
        }
    }
    if (!rw->read_complete) {
        write_error(error, error_size, rw->read_error.empty() ? "Source read did not complete" : rw->read_error);
        return 0;
    }
    if (rw->writer_failed) {
        std::string message = writer_error(*rw);
        write_error(error, error_size, message.empty() ? "Writer stopped" : message);
        return 0;
    }

    run->work.async([rw] { finish_writing(rw); });
    int64_t print = fingerprint(rw->destination);
    stalled = 0;
    for (;;) {
        if (rw->written.wait_for(std::chrono::seconds(1))) break;
        int64_t now = fingerprint(rw->destination);
        stalled = now == print ? stalled + 1 : 0;
        print = now;
        if (stalled >= stall_limit) {
            run->stopped = true;
            write_error(error, error_size, "Finishing the rewrite stopped making progress");
            return 0;
        }
    }
    if (!rw->trailer_ok) {
        write_error(error, error_size,
                    rw->trailer_error.empty() ? "Writer did not complete" : rw->trailer_error);
        return 0;
    }
    return 1;
}

}  // namespace
}  // namespace virodada::native::loudness

extern "C" int vd_loudness_rewrite(const char* source, const char* destination, int aac_bit_rate,
                                   vd_loudness_process_fn process, void* context, double stall_limit,
                                   char* error, size_t error_size) {
    if (!source || !destination || aac_bit_rate <= 0) {
        virodada::native::loudness::write_error(error, error_size, "Invalid arguments");
        return 0;
    }
    try {
        return virodada::native::loudness::rewrite(source, destination, aac_bit_rate, process, context,
                                                   stall_limit, error, error_size);
    } catch (const std::exception& e) {
        virodada::native::loudness::write_error(error, error_size, e.what());
        return -1;
    }
}
