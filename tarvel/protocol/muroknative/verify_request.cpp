/*
 * Prepares what the proof library receives for one artifact and decodes its answer. The hash and
 * the request both draw on a summary parsed earlier from the same artifact, and the request also
 * carries that artifact whole. The response parser only extracts fields; judging them is left to
 * the caller.
 */
#include "tarvel/protocol/muroknative/verify_request.h"

#include "tarvel/protocol/muroknative/proto.h"

namespace tarvel::muroknative {
namespace {

constexpr std::uint64_t kRequestVersion = 1;
constexpr std::size_t kRequestOverhead = 64;

// Numbers up to 15 give one-byte keys, while 20 and 21 take two: 20 * 8 = 160 is written A0 01.
enum RequestField : std::uint32_t {
  kRequestVersionField = 1,
  kRequestNetworkId = 2,
  kRequestParameterSet = 3,
  kRequestCrsId = 4,
  kRequestArtifact = 10,
  kRequestHeaderValue5 = 20,
  kRequestVerifierContext = 21,
};

}  // namespace

Hash32 murok_artifact_public_input_hash(const MurokArtifactSummary& summary) {
  // The preimage holds the native proof, megabytes: hashed where the summary keeps it, not copied.
  MurokDomainHasher hasher(kPublicInputDomain);
  // The spans must arrive in preimage order, since the hasher sees them as one continuous input.
  for_each_murok_artifact_public_preimage_span(summary, [&](common::ByteSpan span) { hasher.update(span); });
  return hasher.finish();
}

common::Bytes proto_bytes_value(common::ByteSpan data) {
  // Eleven bytes cover the one-byte key 0A and a length varint of at most ten.
  common::ByteWriter out(data.size() + 11);
  write_proto_bytes_field(out, 1, data);
  return out.take();
}

common::Bytes build_murok_verify_transfer_request(common::ByteSpan artifact, common::ByteSpan verifier_context,
                                                  const MurokArtifactSummary& summary) {
  common::ByteWriter out(artifact.size() + verifier_context.size() + kRequestOverhead);
  write_proto_varint_field(out, kRequestVersionField, kRequestVersion);
  // A zero number is left out, which a protobuf reader takes as the same value. Fields are written
  // in ascending order.
  if (summary.network_id != 0) write_proto_varint_field(out, kRequestNetworkId, summary.network_id);
  if (summary.parameter_set != 0) write_proto_varint_field(out, kRequestParameterSet, summary.parameter_set);
  // The flag decides presence, not the content of the id. The id is wrapped in a message of its
  // own, so it carries two keys and two lengths.
  if (summary.has_crs_id) write_proto_bytes_field(out, kRequestCrsId, proto_bytes_value(summary.crs_id));
  write_proto_bytes_field(out, kRequestArtifact, artifact);
  if (summary.header_value5 != 0) write_proto_varint_field(out, kRequestHeaderValue5, summary.header_value5);
  if (!verifier_context.empty()) write_proto_bytes_field(out, kRequestVerifierContext, verifier_context);
  return out.take();
}

common::Result<MurokVerifyResponse> parse_murok_verify_transfer_response(common::ByteSpan response) {
  MurokVerifyResponse result;
  auto status = for_each_proto_field(response, ProtoForm::kLenient, [&](const ProtoField& field) -> common::Status {
    switch (field.num) {
      case 1:
        result.status = std::uint32_t(field.u);
        break;
      case 2:
        // Assigning replaces earlier text, so a later field 2 of another wire type clears the
        // message.
        result.message.assign(field.bytes.begin(), field.bytes.end());
        break;
      case 3:
        result.valid = field.u != 0;
        break;
      default:
        break;
    }
    return {};
  });
  // A malformed tail discards the fields already read.
  if (!status) return common::fail(status.error());
  return result;
}

}  // namespace tarvel::muroknative
