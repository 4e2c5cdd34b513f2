/*
 * Sets up what the publisher tests run against and collects what comes of it. nginx and socat run
 * as child processes through start_server, which picks a port, spawns the program and waits until
 * that very child listens. make_media has ffmpeg generate a clip and cuts it into pipe frames to
 * feed a Publisher, and ffprobe counts what a media file holds. A Publisher owns the program's
 * stdin and a thread that gathers its stderr in err_; m_ guards that text, and the waiting methods
 * sleep on cv_ until a line matches or the stream ends.
 */
#include "harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "libs/virodada-publisher/avc.hpp"
#include "publisher/make_frame.hpp"

namespace vd_pub_test {

using namespace std::chrono_literals;

namespace {
// A write to a publisher that has already exited then fails with EPIPE instead of killing the test
// process. The static object sets this before main runs.
struct IgnoreSigpipe {
    IgnoreSigpipe() { ::signal(SIGPIPE, SIG_IGN); }
} ignore_sigpipe;

using virodada::sys::Child;
using virodada::sys::Stdio;

// A helper server of the tests (nginx, socat): its output is not wanted, its
// complaints are.
Child spawn_server(const std::vector<std::string>& argv) {
    auto c = Child::start(argv, {.out = Stdio::null()});
    if (!c) {
        std::fprintf(stderr, "%s\n", c.error().to_string().c_str());
        return Child();
    }
    return std::move(*c);
}

// A TCP port on 127.0.0.1 that was free a moment ago; another process may
// take it before our server binds it, which start_server finds out.
uint16_t free_port() {
    // With the port left at 0 the kernel picks one, and getsockname reads the choice back. The
    // socket closes on return, which frees the port for the server.
    virodada::sys::Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// Whether `pid` holds the socket listening on 127.0.0.1:`port`: a listener
// of some other process on a port we picked is not our server.
bool listens_on(pid_t pid, uint16_t port) {
    std::ifstream tcp("/proc/net/tcp");
    std::string line, inode;
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    std::getline(tcp, line);  // the heading
    while (std::getline(tcp, line)) {
        std::istringstream f(line);
        std::string slot, addr, remote, state, queues, timer, retransmits, uid, timeout;
        // The inode is the tenth field; the two queue sizes count as one field, and so do the two
        // timer values.
        f >> slot >> addr >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        // State 0A is LISTEN.
        if (addr == local && state == "0A") break;
        // Cleared after a line that does not match, so a non-empty inode after the loop means the
        // listener was found.
        inode.clear();
    }
    if (inode.empty()) return false;
    std::error_code ec;
    std::string want = "socket:[" + inode + "]";
    // With ec the iterator's constructor does not throw when the process is already gone; the loop
    // is then empty. A socket's link reads like "socket:[12345]", which ties the inode to the
    // process.
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        if (fs::read_symlink(e.path(), ec).string() == want) return true;
    }
    return false;
}

// Waits until the child listens on the port; false when it ends first or
// does not within ten seconds.
bool wait_listening(uint16_t port, Child& child) {
    auto until = Clock::now() + 10s;
    while (Clock::now() < until) {
        if (listens_on(child.pid(), port)) return true;
        auto ended = child.try_wait();
        // Both a failed query and an ended child stop the wait; the inner value is empty while the
        // child still runs.
        if (!ended || *ended) return false;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// SIGTERM, then SIGKILL when it does not end within two seconds.
void stop_child(Child& child) {
    if (!child.running()) return;
    (void)child.signal(SIGTERM);
    auto ended = child.wait_for(2s);
    if (!ended || !*ended) child.kill_and_reap();
}

// Starts a server that listens on a loopback port. `port` 0 picks a free
// one and, when another process takes it first (the server ends, or the
// listener is not the server's), tries another; a port already used keeps.
bool start_server(Child& child, uint16_t& port, const std::function<std::vector<std::string>(uint16_t)>& argv) {
    // The port is input and output: it keeps the number after a success, so a server stopped and
    // started again comes back at the same address. A fixed port is tried again up to five times,
    // since it must not change.
    bool fixed = port != 0;
    for (int tries = 0; tries < 5; ++tries) {
        if (!fixed) port = free_port();
        child = spawn_server(argv(port));
        // The program could not even be started, so another port would not help.
        if (!child.running()) return false;
        if (wait_listening(port, child)) return true;
        stop_child(child);
    }
    // Back to 0, so that the next call picks afresh instead of taking the failed port for a fixed
    // one.
    if (!fixed) port = 0;
    return false;
}

// A file that cannot be opened gives an empty string, not an error.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<uint8_t> slurp_bytes(const fs::path& p) {
    std::string s = slurp(p);
    return std::vector<uint8_t>(s.begin(), s.end());
}

// Puts a four-byte Annex B start code before the unit.
void append_nal(std::vector<uint8_t>& out, std::span<const uint8_t> nal) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), nal.begin(), nal.end());
}
}  // namespace

