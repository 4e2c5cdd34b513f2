/*
 * Declares both directions of the RTMP message layer. Encoder turns commands, media tags and
 * control messages into chunks gathered in one output buffer. Decoder is fed raw bytes in pieces
 * of whatever size and asked for messages until it has none left. Each side keeps its own chunk
 * state, so one Encoder and one Decoder belong to one connection.
 */
#pragma once
// RTMP messages the publisher sends and understands, over the chunk stream:
// commands, FLV tags and protocol control.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "libs/virodada-publisher/flv.hpp"
#include "libs/virodada-publisher/rtmp/amf.hpp"
#include "libs/virodada-publisher/rtmp/chunk.hpp"

namespace virodada_publisher::rtmp::wire {

// RTMP reserves chunk stream 2 for protocol control messages, so media and commands must stay off
// it.
inline constexpr uint32_t kCsControl = 2;
inline constexpr uint32_t kCsCommand = 3;
inline constexpr uint32_t kCsAudio = 4;
inline constexpr uint32_t kCsData = 5;
inline constexpr uint32_t kCsVideo = 6;
inline constexpr uint32_t kCsPublish = 8;
// An RTMP peer assumes 128-byte chunks until told otherwise, so set_chunk_size has to go out
// before larger chunks do.
inline constexpr uint32_t kOutChunkSize = 4096;

// These numbers are the type ids on the wire; the gaps are real and must not be closed up.
enum MessageType : uint8_t {
    kSetChunkSize = 1, kAbort = 2, kAcknowledgement = 3, kUserControl = 4, kWindowAckSize = 5,
    kSetPeerBandwidth = 6, kAudio = 8, kVideo = 9, kAmf3Command = 17, kAmf0Data = 18,
    kAmf0Command = 20,
};

struct Command {
    std::string name;
    double transaction = 0;
    Amf command_object;
    std::vector<Amf> args;
};

struct ServerMessage {
    enum class Kind { Command, WindowAckSize, SetPeerBandwidth, PingRequest, Other };
    Kind kind = Kind::Other;
    Command command;
    uint32_t value = 0;
};

class Encoder {
public:
    // The mutable form lets a caller remove bytes in place without copying the buffer.
    std::vector<uint8_t>& out() { return out_; }
    const std::vector<uint8_t>& out() const { return out_; }

    void set_chunk_size();
    void command(const std::string& name, double transaction, const Amf& command_object,
                 const std::vector<Amf>& args, uint32_t chunk_stream, uint32_t message_stream);
    virodada::Result<void> tag(const flv::FlvTag& tag, uint32_t message_stream);
    void acknowledgement(uint32_t sequence);
    void window_ack_size(uint32_t size);
    void ping_response(uint32_t timestamp);

private:
    void control(uint8_t type, const std::vector<uint8_t>& body);
    ChunkEncoder chunks_;
    std::vector<uint8_t> out_;
};

class Decoder {
public:
    void feed(std::span<const uint8_t> bytes);
    // A message, nothing when more bytes are needed, or an error.
    virodada::Result<std::optional<ServerMessage>> next_message();
    uint32_t incoming_chunk_size() const { return chunks_.chunk_size(); }

private:
    ChunkDecoder chunks_;
    std::vector<uint8_t> in_;
    size_t pos_ = 0;
};

// Decodes one complete RTMP message (chunk layer already undone).
virodada::Result<std::optional<ServerMessage>> interpret(const Message& m, ChunkDecoder& chunks);

}  // namespace virodada_publisher::rtmp::wire
