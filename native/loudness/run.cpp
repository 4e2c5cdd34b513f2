/*
 * Runs one loudness job beside a stall watchdog and carries a take from an open file to 48 kHz
 * stereo floats. watched puts the job on the run's queue while the calling thread polls steps; on
 * giving up it sets stopped, which the interrupt callback installed by open_tracks reads, so a
 * blocked file read ends. open_tracks and open_decoder record failures in the run, while PcmCopier
 * hands its text back to the caller. A PcmCopier must see frames in order, with flush after the
 * last one.
 */
#include "native/core/error_buffer.hpp"
#include "native/loudness/run.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <exception>

#include "native/core/ffmpeg_log.hpp"

namespace virodada::native::loudness {

void Run::fail(std::string message) {
    std::lock_guard lock(mu_);
    if (failure_.empty()) failure_ = std::move(message);
}

std::string Run::failure() {
    std::lock_guard lock(mu_);
    return failure_;
}

// A limit of 2 gives 2 seconds, 30 gives 5, and a negative one gives 0.
double grace_seconds(double stall_limit) { return std::clamp(stall_limit, 0.0, 5.0); }

int watched(const std::shared_ptr<Run>& run, double stall_limit, std::function<void()> cancel,
            std::function<void()> work) {
    // The task holds its own reference to the run, so the run stays alive if the caller gets -1
    // and lets go while the work is still stuck.
    run->work.async([run, work = std::move(work)] {
        try {
            work();
        } catch (const std::exception& e) {
            run->fail(e.what());
        } catch (...) {
            run->fail("Loudness work failed");
        }
        // Reached after an exception too, so 1 from watched means the work ended, not that it
        // succeeded.
        run->finished.signal();
    });
    int64_t last = 0;
    double stalled = 0;
    for (;;) {
        if (run->finished.wait_for(std::chrono::seconds(1))) return 1;
        int64_t now = run->steps.load();
        // Polls without movement add up, and any movement starts the count again. With a limit of
        // 3 and no steps at all, the loop ends after about three seconds.
        stalled = now == last ? stalled + 1 : 0;
        last = now;
        if (stalled >= stall_limit) break;
    }
    // Set before cancel runs, so that a read blocked in FFmpeg can already give up.
    run->stopped = true;
    double grace = grace_seconds(stall_limit);
    // The grace applies twice, to cancel and to the wait after it, so a limit of 30 can add up to
    // ten seconds here.
    if (cancel) media::run_within("virodada.loudness.stop", cancel, std::chrono::duration<double>(grace));
    return run->finished.wait_for(std::chrono::duration<double>(grace)) ? 0 : -1;
}

namespace {
int interrupted(void* opaque) {
    auto* run = static_cast<Run*>(opaque);
    return run->stopped.load() || run->read_cancelled.load();
}
}  // namespace

InputPtr open_tracks(const char* path, const std::shared_ptr<Run>& run) {
    // Every loudness call starts here; the rewrite's AAC encoder would
    // otherwise print its closing statistics after each take.
    media::quiet_ffmpeg_logs();
    // The run outlives every use of the input: both are dropped by the work.
    AVIOInterruptCB interrupt{interrupted, run.get()};
    auto opened = media::open_input(path, &interrupt);
    if (!opened) {
        run->fail("Cannot open the take: " + opened.error().message());
        return nullptr;
    }
    InputPtr input = std::move(*opened);
    run->steps++;
    int rc = avformat_find_stream_info(input.get(), nullptr);
    if (rc < 0) {
        run->fail("Cannot read the take's tracks: " + av_error_text(rc));
        return nullptr;
    }
    // Probing counts one step plus one per stream, so a file with two streams adds 3 here after
    // the 1 for opening.
    run->steps += 1 + static_cast<int64_t>(input->nb_streams);
    return input;
}

int mixed_track(const AVFormatContext* input) {
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        const AVStream* st = input->streams[i];
        // The MP4 demuxer maps a track's enabled flag to the default disposition.
        if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && (st->disposition & AV_DISPOSITION_DEFAULT)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

CodecPtr open_decoder(const AVStream* stream, Run& run) {
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec) {
        run.fail("Cannot decode the audio track");
        return nullptr;
    }
    CodecPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx || avcodec_parameters_to_context(ctx.get(), stream->codecpar) < 0) {
        run.fail("Cannot decode the audio track");
        return nullptr;
    }
    // Lets the decoder shift a frame's timestamp when it trims leading samples; PcmCopier::copy
    // compares those timestamps.
    ctx->pkt_timebase = stream->time_base;
    int rc = avcodec_open2(ctx.get(), codec, nullptr);
    if (rc < 0) {
        run.fail("Cannot decode the audio track: " + av_error_text(rc));
        return nullptr;
    }
    return ctx;
}