// Bound but never listening: the kernel refuses connections to the port, and holding the socket
// keeps other programs from taking it meanwhile.
RefusingPort::RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
}

bool have_program(const std::string& name) {
    // command -v is built into the shell, hence the detour through sh.
    return run_command({"sh", "-c", "command -v " + name + " >/dev/null 2>&1"}).status == 0;
}

RunResult run_command(const std::vector<std::string>& argv) {
    // stderr goes into the same text as stdout, so out also holds the complaints of a failed
    // command.
    auto done = virodada::sys::run_to_completion(argv, {.err = Stdio::as_stdout()});
    if (!done) return {};
    return {done->status.shell_code(), std::move(done->out)};
}

Nginx::Nginx(fs::path dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_ / "rec");
    fs::create_directories(dir_ / "logs");
}

Nginx::~Nginx() { stop(); }

// Called from the callback in start, so each try writes the port it is about to use.
void Nginx::write_config(uint16_t port) const {
    std::ofstream conf(dir_ / "nginx.conf");
    // One process, in the foreground, as the calling user: the recording
    // folder then is writable without any worker user.
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
         << "error_log " << (dir_ / "error.log").string() << " info;\n"
         << "pid " << (dir_ / "nginx.pid").string() << ";\n"
         << "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
         << "events { worker_connections 64; }\n"
         << "rtmp {\n  server {\n    listen 127.0.0.1:" << port << ";\n    chunk_size 4096;\n"
         << "    application live {\n      live on;\n      record all;\n"
         << "      record_path " << (dir_ / "rec").string() << ";\n      record_unique off;\n"
         << "    }\n  }\n}\n";
}

bool Nginx::start() {
    if (child_.running()) return true;
    return start_server(child_, port_, [this](uint16_t port) {
        write_config(port);
        // The -e option covers what nginx logs before it has read error_log from the
        // configuration.
        return std::vector<std::string>{"nginx", "-p", dir_.string(), "-c", (dir_ / "nginx.conf").string(), "-e",
                                        (dir_ / "error.log").string()};
    });
}

void Nginx::stop() { stop_child(child_); }

// Directory order is unspecified, so with several recordings any one of them may be returned.
std::optional<fs::path> Nginx::recording() const {
    for (const auto& e : fs::directory_iterator(record_dir())) {
        if (e.path().extension() == ".flv") return e.path();
    }
    return std::nullopt;
}

std::string Nginx::url(const std::string& app) const {
    return "rtmp://127.0.0.1:" + std::to_string(port_) + "/" + app;
}

std::string Nginx::error_log() const { return slurp(dir_ / "error.log"); }

TlsFront::TlsFront(fs::path dir, uint16_t target) : dir_(std::move(dir)), target_(target) {
    fs::create_directories(dir_);
}

TlsFront::~TlsFront() { stop(); }

