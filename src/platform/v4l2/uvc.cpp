/*
 * Switches a webcam's tracking through its extension unit, and works out which USB socket a video
 * node's camera sits in. For the switch, set_tracking first asks the control's length, then sends
 * a payload built to that length; both requests go through query to the ioctl passed in. For the
 * search, usb_nodes climbs sysfs from a video node to its USB device, and usb_location packs the
 * bus and port texts found there into one number. device_index picks an entry from a list of such
 * numbers. No state is kept between calls.
 */
#include "platform/v4l2/uvc.hpp"

#include <linux/usb/video.h>
#include <linux/uvcvideo.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <algorithm>
#include <cctype>
#include <fstream>

#include "platform/v4l2/ioctl.hpp"

namespace virodada::v4l2::uvc {

namespace fs = std::filesystem;

namespace {

// A missing or unreadable file gives the same empty string as an empty one, which the parsers
// below refuse.
std::string first_line(const fs::path& p) {
    std::ifstream in(p);
    std::string s;
    std::getline(in, s);
    return s;
}

// Four digits at most, so the value fits 16 bits and usb_nodes can narrow it without loss. "1a2b"
// runs through 1, 26 and 418 to 6699.
std::optional<uint32_t> parse_hex16(const std::string& s) {
    if (s.empty() || s.size() > 4) return std::nullopt;
    uint32_t v = 0;
    for (char c : s) {
        int d = std::isdigit(uint8_t(c)) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (d < 0) return std::nullopt;
        v = v * 16 + uint32_t(d);
    }
    return v;
}

// Three digits at most, so v stays below 1000 and cannot overflow before it is compared with max.
std::optional<uint32_t> parse_decimal(const std::string& s, uint32_t max) {
    if (s.empty() || s.size() > 3) return std::nullopt;
    uint32_t v = 0;
    for (char c : s) {
        if (!std::isdigit(uint8_t(c))) return std::nullopt;
        v = v * 10 + uint32_t(c - '0');
    }
    return v <= max ? std::optional(v) : std::nullopt;
}

// `data` must hold `size` bytes: a GET request writes into it, a SET request reads from it. On
// failure the callers take errno straight after.
int query(int fd, const Ioctl& io, uint8_t q, uint16_t size, uint8_t* data) {
    uvc_xu_control_query x{};
    x.unit = kTrackingUnit;
    x.selector = kTrackingSelector;
    x.query = q;
    x.size = size;
    x.data = data;
    return io(fd, UVCIOC_CTRL_QUERY, &x);
}

}  // namespace

Ioctl system_ioctl() {
    return [](int fd, unsigned long request, void* arg) { return xioctl(fd, request, arg); };
}

std::vector<uint8_t> tracking_payload(bool enable, size_t length) {
    std::vector<uint8_t> p(length, 0);
    if (length > 0) p[0] = enable ? 1 : 0;
    for (size_t at : {38u, 42u, 46u}) {
        // A value goes in only if both its bytes fit: at length 43 the one at 38 is written, the
        // one at 42 is not.
        if (at + 1 < length) {
            // Low byte first: 0x0E * 256 + 0x1A = 14 * 256 + 26 = 3610.
            p[at] = 0x1A;
            p[at + 1] = 0x0E;
        }
    }
    return p;
}

Result<void> set_tracking(int fd, bool enable, const Ioctl& io) {
    uint8_t len[2] = {};
    if (query(fd, io, UVC_GET_LEN, 2, len) < 0)
        return std::unexpected(Error::from_errno(errno, "read the tracking control's length"));
    // The length comes low byte first: bytes 60 and 0 mean 60.
    size_t n = size_t(len[0]) | size_t(len[1]) << 8;
    // From 56 bytes on, all three values fit, the last ending at byte 47.
    if (n < 56 || n > 64) return failf("the tracking control is {} bytes long, not 56 to 64", n);
    auto payload = tracking_payload(enable, n);
    if (query(fd, io, UVC_SET_CUR, uint16_t(n), payload.data()) < 0)
        return std::unexpected(Error::from_errno(errno, enable ? "switch tracking on" : "switch tracking off"));
    return {};
}

std::optional<uint32_t> usb_location(const std::string& busnum, const std::string& devpath) {
    auto bus = parse_decimal(busnum, 255);
    if (!bus || devpath.empty()) return std::nullopt;
    // For "3" and "1.4.2" this starts at 0x03000000; the ports then make it 0x03100000, 0x03140000
    // and 0x03142000.
    uint32_t loc = *bus << 24;
    int shift = 20, ports = 0;
    size_t start = 0;
    // `<=` lets a trailing dot yield an empty last part, so "1." is refused instead of read as
    // "1".
    while (start <= devpath.size()) {
        size_t dot = devpath.find('.', start);
        std::string part = devpath.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        auto port = parse_decimal(part, 15);
        // Port 0 would make "1" and "1.0" the same location. The count stops a seventh port before
        // the shift goes negative.
        if (!port || *port == 0 || ++ports > 6) return std::nullopt;
        loc |= *port << shift;
        shift -= 4;
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return loc;
}

std::vector<UsbNode> usb_nodes(uint16_t vendor, uint16_t product, const fs::path& sys_dir, const fs::path& dev_dir) {
    std::vector<UsbNode> out;
    std::error_code ec;
    std::vector<fs::path> entries;
    for (auto& e : fs::directory_iterator(sys_dir, ec)) entries.push_back(e.path());
    std::sort(entries.begin(), entries.end());
    for (const fs::path& e : entries) {
        // A UVC camera has a second node for its metadata; only the first
        // node of a device takes the camera's control requests, and counting
        // both would make one camera look like two at the same place.
        if (std::string index = first_line(e / "index"); !index.empty() && index != "0") continue;
        std::error_code ec2;
        // Resolving the link first makes parent_path climb the real device tree, not the class
        // folder.
        fs::path dev = fs::canonical(e / "device", ec2);
        // The USB device is an ancestor of the interface the node belongs to.
        for (int i = 0; !ec2 && i < 4 && !dev.empty(); ++i, dev = dev.parent_path()) {
            auto v = parse_hex16(first_line(dev / "idVendor")), p = parse_hex16(first_line(dev / "idProduct"));
            if (!v || !p) continue;
            auto loc = usb_location(first_line(dev / "busnum"), first_line(dev / "devpath"));
            if (*v == vendor && *p == product && loc)
                out.push_back({(dev_dir / e.filename()).string(), uint16_t(*v), uint16_t(*p), *loc});
            // The nearest ancestor with ids decides, match or not; further up come hubs with ids
            // of their own.
            break;
        }
    }
    return out;
}

std::optional<size_t> device_index(const std::vector<uint32_t>& locations, uint32_t wanted) {
    // 0 can stand for "no place given" because usb_location requires a first port of at least 1.
    if (wanted == 0) return locations.size() == 1 ? std::optional<size_t>(0) : std::nullopt;
    std::optional<size_t> found;
    for (size_t i = 0; i < locations.size(); ++i) {
        if (locations[i] != wanted) continue;
        // Two entries at one place are ambiguous: in {5, 7, 5}, 7 gives index 1 and 5 gives none.
        if (found) return std::nullopt;
        found = i;
    }
    return found;
}

}  // namespace virodada::v4l2::uvc
