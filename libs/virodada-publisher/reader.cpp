/*
 * Moves frames from a file descriptor into a shared queue on a detached thread. spawn wraps the
 * descriptor in a buffered reader and runs read_all, which loops until the input ends, fails or
 * delivers an End frame. Each of these three exits passes its cause to finish before returning.
 */
#include "libs/virodada-publisher/reader.hpp"

#include "base/thread.hpp"
#include "libs/virodada-publisher/fatal.hpp"
#include "base/sys/sys.hpp"

namespace virodada_publisher::reader {

using virodada_stream_pipe::FrameKind;
using virodada_stream_pipe::ReadResult;

void read_all(virodada_stream_pipe::BufferedReader& in, queue::FrameQueue& q, const status::Notifier& notifier) {
    bool told_unknown = false;
    for (;;) {
        ReadResult r = virodada_stream_pipe::read_frame(in);
        if (r.status == ReadResult::Status::EndOfInput) {
            q.finish({queue::InputEnd::Kind::EndOfInput, {}});
            return;
        }
        if (r.status == ReadResult::Status::Error) {
            q.finish({queue::InputEnd::Kind::Failed, "pipe: " + r.error->text()});
            return;
        }
        switch (r.frame.kind) {
            case FrameKind::Unknown:
                // One notice per call of read_all, so a run of unknown frames does not flood the
                // notifier.
                if (!told_unknown) {
                    notifier.notice("skipping unknown frame kind " + std::to_string(r.frame.raw_kind));
                    told_unknown = true;
                }
                break;
            case FrameKind::End:
                q.finish({queue::InputEnd::Kind::EndFrame, {}});
                return;
            default:
                q.push(std::move(r.frame));
                break;
        }
    }
}

void spawn(int fd, std::shared_ptr<queue::FrameQueue> q, status::Notifier notifier) {
    try {
        // The lambda holds its own shared_ptr copy, which keeps the queue alive after spawn's
        // caller has let go of it.
        std::thread t = virodada::spawn_named("pipe-reader", [fd, q, notifier] {
            try {
                virodada_stream_pipe::BufferedReader in(
                    [fd](std::byte* buf, size_t len) -> long {
                        auto n = virodada::sys::read(fd, std::span(buf, len));
                        // One long carries both outcomes: a count is zero or more, and an error is
                        // the negated OS code, so code 5 comes back as -5.
                        return n ? static_cast<long>(*n) : -static_cast<long>(n.error().os_code());
                    },
                    kReadBuffer);
                // An exception that left the thread function would end in std::terminate, so it is
                // caught here and goes to fatal.
                read_all(in, *q, notifier);
            } catch (...) {
                fatal("pipe reader");
            }
        });
        t.detach();
    } catch (...) {
        fatal("spawn reader thread");
    }
}

}  // namespace virodada_publisher::reader
