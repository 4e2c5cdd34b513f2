/*
 * Cuts messages into RTMP chunks and joins received chunks into messages. The encoder carries
 * nothing from one message to the next except its chunk size. The decoder keeps a State per chunk
 * stream, because chunks of several streams may be interleaved and later headers leave out fields
 * given earlier. Its next method takes whole chunks only: the caller drops the consumed bytes,
 * even when the status is NeedMore, and calls again with the rest followed by new input.
 */
#include "libs/virodada-publisher/rtmp/chunk.hpp"

#include "base/big_endian.hpp"

#include <algorithm>

namespace virodada_publisher::rtmp::wire {

namespace {
// All ones in the 24-bit timestamp field mean that the real value follows in four more bytes.
constexpr uint32_t kExtendedMarker = 0xffffff;
// Distinct chunk streams the ingest may keep open at once; a real ingest
// uses a handful.
constexpr size_t kMaxStreams = 1024;

// Ids 2 to 63 fit in the low six bits of the first byte, where 0 and 1 announce one or two further
// id bytes. Id 320 is written as 320 - 64 = 256, low byte first: 0, then 1. The id must be at
// least 2, or the subtraction wraps.
void put_basic_header(std::vector<uint8_t>& out, uint8_t fmt, uint32_t csid) {
    if (csid >= 2 && csid <= 63) {
        out.push_back(static_cast<uint8_t>(fmt << 6 | csid));
    } else if (csid >= 64 && csid <= 319) {
        out.push_back(static_cast<uint8_t>(fmt << 6));
        out.push_back(static_cast<uint8_t>(csid - 64));
    } else {
        out.push_back(static_cast<uint8_t>(fmt << 6 | 1));
        out.push_back(static_cast<uint8_t>((csid - 64) & 0xff));
        out.push_back(static_cast<uint8_t>((csid - 64) >> 8));
    }
}

void put_be(std::vector<uint8_t>& out, uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t get_be(const uint8_t* p, size_t n) { return uint32_t(virodada::read_big_endian(p, n)); }
}  // namespace

void ChunkEncoder::write(std::vector<uint8_t>& out, uint32_t csid, uint32_t timestamp, uint8_t type,
                         uint32_t stream_id, std::span<const uint8_t> payload) const {
    // A timestamp equal to the marker needs the extended form too, since in the short field it
    // would be taken for the marker.
    bool extended = timestamp >= kExtendedMarker;
    put_basic_header(out, 0, csid);
    put_be(out, extended ? kExtendedMarker : timestamp, 3);
    put_be(out, static_cast<uint32_t>(payload.size()), 3);
    out.push_back(type);
    // The message stream id goes out low byte first, unlike the other multi-byte fields of this
    // header.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(stream_id >> (8 * i)));
    if (extended) put_be(out, timestamp, 4);
    size_t pos = 0;
    // The body runs at least once, so an empty payload still sends its header. With the default
    // chunk size of 128, 300 bytes go out as 128, 128 and 44. A chunk size of 0 would never
    // advance pos.
    do {
        if (pos > 0) {
            put_basic_header(out, 3, csid);
            // The extended timestamp is repeated in each continuation, where the decoder expects
            // it as well.
            if (extended) put_be(out, timestamp, 4);
        }
        size_t n = std::min<size_t>(chunk_size_, payload.size() - pos);
        out.insert(out.end(), payload.begin() + static_cast<long>(pos),
                   payload.begin() + static_cast<long>(pos + n));
        pos += n;
    } while (pos < payload.size());
}

bool ChunkDecoder::set_chunk_size(uint32_t size) {
    if (size == 0 || size > 0x7fffffff) return false;
    chunk_size_ = size;
    return true;
}

// Drops only the partial payload. The header fields stay, so the stream's next chunk may still use
// a shortened header.
void ChunkDecoder::abort(uint32_t csid) {
    auto it = streams_.find(csid);
    if (it != streams_.end()) {
        it->second.partial.clear();
        it->second.in_progress = false;
    }
}

ChunkDecoder::Status ChunkDecoder::next(std::span<const uint8_t> in, size_t& consumed,
                                        Message& out, std::string& error) {
    consumed = 0;
    for (;;) {
        const uint8_t* p = in.data() + consumed;
        size_t avail = in.size() - consumed;
        if (avail < 1) return Status::NeedMore;
        uint8_t fmt = p[0] >> 6;
        uint32_t csid = p[0] & 0x3f;
        size_t pos = 1;
        if (csid == 0) {
            if (avail < 2) return Status::NeedMore;
            csid = 64 + p[1];
            pos = 2;
        } else if (csid == 1) {
            if (avail < 3) return Status::NeedMore;
            csid = 64 + p[1] + 256u * p[2];
            pos = 3;
        }
        // Header bytes by format: 11 for a full header, 7 without the stream id, 3 with just the
        // timestamp field, 0 for none. What is left out comes from the stream's State, hence the
        // check that one exists.
        static constexpr size_t kHeaderLen[4] = {11, 7, 3, 0};
        if (avail < pos + kHeaderLen[fmt]) return Status::NeedMore;

        auto it = streams_.find(csid);
        State* st = it == streams_.end() ? nullptr : &it->second;
        if (fmt != 0 && (st == nullptr || !st->has_header)) {
            error = "chunk stream " + std::to_string(csid) + " continues a message it never started";
            return Status::Error;
        }
        if (st == nullptr && streams_.size() >= kMaxStreams) {
            error = "too many chunk streams";
            return Status::Error;
        }
        // Work on copies of the header fields; the state changes only once
        // the whole chunk is there.
        uint32_t length = st ? st->length : 0;
        uint8_t type = st ? st->type : 0;
        uint32_t stream_id = st ? st->stream_id : 0;
        uint32_t timestamp = st ? st->timestamp : 0;
        uint32_t delta = st ? st->delta : 0;
        bool in_progress = st && st->in_progress;
        size_t have = st ? st->partial.size() : 0;

        uint32_t ts_field = 0;
        const uint8_t* h = p + pos;
        if (fmt <= 2) ts_field = get_be(h, 3);
        if (fmt <= 1) {
            length = get_be(h + 3, 3);
            type = h[6];
        }
        if (fmt == 0) stream_id = h[7] | h[8] << 8 | h[9] << 16 | static_cast<uint32_t>(h[10]) << 24;
        pos += kHeaderLen[fmt];
        // A type 3 chunk has no timestamp field to test, so it follows the last header on its
        // stream.
        bool extended = fmt <= 2 ? ts_field == kExtendedMarker : st->extended;
        uint32_t ext = 0;
        if (extended) {
            if (avail < pos + 4) return Status::NeedMore;
            ext = get_be(p + pos, 4);
            pos += 4;
        }
        // A type 3 chunk continues an open message or, if there is none, starts a new one with the
        // previous length and type. In that case the delta is added again: 1000 with a delta of 40
        // becomes 1040.
        bool starts_message = fmt <= 2 || !in_progress;
        if (fmt <= 2) {
            uint32_t value = extended ? ext : ts_field;
            if (fmt == 0) {
                timestamp = value;
                delta = 0;
            } else {
                delta = value;
                timestamp += value;
            }
        } else if (starts_message) {
            timestamp += delta;
        }
        // A new header abandons any message left incomplete on this stream.
        if (starts_message) have = 0;
        // An open message always holds fewer than length bytes, so the subtraction cannot wrap.
        size_t want = std::min<size_t>(chunk_size_, length - have);
        // Last exit before the state changes. The chunk is not counted in consumed and is parsed
        // again from its first byte on the next call.
        if (avail < pos + want) return Status::NeedMore;

        if (st == nullptr) st = &streams_[csid];
        st->has_header = true;
        st->length = length;
        st->type = type;
        st->stream_id = stream_id;
        st->timestamp = timestamp;
        st->delta = delta;
        if (fmt <= 2) st->extended = extended;
        if (starts_message) st->partial.clear();
        st->in_progress = true;
        st->partial.insert(st->partial.end(), p + pos, p + pos + want);
        pos += want;
        consumed += pos;
        // A message of length 0 is complete with its header alone.
        bool complete = st->partial.size() == length;
        if (complete) {
            out.chunk_stream = csid;
            out.timestamp = timestamp;
            out.type = type;
            out.stream_id = stream_id;
            out.payload = std::move(st->partial);
            // A moved-from vector has unspecified contents, so it is set back to empty for the
            // next message.
            st->partial = {};
            st->in_progress = false;
        }
        if (complete) return Status::Message;
    }
}

}  // namespace virodada_publisher::rtmp::wire
