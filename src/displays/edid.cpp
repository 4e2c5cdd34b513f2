/*
 * Decodes the first 128 bytes of an EDID into a maker id and a model, and joins the two into one
 * readable name. `parse_edid` works on the bytes alone, `pnp_maker` reads the table file anew on
 * each call, and `monitor_name` combines both, falling back to the bare id when the table gives no
 * name.
 */
#include "displays/edid.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "base/big_endian.hpp"
#include "base/sys/small_file.hpp"

namespace virodada::displays {

namespace {

constexpr std::array<unsigned char, 8> kHeader = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
constexpr size_t kBlock = 128;
// Four descriptors of 18 bytes follow one another from here, the last ending at byte 125, so reads
// within them stay inside the block whose size was checked.
constexpr size_t kDescriptors[] = {54, 72, 90, 108};
constexpr unsigned char kMonitorName = 0xFC;
// hwdata's table is about 100 KB; room to grow, a cap against a wrong file.
constexpr size_t kTableCap = 4 << 20;

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

std::string_view first_word(std::string_view s) { return s.substr(0, s.find(' ')); }

bool same_letters(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // `tolower` is undefined for negative values, which a plain char can hold, hence
               // the casts.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

std::optional<EdidIdentity> parse_edid(std::string_view bytes) {
    if (bytes.size() < kBlock || !std::equal(kHeader.begin(), kHeader.end(), bytes.begin(),
                                             [](unsigned char h, char b) { return h == static_cast<unsigned char>(b); }))
        return std::nullopt;
    auto at = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
    // Three letters of five bits each, big-endian, 1 standing for 'A'.
    const auto id = unsigned(read_big_endian(bytes.data() + 8, 2));
    EdidIdentity out;
    // Bytes 0x10 0xAC read as 0x10AC; the shifts give 4, 5 and 12, which is "DEL". The values 0
    // and 27 to 31 stand for no letter and reject the block.
    for (int shift : {10, 5, 0}) {
        const unsigned letter = (id >> shift) & 0x1F;
        if (letter < 1 || letter > 26) return std::nullopt;
        out.maker.push_back(char('A' + letter - 1));
    }
    for (size_t d : kDescriptors) {
        // A timing descriptor starts with a nonzero pixel clock, so zeros here mark the other
        // kind, whose fourth byte tells its type.
        if (at(d) != 0 || at(d + 1) != 0 || at(d + 2) != 0 || at(d + 3) != kMonitorName) continue;
        std::string model;
        // The text takes up to 13 bytes after a 5-byte head; a shorter name ends at the line feed.
        for (size_t i = d + 5; i < d + 18 && at(i) != 0x0A; ++i) {
            // Printable ASCII only: a name is shown, and the block is the monitor's word.
            if (at(i) >= 0x20 && at(i) < 0x7F) model.push_back(char(at(i)));
        }
        out.model = std::string(trim(model));
        break;
    }
    return out;
}

std::optional<std::string> pnp_maker(std::string_view id, const std::filesystem::path& table) {
    auto text = sys::read_small_file(table, kTableCap);
    if (!text) return std::nullopt;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        // The strict size test makes the tab lookup valid, and the tab keeps an id from matching
        // the start of a longer word.
        if (line.size() > id.size() && line.substr(0, id.size()) == id && line[id.size()] == '\t') {
            std::string_view name = trim(line.substr(id.size() + 1));
            if (!name.empty()) return std::string(name);
        }
    }
    return std::nullopt;
}

std::string monitor_name(const EdidIdentity& identity, const std::filesystem::path& table) {
    const std::string maker = pnp_maker(identity.maker, table).value_or(identity.maker);
    if (identity.model.empty()) return maker;
    const std::string_view model = identity.model;
    if (same_letters(first_word(model), first_word(maker))) {
        // "DELL U2720Q" from "Dell Inc.": the maker's spelling, once.
        const std::string_view rest = trim(model.substr(first_word(model).size()));
        return rest.empty() ? std::string(first_word(maker)) : std::string(first_word(maker)) + " " + std::string(rest);
    }
    // Here the maker's full name stays: "Dell Inc." with model "U2720Q" gives "Dell Inc. U2720Q".
    return maker + " " + identity.model;
}

}  // namespace virodada::displays
