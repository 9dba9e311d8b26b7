/*
 * Builds each answer by concatenation: the encoded StatusMessage goes in first, then at most one
 * field of the answer itself. The proof answer has two routes to the same bytes, one copying an
 * artifact already encoded and one encoding it from its fields straight behind the head.
 */
#include "murokcore/codec/transfer_responses.h"

#include "common/protowire.h"
#include "murokcore/codec/status_message.h"

namespace murok::codec {
namespace {

constexpr std::uint32_t kValidField = 3;
constexpr std::uint32_t kArtifactField = 10;

}  // namespace

common::Bytes encode_transfer_proof_response(std::uint32_t status, std::string_view text,
                                             std::optional<common::ByteSpan> artifact) {
  common::ByteWriter out;
  out.bytes(encode_status_message_pb(status, text));
  // An artifact that is given but empty still writes a key and a zero length, 0x52 0x00.
  if (artifact) common::protowire::wire_push_bytes_field(out, kArtifactField, *artifact);
  return out.take();
}

void write_transfer_proof_response(std::uint32_t status, std::string_view text, const TransferTxArtifactView& artifact,
                                   common::Bytes& out) {
  const std::size_t artifact_size = transfer_tx_artifact_size(artifact);
  common::ByteWriter head;
  head.bytes(encode_status_message_pb(status, text));
  common::protowire::wire_push_key(head, kArtifactField, common::protowire::WireType::kBytes);
  // The length goes out before the body, so artifact_size must equal the number of bytes
  // append_transfer_tx_artifact adds below.
  common::protowire::wire_push_varint(head, artifact_size);
  out.clear();
  out.reserve(head.size() + artifact_size);
  out.insert(out.end(), head.view().begin(), head.view().end());
  append_transfer_tx_artifact(out, artifact);
}

common::Bytes encode_verify_transfer_response(std::uint32_t status, std::string_view text, bool valid) {
  common::ByteWriter out;
  out.bytes(encode_status_message_pb(status, text));
  common::protowire::wire_push_varint_field(out, kValidField, valid ? 1 : 0);
  return out.take();
}

}  // namespace murok::codec
