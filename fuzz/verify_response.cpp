// The verification response reader: written again field by field, an accepted response reads back
// the same; and since the last occurrence of a field counts, a status field appended to an
// accepted message decides the status.

#include "fuzz/fuzz.h"
#include "tarvel/protocol/muroknative/proto.h"
#include "tarvel/protocol/muroknative/verify_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel::muroknative;
  const common::ByteSpan bytes(data, size);
  const auto response = parse_murok_verify_transfer_response(bytes);
  if (!response) return 0;

  common::ByteWriter written;
  write_proto_varint_field(written, 1, response->status);
  write_proto_bytes_field(written, 2, common::as_bytes(response->message));
  write_proto_varint_field(written, 3, response->valid ? 1 : 0);
  const auto again = parse_murok_verify_transfer_response(written.view());
  FUZZ_CHECK(again && again->status == response->status && again->message == response->message &&
             again->valid == response->valid);

  common::ByteWriter appended;
  appended.bytes(bytes);
  write_proto_varint_field(appended, 1, response->status ^ 1);
  const auto last_wins = parse_murok_verify_transfer_response(appended.view());
  FUZZ_CHECK(last_wins && last_wins->status == (response->status ^ 1) && last_wins->message == response->message);
  return 0;
}
