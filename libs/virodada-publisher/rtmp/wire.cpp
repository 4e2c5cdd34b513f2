/*
 * Turns outgoing RTMP messages into bytes and incoming bytes into messages. Encoder methods build
 * a message body and let chunks_ append it to out_ in chunks. Decoder gathers input through feed,
 * and next_message cuts out one message at a time and passes it to interpret. That applies chunk
 * size and abort messages directly to the chunk decoder and reports commands, pings and window
 * sizes in a ServerMessage. An empty result from next_message means that more bytes must be fed
 * first.
 */
#include "libs/virodada-publisher/rtmp/wire.hpp"

namespace virodada_publisher::rtmp::wire {

namespace {
// Consumed input is kept until it passes this size, so the remaining bytes are not shifted after
// each message.
constexpr size_t kCompactAfter = 64 * 1024;
constexpr uint16_t kEventPingRequest = 6;
constexpr uint16_t kEventPingResponse = 7;

// Writes the most significant byte first: 0x01020304 becomes 01 02 03 04.
void put_u32(std::vector<uint8_t>& o, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) o.push_back(static_cast<uint8_t>(v >> s));
}
// Reads without a length check, so callers must make sure that p holds at least four bytes.
uint32_t get_u32(const std::vector<uint8_t>& p) {
    return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}
}  // namespace

void Encoder::control(uint8_t type, const std::vector<uint8_t>& body) {
    chunks_.write(out_, kCsControl, 0, type, 0, body);
}

// The announcement has to be written before chunks_ switches, because the ingest applies the new
// size only to what follows this message.
void Encoder::set_chunk_size() {
    std::vector<uint8_t> body;
    put_u32(body, kOutChunkSize);
    control(kSetChunkSize, body);
    chunks_.set_chunk_size(kOutChunkSize);
}

void Encoder::acknowledgement(uint32_t sequence) {
    std::vector<uint8_t> body;
    put_u32(body, sequence);
    control(kAcknowledgement, body);
}

void Encoder::window_ack_size(uint32_t size) {
    std::vector<uint8_t> body;
    put_u32(body, size);
    control(kWindowAckSize, body);
}

void Encoder::ping_response(uint32_t timestamp) {
    // The event type is a 16-bit big-endian number, so its high byte is the leading 0. The ping's
    // timestamp is echoed after it.
    std::vector<uint8_t> body{0, kEventPingResponse};
    put_u32(body, timestamp);
    control(kUserControl, body);
}

// The body is a plain run of AMF0 values in fixed order: name, transaction number, command object,
// then the arguments.
void Encoder::command(const std::string& name, double transaction, const Amf& command_object,
                      const std::vector<Amf>& args, uint32_t chunk_stream, uint32_t message_stream) {
    std::vector<uint8_t> body;
    encode_amf0(Amf::str(name), body);
    encode_amf0(Amf::num(transaction), body);
    encode_amf0(command_object, body);
    for (const auto& a : args) encode_amf0(a, body);
    chunks_.write(out_, chunk_stream, 0, kAmf0Command, message_stream, body);
}

virodada::Result<void> Encoder::tag(const flv::FlvTag& tag, uint32_t message_stream) {
    std::vector<uint8_t> body;
    switch (tag.tag_type) {
        case flv::kTagAudio:
            body.reserve(tag.payload.size() + 2);
            // AAC, "44 kHz", 16-bit, stereo: FLV readers take the real values
            // from the AudioSpecificConfig.
            body.push_back(0xaf);
            // Marks the payload as the decoder configuration (0) or as coded audio (1).
            body.push_back(tag.sequence_header ? 0 : 1);
            body.insert(body.end(), tag.payload.begin(), tag.payload.end());
            chunks_.write(out_, kCsAudio, tag.timestamp, kAudio, message_stream, body);
            return {};
        case flv::kTagVideo:
            body.reserve(tag.payload.size() + 5);
            // The frame type fills the upper four bits and the codec number 7, AVC, the lower:
            // 0x17 for a keyframe, 0x27 for other frames.
            body.push_back(static_cast<uint8_t>((tag.keyframe ? 1 : 2) * 16 + 7));
            body.push_back(tag.sequence_header ? 0 : 1);
            // A composition time offset of zero in three bytes, which tells the player to show
            // frames at their decoding time.
            body.insert(body.end(), {0, 0, 0});
            body.insert(body.end(), tag.payload.begin(), tag.payload.end());
            chunks_.write(out_, kCsVideo, tag.timestamp, kVideo, message_stream, body);
            return {};
        case flv::kTagScript: {
            std::vector<Amf> values;
            std::string error;
            // The values are decoded and encoded again behind "@setDataFrame", the name that asks
            // the server to store the metadata for its viewers. Broken metadata fails here, before
            // anything is added to out_.
            if (!decode_amf0_all(tag.payload, values, error)) return virodada::failf("metadata AMF: {}", error);
            encode_amf0(Amf::str("@setDataFrame"), body);
            for (const auto& v : values) encode_amf0(v, body);
            chunks_.write(out_, kCsData, tag.timestamp, kAmf0Data, message_stream, body);
            return {};
        }
        default:
            return virodada::failf("unknown FLV tag type {}", tag.tag_type);
    }
}

