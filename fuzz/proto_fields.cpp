// The protobuf field reader. In the canonical form each accepted message has one byte form: its
// varint and length-delimited fields, written again, give back exactly the input. The lenient form
// accepts everything the canonical form accepts, with the same fields.

#include <vector>

#include "fuzz/fuzz.h"
#include "tarvel/protocol/muroknative/proto.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel::muroknative;
  const common::ByteSpan bytes(data, size);
  std::vector<ProtoField> canonical;
  const auto status = for_each_proto_field(bytes, ProtoForm::kCanonical, [&](const ProtoField& field) -> common::Status {
    canonical.push_back(field);
    return {};
  });
  std::vector<ProtoField> lenient;
  const auto lenient_status = for_each_proto_field(bytes, ProtoForm::kLenient, [&](const ProtoField& field) -> common::Status {
    lenient.push_back(field);
    return {};
  });
  if (!status) return 0;
  FUZZ_CHECK(lenient_status.has_value() && lenient.size() == canonical.size());

  common::ByteWriter again;
  bool only_rewritable = true;
  for (std::size_t i = 0; i < canonical.size(); ++i) {
    const ProtoField& field = canonical[i];
    FUZZ_CHECK(field.num == lenient[i].num && field.wire == lenient[i].wire && field.u == lenient[i].u);
    FUZZ_CHECK(field.num != 0 && field.num < (std::uint64_t(1) << 29));
    if (field.wire == WireType::kVarint) {
      write_proto_varint_field(again, std::uint32_t(field.num), field.u);
    } else if (field.wire == WireType::kBytes) {
      write_proto_bytes_field(again, std::uint32_t(field.num), field.bytes);
    } else {
      only_rewritable = false;  // fixed-width payloads are skipped, not kept
    }
  }
  if (only_rewritable) FUZZ_CHECK(again.view() == common::Bytes(bytes.begin(), bytes.end()));
  return 0;
}
