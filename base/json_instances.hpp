#pragma once
// nlohmann-json with its two document types and their writers declared as
// instantiated once, in base/json_instances.cpp. Each source that used them
// made its own copy of every member, which was a third of a small source's
// compile without optimisation. The precompiled header with nlohmann-json
// carries this, and every target given that header links the copies.

#include <nlohmann/json.hpp>

// Making a document type once makes every member it has, the readers and
// writers of CBOR, MessagePack, UBJSON, BJData and BSON among them, which
// nothing here reads or writes: they were a third of that compile and of
// the code it adds to every program. Declared as specialised and never
// defined, they are left out; a call to one would fail to link.
#define VD_JSON_WITHOUT_BINARY_FORMATS(J)                                                                       \
    template <> std::vector<std::uint8_t> J::to_cbor(const J&);                                              \
    template <> void J::to_cbor(const J&, nlohmann::detail::output_adapter<std::uint8_t>);                   \
    template <> void J::to_cbor(const J&, nlohmann::detail::output_adapter<char>);                           \
    template <> std::vector<std::uint8_t> J::to_msgpack(const J&);                                           \
    template <> void J::to_msgpack(const J&, nlohmann::detail::output_adapter<std::uint8_t>);                \
    template <> void J::to_msgpack(const J&, nlohmann::detail::output_adapter<char>);                        \
    template <> std::vector<std::uint8_t> J::to_ubjson(const J&, bool, bool);                                \
    template <> void J::to_ubjson(const J&, nlohmann::detail::output_adapter<std::uint8_t>, bool, bool);     \
    template <> void J::to_ubjson(const J&, nlohmann::detail::output_adapter<char>, bool, bool);             \
    template <> std::vector<std::uint8_t> J::to_bjdata(const J&, bool, bool);                                \
    template <> void J::to_bjdata(const J&, nlohmann::detail::output_adapter<std::uint8_t>, bool, bool);     \
    template <> void J::to_bjdata(const J&, nlohmann::detail::output_adapter<char>, bool, bool);             \
    template <> std::vector<std::uint8_t> J::to_bson(const J&);                                              \
    template <> void J::to_bson(const J&, nlohmann::detail::output_adapter<std::uint8_t>);                   \
    template <> void J::to_bson(const J&, nlohmann::detail::output_adapter<char>);                           \
    template <> J J::from_cbor(nlohmann::detail::span_input_adapter&&, bool, bool,                           \
                               nlohmann::detail::cbor_tag_handler_t);                                         \
    template <> J J::from_msgpack(nlohmann::detail::span_input_adapter&&, bool, bool);                       \
    template <> J J::from_ubjson(nlohmann::detail::span_input_adapter&&, bool, bool);                        \
    template <> J J::from_bson(nlohmann::detail::span_input_adapter&&, bool, bool);

VD_JSON_WITHOUT_BINARY_FORMATS(nlohmann::json)
VD_JSON_WITHOUT_BINARY_FORMATS(nlohmann::ordered_json)
#undef VD_JSON_WITHOUT_BINARY_FORMATS

extern template class nlohmann::basic_json<>;
extern template class nlohmann::basic_json<nlohmann::ordered_map>;
extern template class nlohmann::detail::serializer<nlohmann::json>;
extern template class nlohmann::detail::serializer<nlohmann::ordered_json>;