// Must be called on each message before the next one is decoded, since a new chunk size changes
// how the following bytes are cut. Control messages with too short a payload are mostly ignored,
// and unknown types yield a default ServerMessage.
virodada::Result<std::optional<ServerMessage>> interpret(const Message& m, ChunkDecoder& chunks) {
    ServerMessage sm;
    const auto& p = m.payload;
    switch (m.type) {
        case kSetChunkSize: {
            // The top bit is not part of the size and is masked off. A payload under four bytes
            // selects the default size.
            uint32_t size = p.size() < 4 ? kDefaultChunkSize : get_u32(p) & 0x7fffffff;
            if (!chunks.set_chunk_size(size)) return virodada::failf("ingest set chunk size {}", size);
            return sm;
        }
        case kAbort:
            if (p.size() >= 4) chunks.abort(get_u32(p));
            return sm;
        case kUserControl:
            if (p.size() >= 6 && (p[0] << 8 | p[1]) == kEventPingRequest) {
                sm.kind = ServerMessage::Kind::PingRequest;
                sm.value = static_cast<uint32_t>(p[2]) << 24 | p[3] << 16 | p[4] << 8 | p[5];
            }
            return sm;
        case kWindowAckSize:
            if (p.size() >= 4) {
                sm.kind = ServerMessage::Kind::WindowAckSize;
                sm.value = get_u32(p);
            }
            return sm;
        case kSetPeerBandwidth:
            if (p.size() >= 4) {
                sm.kind = ServerMessage::Kind::SetPeerBandwidth;
                sm.value = get_u32(p);
            }
            return sm;
        case kAmf0Command:
        case kAmf3Command: {
            std::span<const uint8_t> body(p);
            // An AMF3 command carries a leading zero byte in front of values that are still AMF0,
            // so that byte is skipped.
            if (m.type == kAmf3Command && !body.empty() && body[0] == 0) body = body.subspan(1);
            std::vector<Amf> values;
            std::string error;
            if (!decode_amf0_all(body, values, error)) return virodada::failf("RTMP from the ingest: {}", error);
            // Without a string in first place there is no command name, and the default message is
            // returned instead of an error.
            if (values.empty() || !values[0].is_string()) return sm;
            sm.kind = ServerMessage::Kind::Command;
            sm.command.name = values[0].string;
            if (values.size() > 1 && values[1].is_number()) sm.command.transaction = values[1].number;
            if (values.size() > 2) sm.command.command_object = values[2];
            // The first three values are the name, the transaction and the command object, so
            // arguments start at index 3.
            for (size_t i = 3; i < values.size(); ++i) sm.command.args.push_back(std::move(values[i]));
            return sm;
        }
        default:
            return sm;
    }
}

void Decoder::feed(std::span<const uint8_t> bytes) { in_.insert(in_.end(), bytes.begin(), bytes.end()); }

virodada::Result<std::optional<ServerMessage>> Decoder::next_message() {
    for (;;) {
        Message m;
        size_t used = 0;
        std::string error;
        auto st = chunks_.next(std::span(in_).subspan(pos_), used, m, error);
        // Advances even when no message is complete yet, as the chunk decoder may have consumed
        // part of one.
        pos_ += used;
        if (pos_ > kCompactAfter) {
            // Erasing is possible here because m.payload is a vector of its own and does not point
            // into in_.
            in_.erase(in_.begin(), in_.begin() + static_cast<long>(pos_));
            pos_ = 0;
        }
        if (st == ChunkDecoder::Status::NeedMore) return std::optional<ServerMessage>{};
        if (st == ChunkDecoder::Status::Error) return virodada::failf("RTMP from the ingest: {}", error);
        auto sm = TRY(interpret(m, chunks_));
        if (sm) return sm;
    }
}

}  // namespace virodada_publisher::rtmp::wire
