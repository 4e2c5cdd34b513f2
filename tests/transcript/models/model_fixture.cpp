/*
 * Generates a small speech model from seeded bytes and derives its registry from those same bytes,
 * so sizes and digests agree without recorded constants. The constructor fills files, test_wav and
 * registry; archive_entries lays them out as the release folder, and make_offline packs that
 * through write_tar_bz2. The archive's own length and digest are set only by make_offline, so it
 * has to run before a step that checks the archive. write_unpacked writes the same contents as
 * plain files, and snapshot turns a folder into comparable text.
 */
#include "transcript/models/model_fixture.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "base/sys/child.hpp"
#include "testing/temp_dir.hpp"

namespace vd_test::models {

std::string make_bytes(size_t n, uint32_t seed, bool compressible) {
    std::string s(n, '\0');
    // The shift steps below can never leave a state of zero, so adding 1 matters for seed 0: it
    // starts from 1 instead of yielding nothing but zero bytes.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        if (compressible) {
            // Cycles through 23 letters, 'a' to 'w'. With seed 1 the first byte is 'b' and byte 22
            // wraps round to 'a'.
            s[i] = char('a' + (i + seed) % 23);
        } else {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            s[i] = char(x);
        }
    }
    return s;
}

void write_tar_bz2(const fs::path& out, const std::vector<ArchiveEntry>& entries) {
    struct archive* a = archive_write_new();
    archive_write_add_filter_bzip2(a);
    archive_write_set_format_pax_restricted(a);
    if (archive_write_open_filename(a, out.c_str()) != ARCHIVE_OK) throw std::runtime_error("archive open");
    for (const auto& e : entries) {
        struct archive_entry* en = archive_entry_new();
        archive_entry_set_pathname(en, e.path.c_str());
        archive_entry_set_perm(en, 0644);
        switch (e.kind) {
        case ArchiveEntry::File:
            archive_entry_set_filetype(en, AE_IFREG);
            // The tar header records the size, so it must be set before archive_write_header
            // below.
            archive_entry_set_size(en, la_int64_t(e.data.size()));
            break;
        case ArchiveEntry::Dir:
            archive_entry_set_filetype(en, AE_IFDIR);
            archive_entry_set_perm(en, 0755);
            break;
        case ArchiveEntry::Symlink:
            archive_entry_set_filetype(en, AE_IFLNK);
            archive_entry_set_symlink(en, e.target.c_str());
            break;
        case ArchiveEntry::Hardlink:
            // A hard link is a regular entry that names its target. It carries no data, so no size
            // is set and the kind check below writes no body.
            archive_entry_set_filetype(en, AE_IFREG);
            archive_entry_set_hardlink(en, e.target.c_str());
            break;
        }
        if (archive_write_header(a, en) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
        if (e.kind == ArchiveEntry::File && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(en);
    }
    archive_write_close(a);
    archive_write_free(a);
}

TestModel::TestModel(size_t encoder_bytes, bool compressible) {
    const std::pair<const char*, size_t> sizes[] = {
        {"encoder.int8.onnx", encoder_bytes}, {"decoder.int8.onnx", 70001}, {"joiner.int8.onnx", 5003},
        {"tokens.txt", 937}, {"silero_vad.onnx", 6439},
    };
    uint32_t seed = 1;
    for (auto [name, n] : sizes) {
        files[name] = make_bytes(n, seed++, compressible);
        // The vector keeps the order of the table, while the files map sorts by name. Seeds 1 to 5
        // give the five files different contents.
        registry.files.push_back({name, n, sha256_hex(files[name])});
    }
    test_wav = make_bytes(2379, 99);
    registry.archive_root = "sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8";
    registry.test_recording = {"test_wavs/0.wav", test_wav.size(), sha256_hex(test_wav)};
    registry.archive.name = "sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8.tar.bz2";
    set_urls("https://127.0.0.1:1");
}

void TestModel::set_urls(const std::string& base) {
    registry.archive_url = base + "/archive";
    registry.vad_url = base + "/vad";
}

std::vector<ArchiveEntry> TestModel::archive_entries() const {
    const std::string root = registry.archive_root;
    std::vector<ArchiveEntry> e;
    // Each folder entry precedes the files inside it.
    e.push_back({ArchiveEntry::Dir, root + "/", "", ""});
    for (const auto& f : registry.transducer()) e.push_back({ArchiveEntry::File, root + "/" + f.name, files.at(f.name), ""});
    e.push_back({ArchiveEntry::Dir, root + "/test_wavs/", "", ""});
    e.push_back({ArchiveEntry::File, root + "/test_wavs/0.wav", test_wav, ""});
    return e;
}

std::string TestModel::make_offline(const fs::path& folder) {
    fs::create_directories(folder);
    fs::path archive = folder / registry.archive.name;
    write_tar_bz2(archive, archive_entries());
    // The compressed size is not known beforehand, so the finished file is read back and pinned
    // from its real bytes.
    std::string bytes = read_file(archive);
    registry.archive.length = bytes.size();
    registry.archive.sha256 = sha256_hex(bytes);
    write_file(folder / "silero_vad.onnx", files.at("silero_vad.onnx"));
    return bytes;
}

void TestModel::write_unpacked(const fs::path& folder, bool with_vad) const {
    fs::create_directories(folder);
    for (const auto& f : registry.transducer()) write_file(folder / f.name, files.at(f.name));
    if (with_vad) write_file(folder / "silero_vad.onnx", files.at("silero_vad.onnx"));
}

std::string snapshot(const fs::path& root) {
    std::string s;
    std::error_code ec;
    // Keeps a missing root apart from an existing empty one, which gives an empty string.
    if (!fs::exists(root, ec)) return "(none)";
    std::vector<std::string> names;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        std::string rel = fs::relative(it->path(), root).string();
        // The lock file is listed by name without a digest, so a change in its contents does not
        // count as a change of the store.
        if (it->is_regular_file() && rel != ".store.lock") {
            rel += " " + sha256_hex(read_file(it->path())).substr(0, 12);
        }
        names.push_back(rel);
    }
    // Directory iteration has no fixed order; sorting makes two snapshots of equal trees compare
    // equal.
    std::sort(names.begin(), names.end());
    for (auto& n : names) s += n + "\n";
    return s;
}

}  // namespace vd_test::models
