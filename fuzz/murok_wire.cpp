// The library's protobuf rules and its small messages. The field walk agrees with the shared
// cursor (the library differs only by keeping the low 32 bits of field numbers), and a message whose
// every varint is minimal re-encodes to itself; the 32-byte value wrapper and the fee block re-read
// what their writers write; the configuration readers return only values inside their ranges.

#include <vector>

#include "common/protowire.h"
#include "common/unicode.h"
#include "fuzz/fuzz.h"
#include "murokcore/codec/config_messages.h"
#include "murokcore/proto_wire/wire.h"

namespace {

using namespace murok;
namespace pw = common::protowire;

void check_field_walk(common::ByteSpan bytes) {
  std::vector<proto_wire::Field> fields;
  const MurokErrorCode rc = proto_wire::for_each_field(bytes, [&](const proto_wire::Field& f) {
    fields.push_back(f);
    return MUROK_OK;
  });
  std::vector<pw::Field> raw;
  bool raw_ok = true;
  pw::Cursor cursor(bytes);
  while (!cursor.at_end()) {
    auto field = cursor.next_field();
    if (!field) {
      raw_ok = false;
      break;
    }
    raw.push_back(*field);
  }
  if (rc != MUROK_OK) {
    FUZZ_CHECK(rc == MUROK_MP_ERR_DECODE_FAILED);
    // Refused by the shared cursor, or by a field number whose low 32 bits are 0.
    FUZZ_CHECK(!raw_ok || (raw.size() > fields.size() && std::uint32_t(raw[fields.size()].number()) == 0));
    return;
  }
  FUZZ_CHECK(raw_ok && raw.size() == fields.size());

  common::ByteWriter again;
  bool rewritable = true;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const pw::Field& r = raw[i];
    FUZZ_CHECK(fields[i].number == std::uint32_t(r.number()) && fields[i].wire_type == r.wire_type);
    rewritable = rewritable && r.tag.minimal() && r.number() == fields[i].number;
    if (r.wire_type == pw::WireType::kVarint) {
      FUZZ_CHECK(fields[i].varint == r.varint.value);
      rewritable = rewritable && r.varint.minimal();
      pw::wire_push_varint_field(again, fields[i].number, fields[i].varint);
    } else if (r.wire_type == pw::WireType::kBytes) {
      rewritable = rewritable && r.varint.minimal();
      pw::wire_push_bytes_field(again, fields[i].number, fields[i].bytes);
    } else {
      rewritable = false;  // fixed-width values are skipped, not kept
    }
  }
  if (rewritable) FUZZ_CHECK(again.view() == common::Bytes(bytes.begin(), bytes.end()));
}

void check_fixed32(common::ByteSpan bytes) {
  const auto value = proto_wire::decode_fixed_32_value(bytes);
  if (!value || !value->has_value()) return;
  FUZZ_CHECK(tarvel::fuzz::holds(proto_wire::decode_fixed_32_value(proto_wire::encode_asset_id(**value)), *value));
}

void check_fee_block(common::ByteSpan bytes) {
  const auto summary = proto_wire::decode_fee_block_summary(bytes);
  if (!summary || !summary->amount) return;
  const auto again = proto_wire::decode_fee_block_summary(proto_wire::encode_fee_block(*summary->amount, {}, summary->unblinded));
  FUZZ_CHECK(again && again->amount == summary->amount && again->unblinded == summary->unblinded);
}

bool known_parameter_set(std::uint32_t set) { return set == 0 || set == 1 || set == 19; }

void check_configs(common::ByteSpan bytes) {
  if (const auto init = codec::decode_init_config(bytes)) {
    FUZZ_CHECK(init->version <= 1 && known_parameter_set(init->parameter_set));
    FUZZ_CHECK(init->max_request_bytes >= 1 && init->max_request_bytes <= codec::kDefaultMaxRequestBytes);
    FUZZ_CHECK(common::is_valid_utf8(init->backend_hint));
  }
  if (const auto crs = codec::decode_crs_config(bytes)) {
    FUZZ_CHECK(!bytes.empty() && crs->version <= 1 && known_parameter_set(crs->parameter_set));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarvel::fuzz::FuzzInput input(data, size);
  const std::uint8_t selector = input.u8();
  const common::ByteSpan rest = input.rest();
  switch (selector % 4) {
    case 0: check_field_walk(rest); break;
    case 1: check_fixed32(rest); break;
    case 2: check_fee_block(rest); break;
    case 3: check_configs(rest); break;
  }
  return 0;
}
