// The wallet's lenient protobuf reader. Every field it accepts, written again minimally, reads back
// as the same field; a message it accepts never yields more fields than it has bytes.

#include "fuzz/fuzz.h"
#include "tarvel/wallet/codec/proto.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel::wallet;
  auto fields = parse_proto_fields({data, size});
  if (!fields) return 0;
  FUZZ_CHECK(fields->size() <= size / 2);
  common::Bytes again;
  for (const ProtoField& field : *fields) {
    if (field.num >= (std::uint64_t{1} << 29)) return 0;  // the writer takes 32-bit field numbers
    if (field.wire == 0) {
      proto_append_varint_field(again, static_cast<std::uint32_t>(field.num), field.u);
    } else {
      proto_append_bytes_field(again, static_cast<std::uint32_t>(field.num), field.bytes);
    }
  }
  auto reread = parse_proto_fields(again);
  FUZZ_CHECK(reread.has_value() && reread->size() == fields->size());
  for (std::size_t i = 0; i < fields->size(); ++i) {
    const ProtoField& a = (*fields)[i];
    const ProtoField& b = (*reread)[i];
    FUZZ_CHECK(a.num == b.num && a.wire == b.wire && a.u == b.u && a.bytes == b.bytes);
  }
  return 0;
}
