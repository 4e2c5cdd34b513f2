// Unpacking the release archive. bzip2 is decompressed here (not by
// libarchive's filter) so the decompressed stream can be cut off at a fixed
// size; libarchive only reads the tar structure. Every entry is checked
// against the registry before a byte of it is kept.

#include <archive.h>
#include <archive_entry.h>
#include <bzlib.h>

#include <memory>
#include <set>

#include "libs/virodada-transcript-models/store.hpp"

namespace virodada_transcript_models {

namespace sys = virodada::sys;
using virodada::fail;
using virodada::failf;

namespace {

// Unpacks the bzip2 tar in one streaming pass: Bunzip pulls compressed bytes from the file,
// libarchive fetches decompressed blocks through its read callback, and Store::extract walks the
// headers and copies each member out through digest_copy. Only names, types and sizes that the
// registry lists get through, and success needs each transducer file plus the test recording. A
// failure inside Bunzip is kept as text there, because the callback can return only a number. The
// Bunzip object has to outlive the libarchive handle that holds its address.
constexpr size_t kArchiveBuffer = 8192;

// A capped bzip2 decompressor over a file, read by libarchive's callbacks.
struct Bunzip {
    int fd = -1;
    // Limit on decompressed bytes, summed over all streams in the file. Reaching it looks like the
    // end of the data to libarchive.
    uint64_t cap = 0;
    uint64_t produced = 0;
    bz_stream bz{};
    // True only between a successful init and the matching end call, so the destructor and next()
    // never end the same stream twice.
    bool open = false;
    bool eof = false;
    std::vector<char> in = std::vector<char>(kArchiveBuffer);
    std::vector<char> out = std::vector<char>(kChunk);
    std::string error;

    ~Bunzip() {
        if (open) BZ2_bzDecompressEnd(&bz);
    }

    // Starts a (further) stream, keeping the buffer pointers.
    bool start() {
        // Input left over from the previous stream is the beginning of the next one: two short
        // streams can share one buffer. Dropping these pointers would lose those bytes.
        char* next_in = bz.next_in;
        unsigned avail_in = bz.avail_in;
        // Zeroed allocator fields tell bzlib to use its default allocation functions.
        bz = bz_stream{};
        open = BZ2_bzDecompressInit(&bz, 0, 0) == BZ_OK;
        if (!open) error = "cannot start the bzip2 decompressor";
        bz.next_in = next_in;
        bz.avail_in = avail_in;
        return open;
    }

    // The next decompressed bytes; 0 at the end (or at the cap), -1 on error.
    la_ssize_t next(const void** buf) {
        if (produced >= cap) return 0;
        bz.next_out = out.data();
        // The last block is trimmed so that produced cannot pass the cap: with a cap of 1000 and
        // 900 bytes produced, at most 100 more are written.
        bz.avail_out = unsigned(std::min<uint64_t>(out.size(), cap - produced));
        // Repeats until at least one byte has come out, since bzlib may take input without giving
        // output and a return of 0 would mean the end to libarchive.
        while (bz.next_out == out.data()) {
            if (bz.avail_in == 0 && !eof) {
                auto n = sys::read(fd, std::as_writable_bytes(std::span(in)));
                if (!n) {
                    error = fmt::format("{:#}", n.error());
                    return -1;
                }
                if (*n == 0) eof = true;
                bz.next_in = in.data();
                bz.avail_in = unsigned(*n);
            }
            // The first call also comes through here, as open begins false. An empty file leaves
            // the loop at once and yields 0 bytes.
            if (!open) {
                // Parallel bzip2 tools write several streams one after another.
                if (bz.avail_in == 0 && eof) break;
                // start() clears the whole bz_stream and restores only the input side, so the
                // output window has to be carried across it.
                char* next_out = bz.next_out;
                unsigned avail_out = bz.avail_out;
                if (!start()) return -1;
                bz.next_out = next_out;
                bz.avail_out = avail_out;
            }
            // The file is used up while a stream is still open. Without this check the loop would
            // keep calling bzlib with no input and make no progress.
            if (bz.avail_in == 0 && eof) {
                error = "bzip2 stream ends early";
                return -1;
            }
            int rc = BZ2_bzDecompress(&bz);
            if (rc == BZ_STREAM_END) {
                BZ2_bzDecompressEnd(&bz);
                open = false;
            } else if (rc != BZ_OK) {
                error = fmt::format("bzip2 data is corrupt (code {})", rc);
                return -1;
            }
        }
        size_t n = size_t(bz.next_out - out.data());
        produced += n;
        *buf = out.data();
        return la_ssize_t(n);
    }