bool TlsFront::start() {
    auto d = dir_.string();
    // The script writes server.pem last and stops at the first failure, so the file stands for a
    // complete set. A restart keeps the same certificates, and a client given ca.pem can go on
    // using it.
    if (!fs::exists(dir_ / "server.pem")) {
        std::string script =
            "set -e; cd '" + d + "';"
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=Virodada Test CA' "
            "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null;"
            "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj '/CN=localhost' 2>/dev/null;"
            "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > ext.cnf;"
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.crt -days 2 "
            "-extfile ext.cnf 2>/dev/null;"
            "cat server.crt server.key > server.pem";
        if (run_command({"sh", "-c", script}).status != 0) return false;
    }
    return start_server(child_, port_, [&](uint16_t port) {
        // fork serves each connection in a child of its own, so the listener outlives the first
        // one; verify=0 asks the client for no certificate. The decrypted bytes go to target_ on
        // loopback.
        return std::vector<std::string>{"socat",
                                        "OPENSSL-LISTEN:" + std::to_string(port) +
                                            ",bind=127.0.0.1,reuseaddr,fork,verify=0,cert=" + d + "/server.pem",
                                        "TCP:127.0.0.1:" + std::to_string(target_)};
    });
}

void TlsFront::stop() { stop_child(child_); }

