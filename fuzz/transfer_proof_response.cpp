// The library's answer to a transfer-proof request, as the wallet reads it: the artifact reader and
// the status detail agree on the status and message they saw, an accepted artifact is a summary-
// readable copy of the first field 10, and a response written from parts reads back as those parts.

#include "common/strconv.h"
#include "fuzz/fuzz.h"
#include "tarvel/protocol/muroknative/artifact_summary.h"
#include "tarvel/wallet/builder/transfer_request.h"
#include "tarvel/wallet/codec/proto.h"

namespace {

using common::Bytes;
using namespace tarvel::wallet;

void check_reading(common::ByteSpan response) {
  const auto fields = parse_proto_fields(response);
  const auto artifact = parse_transfer_proof_gen_response(response);
  const std::string detail = transfer_proof_status_detail(response);
  if (!fields) {
    FUZZ_CHECK(!artifact && detail.empty());
    return;
  }
  // The first field 10 ends the scan; status and message are the last ones before it.
  std::uint64_t status = 0;
  std::string message;
  const Bytes* first_artifact = nullptr;
  for (const ProtoField& f : *fields) {
    if (f.num == 1) status = f.u;
    if (f.num == 2) message.assign(f.bytes.begin(), f.bytes.end());
    if (f.num == 10) {
      first_artifact = &f.bytes;
      break;
    }
  }
  const bool silent = status == 0 && message.empty();
  FUZZ_CHECK(detail.empty() == (response.empty() || silent));
  if (!detail.empty()) {
    FUZZ_CHECK(detail == "native_status=" + std::to_string(status) + " native_message=" + common::quote(message));
  }
  if (artifact) {
    FUZZ_CHECK(first_artifact != nullptr && *artifact == *first_artifact);
    FUZZ_CHECK(status <= 1);
    FUZZ_CHECK(tarvel::muroknative::parse_murok_artifact_summary(*artifact).has_value());
  } else if (first_artifact == nullptr) {
    FUZZ_CHECK(artifact.error().message().starts_with("murok proof generation returned no artifact: status=" +
                                                      std::to_string(status) + " "));
  }
}

void check_written(tarvel::fuzz::FuzzInput& input) {
  const std::uint64_t status = input.u8();
  const common::ByteSpan message = input.short_part();
  const common::ByteSpan artifact = input.rest();
  Bytes response;
  proto_append_varint_field(response, 1, status);
  proto_append_bytes_field(response, 2, message);
  proto_append_bytes_field(response, 10, artifact);
  check_reading(response);
  const auto read = parse_transfer_proof_gen_response(response);
  const bool readable = tarvel::muroknative::parse_murok_artifact_summary(artifact).has_value();
  FUZZ_CHECK(read.has_value() == (readable && status <= 1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarvel::fuzz::FuzzInput input(data, size);
  if (input.u8() % 2 == 0) {
    check_reading(input.rest());
  } else {
    check_written(input);
  }
  return 0;
}