    // libarchive takes a plain function pointer; self is the Bunzip address handed to
    // archive_read_open.
    static la_ssize_t read_cb(struct archive*, void* self, const void** buf) {
        return static_cast<Bunzip*>(self)->next(buf);
    }
};

struct ArchiveFree {
    void operator()(struct archive* a) const { archive_read_free(a); }
};

// Bunzip's own text comes first because it names the cause, while libarchive knows only that its
// callback failed. Its message may be null, hence the fallback.
std::unexpected<Error> archive_error(struct archive* a, const Bunzip& bz) {
    if (!bz.error.empty()) return fail(bz.error);
    const char* msg = archive_error_string(a);
    return fail(msg ? msg : "cannot read the model archive");
}

}  // namespace

// The version folder must exist and hold none of the members yet, as new_file refuses existing
// paths. After a failure, files already written stay there for the caller to remove; the caller
// also syncs the folder itself.
Result<void> Store::extract(const fs::path& archive_path, const fs::path& version, const CancelFlag& cancel,
                            const ProgressFn& progress) const {
    const Registry& reg = *registry_;
    sys::Fd file = TRY(sys::open_regular(archive_path));
    Bunzip bz;
    bz.fd = file.get();
    bz.cap = reg.extract_cap();

    std::unique_ptr<struct archive, ArchiveFree> ar(archive_read_new());
    if (!ar) return fail("cannot start the archive reader");
    archive_read_support_format_tar(ar.get());
    if (archive_read_open(ar.get(), &bz, nullptr, &Bunzip::read_cb, nullptr) != ARCHIVE_OK) {
        return archive_error(ar.get(), bz);
    }

    const std::string root = reg.archive_root;
    // Holds directories as well as files, with trailing slashes cut, so "a/" and "a" count as the
    // same entry.
    std::set<std::string> seen;
    std::vector<bool> have(reg.transducer().size(), false);
    bool have_test = false;
    std::vector<std::byte> buf(kChunk);

    for (;;) {
        struct archive_entry* entry = nullptr;
        int rc = archive_read_next_header(ar.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return archive_error(ar.get(), bz);
        TRY(check_cancel(cancel));
        const char* raw = archive_entry_pathname_utf8(entry);
        if (!raw) return fail("archive entry path is not valid UTF-8");
        std::string path = raw;
        while (!path.empty() && path.back() == '/') path.pop_back();

        if (!seen.insert(path).second) return fail("duplicate archive entry");
        if (seen.size() > kMaxArchiveEntries) return fail("too many archive entries");

        auto type = archive_entry_filetype(entry);
        if (type == AE_IFDIR) {
            // The two permitted directories are only checked; neither is created on disk.
            if (path != root && path != root + "/test_wavs") return fail("unexpected archive directory");
            if (archive_entry_size(entry) != 0) return fail("directory has archive data");
            continue;
        }
        // A tar hard link can be presented as a regular file, so the link fields are tested
        // besides the type.
        if (type != AE_IFREG || archive_entry_hardlink(entry) || archive_entry_symlink(entry)) {
            return fail("archive links or special entries are forbidden");
        }
        if (!path.starts_with(root + "/")) return fail("unexpected archive root");
        // With root "m", the path "m/a.bin" gives the member "a.bin".
        std::string member = path.substr(root.size() + 1);

        const PinnedFile* pin = nullptr;
        size_t index = 0;
        for (size_t i = 0; i < reg.transducer().size(); ++i) {
            if (reg.transducer()[i].name == member) {
                pin = &reg.transducer()[i];
                index = i;
            }
        }
        bool is_test = member == reg.test_recording.name;
        if (!pin && !is_test) return fail("unexpected archive member");
        uint64_t pinned_length = is_test ? reg.test_recording.length : pin->length;
        // The negative test has to precede the cast, which would turn -1 into a huge unsigned
        // size.
        if (!archive_entry_size_is_set(entry) || archive_entry_size(entry) < 0 ||
            uint64_t(archive_entry_size(entry)) != pinned_length) {
            return fail("archive member size mismatch");
        }

        ByteSource src = [&](std::span<std::byte> out) -> Result<size_t> {
            la_ssize_t n = archive_read_data(ar.get(), out.data(), out.size());
            if (n < 0) return archive_error(ar.get(), bz);
            return size_t(n);
        };
        if (is_test) {
            TRY(check_test_recording(src, reg.test_recording, cancel, "extracting", &progress));
            have_test = true;
            continue;
        }
        fs::path dest = version / pin->name;
        {
            // The inner scope closes the written descriptor before the file is opened again below.
            sys::Fd out = TRY(new_file(dest));
            int ofd = out.get();
            ByteSink sink = [ofd, &dest](std::span<const std::byte> data) -> Result<void> {
                TRY_CTX(sys::write_all(ofd, data), "write {}", dest.string());
                return {};
            };
            TRY(digest_copy(src, sink, pin->length, pin->sha256, cancel, member, "extracting", &progress));
        }
        // fsync acts on the file, not on the descriptor that wrote it, so this flushes the copied
        // data too.
        sys::Fd again = TRY(sys::open_regular(dest));
        TRY_CTX(sys::fsync(again.get()), "fsync {}", dest.string());
        have[index] = true;
    }

    for (size_t i = 0; i < have.size(); ++i) {
        if (!have[i]) return failf("archive missing {}", reg.transducer()[i].name);
    }
    if (!have_test) return fail("archive missing expected test member");
    return {};
}

}  // namespace virodada_transcript_models
