#pragma once
// The AMF0 values the publisher speaks in RTMP commands and metadata.
// Standard library only, so the fuzzer can build it alone.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace virodada_publisher::rtmp::wire {

struct AmfProperty;

struct Amf {
    enum class Type { Null, Boolean, Number, String, Object, Other };
    Type type = Type::Null;
    bool boolean = false;
    double number = 0;
    std::string string;
    std::vector<AmfProperty> object;

    // Defined below the class: the object list holds Amf values, which is
    // complete only after the closing brace.
    static Amf null();
    static Amf other();
    static Amf boolean_value(bool b);
    static Amf num(double n);
    static Amf str(std::string s);
    static Amf obj(std::vector<AmfProperty> o);

    bool is_string() const { return type == Type::String; }
    bool is_number() const { return type == Type::Number; }
    bool is_object() const { return type == Type::Object; }
    // The first value under `key` of an object, or null.
    const Amf* get(std::string_view key) const;
};

struct AmfProperty {
    std::string key;
    Amf value;
};

inline Amf Amf::null() { return Amf{}; }
inline Amf Amf::other() { Amf a; a.type = Type::Other; return a; }
inline Amf Amf::boolean_value(bool b) { Amf a; a.type = Type::Boolean; a.boolean = b; return a; }
inline Amf Amf::num(double n) { Amf a; a.type = Type::Number; a.number = n; return a; }
inline Amf Amf::str(std::string s) { Amf a; a.type = Type::String; a.string = std::move(s); return a; }
inline Amf Amf::obj(std::vector<AmfProperty> o) {
    Amf a;
    a.type = Type::Object;
    a.object = std::move(o);
    return a;
}

// Null and Other are written as AMF0 null, Object as an AMF0 object.
void encode_amf0(const Amf& value, std::vector<uint8_t>& out);

// Decodes values until the input ends. On failure returns false and sets
// `error`; `out` then holds the values decoded before the fault.
bool decode_amf0_all(std::span<const uint8_t> in, std::vector<Amf>& out, std::string& error);

}  // namespace virodada_publisher::rtmp::wire