bool PcmCopier::copy(const AVFrame* frame, std::vector<float>& out, std::string& failure) {
    if (frame->sample_rate <= 0 || frame->ch_layout.nb_channels <= 0) {
        failure = "Unexpected decoded audio format";
        return false;
    }
    if (!swr_) {
        AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
        auto swr = media::make_swr(&stereo, AV_SAMPLE_FMT_FLT, kRate, &frame->ch_layout,
                                   static_cast<AVSampleFormat>(frame->format), frame->sample_rate);
        if (!swr) {
            failure = "Unexpected decoded audio format";
            return false;
        }
        swr_ = std::move(*swr);
        in_rate_ = frame->sample_rate;
    } else if (frame->sample_rate != in_rate_) {
        failure = "Unexpected decoded audio format";
        return false;
    }
    int64_t pts = frame->pts != AV_NOPTS_VALUE ? frame->pts : frame->best_effort_timestamp;
    int64_t at = pts == AV_NOPTS_VALUE ? INT64_MIN
                                       : av_rescale_q(pts, time_base_, AVRational{1, in_rate_});
    // One sample either way is allowed for rounding in the rescale. After a first frame of 1024
    // samples, positions 1023 to 1025 pass and 1026 fails. next_ grows by sample counts, not by
    // timestamps, so rounding can't add up.
    if (pts == AV_NOPTS_VALUE || at < next_ - 1 || at > next_ + 1) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "Decoded audio is not contiguous at %" PRId64, next_);
        failure = buf;
        return false;
    }
    next_ += frame->nb_samples;
    // This is an upper bound, so out is grown to it and then cut to what was written: room 1100
    // and got 1024 leave 2048 new floats.
    int room = swr_get_out_samples(swr_.get(), frame->nb_samples);
    size_t old = out.size();
    out.resize(old + static_cast<size_t>(std::max(room, 0)) * kChannels);
    uint8_t* dst = reinterpret_cast<uint8_t*>(out.data() + old);
    int got = swr_convert(swr_.get(), &dst, room, const_cast<const uint8_t**>(frame->extended_data),
                          frame->nb_samples);
    if (got < 0) {
        out.resize(old);
        failure = "Cannot copy decoded audio";
        return false;
    }
    out.resize(old + static_cast<size_t>(got) * kChannels);
    return true;
}

bool PcmCopier::flush(std::vector<float>& out, std::string& failure) {
    if (!swr_ || in_rate_ == kRate) return true;
    int room = swr_get_out_samples(swr_.get(), 0);
    if (room <= 0) return true;
    size_t old = out.size();
    out.resize(old + static_cast<size_t>(room) * kChannels);
    uint8_t* dst = reinterpret_cast<uint8_t*>(out.data() + old);
    // Null input tells the converter to drain its tail.
    int got = swr_convert(swr_.get(), &dst, room, nullptr, 0);
    if (got < 0) {
        out.resize(old);
        failure = "Cannot copy decoded audio";
        return false;
    }
    out.resize(old + static_cast<size_t>(got) * kChannels);
    return true;
}

void write_error(char* buffer, size_t size, const std::string& message) {
    media::write_error_text(buffer, size, message.empty() ? "Loudness rewrite failed" : message);
}

}  // namespace virodada::native::loudness