std::optional<Media> make_media(const fs::path& dir, int seconds, int width, int height, int fps, int gop) {
    namespace avc = virodada_publisher::avc;
    using virodada_stream_pipe::FrameKind;
    fs::create_directories(dir);
    // The tag carries each parameter that shapes the clip, as in "5s-320x240-30-60", so different
    // requests do not share files.
    std::string tag = std::to_string(seconds) + "s-" + std::to_string(width) + "x" + std::to_string(height) + "-" +
                      std::to_string(fps) + "-" + std::to_string(gop);
    fs::path vfile = dir / ("v-" + tag + ".h264");
    fs::path afile = dir / ("a-" + tag + ".aac");
    fs::path flv = dir / ("m-" + tag + ".flv");
    // The flv is made last, from the two elementary streams, so those were written before it.
    if (!fs::exists(flv)) {
        std::string size = std::to_string(width) + "x" + std::to_string(height);
        std::string dur = std::to_string(seconds);
        // Without B-frames (-bf 0) decoding order is display order, which lets the timestamps
        // below follow from the index alone. aud=1 adds the delimiters at which the stream is
        // split.
        auto r = run_command({"ffmpeg", "-nostdin", "-v", "error", "-y",
                              "-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=" + std::to_string(fps) + ":duration=" + dur,
                              "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=" + dur,
                              "-map", "0:v", "-c:v", "libx264", "-preset", "ultrafast", "-bf", "0",
                              "-g", std::to_string(gop), "-pix_fmt", "yuv420p", "-x264-params", "aud=1",
                              "-f", "h264", vfile.string(),
                              "-map", "1:a", "-c:a", "aac", "-b:a", "96k", "-ac", "2", "-f", "adts", afile.string()});
        if (r.status != 0) return std::nullopt;
        // Copies the coded streams without encoding again, so the flv can be compared with the
        // frames cut from them.
        auto r2 = run_command({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", vfile.string(), "-r",
                               std::to_string(fps), "-i", afile.string(), "-c", "copy", "-f", "flv", flv.string()});
        if (r2.status != 0) return std::nullopt;
    }
    Media m;
    m.source = flv;
    auto video = slurp_bytes(vfile);
    auto audio = slurp_bytes(afile);

    // Access units start at each access unit delimiter.
    std::vector<std::vector<uint8_t>> aus;
    // Runs parallel to aus: one key flag per access unit.
    std::vector<bool> keys;
    std::vector<uint8_t> config;
    for (auto nal : avc::split_annexb(video)) {
        // The low five bits are the NAL unit type: 9 is a delimiter, 7 and 8 are the parameter
        // sets SPS and PPS, 5 is an IDR slice.
        uint8_t type = nal[0] & 0x1f;
        // The check for empty opens a unit even when the stream does not begin with a delimiter,
        // so back() below has an element.
        if (type == 9 || aus.empty()) {
            aus.emplace_back();
            keys.push_back(false);
        }
        // Only the parameter sets of the first unit form the config frame; they stay in the access
        // unit as well.
        if ((type == 7 || type == 8) && aus.size() == 1) append_nal(config, nal);
        if (type == 5) keys.back() = true;
        append_nal(aus.back(), nal);
    }
    // ADTS headers carry what the AudioSpecificConfig needs.
    std::vector<std::vector<uint8_t>> afs;
    std::vector<uint8_t> asc;
    for (size_t i = 0; i + 7 <= audio.size();) {
        const uint8_t* h = audio.data() + i;
        if (h[0] != 0xff || (h[1] & 0xf0) != 0xf0) break;
        // The low bit set means no checksum, so 7 bytes; otherwise two CRC bytes make it 9.
        size_t header = (h[1] & 1) ? 7 : 9;
        // A 13-bit length spread over three bytes, header included. Bytes 80 2E 7F give 0 | 46 <<
        // 3 | 3 = 371.
        size_t len = (size_t{h[3]} & 3) << 11 | size_t{h[4]} << 3 | h[5] >> 5;
        // A length below the header size would give a reversed range, and one past the end is a
        // cut-off frame; parsing stops at either.
        if (len < header || i + len > audio.size()) break;
        if (asc.empty()) {
            // ADTS stores the object type less one: 1 in the header is type 2, AAC-LC.
            uint8_t ot = static_cast<uint8_t>((h[2] >> 6) + 1);
            uint8_t sfi = (h[2] >> 2) & 0xf;
            uint8_t ch = static_cast<uint8_t>(((h[2] & 1) << 2) | (h[3] >> 6));
            // Packs 5 bits of object type, 4 of rate index and 4 of channels. AAC-LC (2) at 48000
            // Hz (index 3) in stereo (2) gives 0x11 0x90.
            asc = {static_cast<uint8_t>(ot << 3 | sfi >> 1), static_cast<uint8_t>((sfi & 1) << 7 | ch << 3)};
        }
        afs.emplace_back(h + header, h + len);
        i += len;
    }
    if (aus.empty() || config.empty() || afs.empty()) return std::nullopt;
    m.frames.push_back(make_frame(FrameKind::VideoConfig, 0, config));
    m.frames.push_back(make_frame(FrameKind::AudioConfig, 0, asc));
    size_t vi = 0, ai = 0;
    // Multiplying before dividing keeps rounding from adding up: at 30 fps frame 1 is at 33333333
    // ns and frame 3 at exactly 100000000.
    auto vpts = [&](size_t i) { return static_cast<uint64_t>(i) * 1'000'000'000ull / static_cast<uint64_t>(fps); };
    // An AAC frame here holds 1024 samples, so at 48000 Hz frame 1 starts at 21333333 ns.
    auto apts = [&](size_t i) { return static_cast<uint64_t>(i) * 1024ull * 1'000'000'000ull / 48000ull; };
    while (vi < aus.size() || ai < afs.size()) {
        // Merges both lists by time, video first on a tie; when one runs out, the rest of the
        // other follows. At 30 fps the order begins video 0, audio 0, audio 1, video 1, audio 2.
        if (ai >= afs.size() || (vi < aus.size() && vpts(vi) <= apts(ai))) {
            m.frames.push_back(make_frame(FrameKind::VideoAccessUnit, vpts(vi), aus[vi], keys[vi]));
            ++vi;
        } else {
            m.frames.push_back(make_frame(FrameKind::AudioFrame, apts(ai), afs[ai]));
            ++ai;
        }
    }
    m.video_frames = static_cast<int>(aus.size());
    m.audio_frames = static_cast<int>(afs.size());
    return m;
}

std::optional<Probe> ffprobe(const fs::path& file) {
    // -count_frames decodes the streams and fills nb_read_frames with what was really read, not
    // with what the container claims.
    auto r = run_command({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                          "stream=codec_type,codec_name,width,height,nb_read_frames", "-of", "json", file.string()});
    if (r.status != 0) {
        std::fprintf(stderr, "ffprobe %s failed: %s\n", file.c_str(), r.out.c_str());
        return std::nullopt;
    }
    Probe p;
    p.raw = r.out;
    // The false turns off exceptions; bad JSON comes back as a discarded value, tested next.
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    for (const auto& s : j.value("streams", nlohmann::json::array())) {
        // ffprobe prints this count as a JSON string, hence stol; -1 stands for a missing count.
        long frames = std::stol(s.value("nb_read_frames", std::string("-1")));
        if (s.value("codec_type", "") == "video") {
            p.video_codec = s.value("codec_name", "");
            p.width = s.value("width", 0);
            p.height = s.value("height", 0);
            p.video_frames = frames;
        } else if (s.value("codec_type", "") == "audio") {
            p.audio_codec = s.value("codec_name", "");
            p.audio_frames = frames;
        }
    }
    return p;
}

std::string publisher_binary() { return std::string(VD_BUILD_DIR) + "/libs/virodada-publisher/virodada-publisher"; }

bool write_frame_fd(int fd, const Frame& f) {
    std::array<std::byte, virodada_stream_pipe::kHeaderSize> h;
    // A header that cannot be built yields an error, and nothing is written.
    if (f.header(h)) return false;
    auto put = [&](const void* p, size_t n) {
        auto* c = static_cast<const char*>(p);
        // A pipe may take only part of the data, so the loop goes on from where write stopped. An
        // empty payload writes nothing and counts as success.
        while (n > 0) {
            ssize_t w = ::write(fd, c, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            c += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    };
    return put(h.data(), h.size()) && put(f.payload.data(), f.payload.size());
}

Publisher::Publisher(const Options& o) {
    int key[2];
    if (::pipe2(key, O_CLOEXEC)) return;
    virodada::sys::Fd key_read(key[0]), key_write(key[1]);
    (void)virodada::sys::write_all(key_write.get(), o.key);
    key_write.reset();
    std::vector<std::string> argv{publisher_binary()};
    argv.insert(argv.end(), o.args.begin(), o.args.end());
    virodada::sys::SpawnOptions options{.in = Stdio::pipe(), .out = Stdio::null(), .err = Stdio::pipe()};
    // The child finds the key on descriptor 3; without pass_key that descriptor is not handed
    // over.
    if (o.pass_key) options.fds.push_back({key_read.get(), 3});
    auto started = Child::start(argv, options);
    if (!started) {
        std::fprintf(stderr, "%s\n", started.error().to_string().c_str());
        return;
    }
    child_ = std::move(*started);
    // The thread holds this, so the object must stay at its address until the destructor has
    // joined it.
    reader_ = std::thread([this, fd = child_.stderr_pipe().get()] {
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            // Locked only after read has returned, so a silent child does not hold up the methods
            // that need the text.
            std::lock_guard lock(m_);
            // End of stream and a read error both count as the end, so waiters do not sit out
            // their timeout.
            if (n <= 0) {
                eof_ = true;
                cv_.notify_all();
                return;
            }
            err_.append(buf, static_cast<size_t>(n));
            cv_.notify_all();
        }
    });
}

Publisher::~Publisher() {
    // The order matters: closing stdin lets the child finish, wait kills it if it does not, and
    // only then can the reader be expected to see the end of stderr and be joined.
    close_input();
    if (child_.running()) wait(10s);
    if (reader_.joinable()) reader_.join();
}

bool Publisher::write_bytes(std::string_view b) {
    return child_.stdin_pipe().valid() && virodada::sys::write_all(child_.stdin_pipe().get(), b);
}

bool Publisher::write_frame(const Frame& f) {
    return child_.stdin_pipe().valid() && write_frame_fd(child_.stdin_pipe().get(), f);
}

// Covers the frames from `from` up to but not including `to`. Deadlines count from one start time,
// so slow writes do not add up, and the first frame goes out at once whatever its pts. Paced
// frames must not have a pts below the first one's, as the unsigned difference would wrap.
bool Publisher::write_frames(const std::vector<Frame>& frames, bool paced, size_t from, size_t to) {
    auto start = Clock::now();
    uint64_t base = from < frames.size() ? frames[from].pts : 0;
    for (size_t i = from; i < frames.size() && i < to; ++i) {
        if (paced) std::this_thread::sleep_until(start + std::chrono::nanoseconds(frames[i].pts - base));
        if (!write_frame(frames[i])) return false;
    }
    return true;
}

void Publisher::close_input() { child_.stdin_pipe().reset(); }

// Gives the exit code once. A child that is no longer running yields nullopt, and so does one that
// overstays the timeout and is killed.
std::optional<int> Publisher::wait(std::chrono::milliseconds timeout) {
    if (!child_.running()) return std::nullopt;
    auto ended = child_.wait_for(timeout);
    if (!ended || !*ended) {
        child_.kill_and_reap();
        return std::nullopt;
    }
    cpu_seconds_ = (*ended)->cpu_seconds;
    {
        std::unique_lock lock(m_);
        // The child may have ended with text still in the pipe. Waiting for the reader's end mark
        // makes lines() complete; the limit covers a pipe that something else still holds open.
        cv_.wait_for(lock, 2s, [&] { return eof_; });
    }
    return (*ended)->shell_code();
}

std::vector<std::string> Publisher::lines() const {
    std::lock_guard lock(m_);
    std::vector<std::string> out;
    std::istringstream s(err_);
    std::string l;
    while (std::getline(s, l)) out.push_back(l);
    return out;
}

std::string Publisher::stderr_text() const {
    std::lock_guard lock(m_);
    return err_;
}

namespace {
// Whether a status line from `from_line` on passes `test`; under the lock.
template <class Test>
bool any_line(const std::string& err, size_t from_line, Test test) {
    size_t line = 0, pos = 0;
    for (;;) {
        size_t nl = err.find('\n', pos);
        // A last line without its newline is not tested, since more of it may still arrive.
        if (nl == std::string::npos) return false;
        if (line >= from_line && test(std::string_view(err).substr(pos, nl - pos))) return true;
        ++line;
        pos = nl + 1;
    }
}
}  // namespace

bool Publisher::wait_for(const std::string& needle, std::chrono::milliseconds timeout, size_t from_line) {
    std::unique_lock lock(m_);
    auto found = [&] {
        return any_line(err_, from_line, [&](std::string_view l) { return l.find(needle) != std::string_view::npos; });
    };
    // The end of the stream also wakes the wait, as nothing more can come. Searching once more
    // afterwards decides the result, so a match in the last bytes still counts.
    cv_.wait_for(lock, timeout, [&] { return found() || eof_; });
    return found();
}

bool Publisher::wait_for_counter(const std::string& key, uint64_t at_least, std::chrono::milliseconds timeout,
                                 size_t from_line) {
    std::unique_lock lock(m_);
    auto found = [&] {
        return any_line(err_, from_line, [&](std::string_view l) {
            // Lines that are not JSON parse to a discarded value, fail is_object and are passed
            // over.
            auto j = nlohmann::json::parse(l, nullptr, false);
            return j.is_object() && j.contains(key) && j[key].is_number() && j[key].get<uint64_t>() >= at_least;
        });
    };
    cv_.wait_for(lock, timeout, [&] { return found() || eof_; });
    return found();
}

}  // namespace vd_pub_test
