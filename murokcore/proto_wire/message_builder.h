#pragma once
// Test support: builds protobuf messages field by field, including the malformed and unusual forms
// the readers must handle.

#include <concepts>
#include <cstdint>
#include <string_view>

#include "common/bytes.h"
#include "common/protowire.h"

namespace murok::proto_wire {

class MessageBuilder {
 public:
  MessageBuilder& varint(std::uint32_t field, std::uint64_t value) {
    common::protowire::wire_push_varint_field(out_, field, value);
    return *this;
  }
  MessageBuilder& bytes(std::uint32_t field, common::ByteSpan value) {
    common::protowire::wire_push_bytes_field(out_, field, value);
    return *this;
  }
  // A nested message as one length-delimited field (a template, so that `bytes(n, {})` stays the
  // empty byte string).
  template <std::same_as<MessageBuilder> Nested>
  MessageBuilder& bytes(std::uint32_t field, const Nested& nested) {
    return bytes(field, common::ByteSpan(nested.out_.view()));
  }
  MessageBuilder& text(std::uint32_t field, std::string_view value) { return bytes(field, common::as_bytes(value)); }
  MessageBuilder& raw(common::ByteSpan value) {
    out_.bytes(value);
    return *this;
  }
  common::Bytes build() const { return out_.view(); }
  operator common::Bytes() const { return build(); }

 private:
  common::ByteWriter out_;
};

}  // namespace murok::proto_wire
