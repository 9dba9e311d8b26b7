#pragma once
// The TransferProofGenRequest the wallet writes for the library's transfer prover, field by field in
// a fixed order with zero values included, and the readers of the library's answer.
//
//   request                               real input (field 10)
//    1 version 1   2 network 1   3 set 19   1 spent note {2 Fixed32Value(asset), 3 amount,
//    4 Fixed32Value(CRS id)   5 0             4 raw commitment}
//   10 real input                          2 spend witness {1 1, 2 spend secret}
//   11 ring commitment set (64, in order)  3 real index   4 same-witness seed ‖ masking seed
//   20 one destination per output         destination (field 20)
//   21 fee   22 Fixed32Value(asset)        1 recipient key {2 2, 10 key, 11 768}
//   23 fee block                           2 Fixed32Value(asset)   3 amount
//   32 action id (32 bytes, unwrapped)     4 recipient key message ‖ EncodedPolyVec2 of M
//   30 alignment data (272 bytes)          5 destination binding (key message ‖ witness envelope)
//   40 prover options {1 1, 2 64, 3 64,   10 M, the output's membership commitment
//      7 1}
//
// Field 32 comes before field 30. Witness bytes travel only in fields 10 and 20 (field 5 reaches the
// sealed note alone); the alignment data (field 30) is public and holds none of them.
//
// The request holds spend secrets in the clear and so lives in a zeroing buffer. Pure functions.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/error.h"
#include "common/secret.h"
#include "tarvel/wallet/builder/send_types.h"

namespace tarvel::wallet {

inline constexpr std::uint32_t kMurokParameterSet = 19;
inline constexpr std::uint32_t kMurokNetworkId = 1;
inline constexpr std::uint32_t kMurokRingSize = 64;
inline constexpr std::string_view kFeeCommitmentLabel = "Tarvel Murok v3 fee commitment";
inline constexpr std::string_view kCommitmentSeedLabel = "Tarvel Murok v3 commitment seed";
inline constexpr std::string_view kAlignmentLabel = "tarvel:murok:native-transfer:v19-pure:cr5o";

// The native asset id, the CRS id and the library's InitConfig and CrsConfig are the consensus
// side's (murokconsensus::native_asset_id, default_murok_crs_id, build_murok_consensus_init_config,
// build_murok_consensus_crs_config): the wallet binds the same runtime the chain verifies with.

// SHA-256 of "Tarvel Murok v3 wallet transfer action v1".
Hash32 wallet_transfer_action_id();
// The input's asset id, or the native asset id when it is all zero.
Hash32 transfer_asset_id(const OwnedOutput& input);

// {1 1, 2 64, 3 64, 7 1}: 08 01 10 40 18 40 38 01.
common::Bytes build_prover_options();

// A Commitment message {1 EncodedPolyVec2} expanded from SHA-256(commitment seed label ‖ parts...):
// a deterministic placeholder over public data, not a hiding commitment.
common::Bytes encode_commitment_from_seed(std::span<const common::ByteSpan> parts);
// {1 fee, 2 commitment, 4 1}.
common::Bytes build_fee_block(std::uint64_t fee, common::ByteSpan commitment);
// The fee block of a transfer: its commitment from (fee commitment label, asset id, fee as u64 LE).
common::Bytes build_transfer_fee_block(std::uint64_t fee, const Hash32& asset_id);

// The 272-byte public alignment data and its digest: SHA-256d of the alignment label, a zero byte,
// asset id, CRS id, action id, then u64 LE 19, 64, inputs, outputs, fee; with exactly one input also
// its gidx, raw commitment and, when it has a ring, the real index, member count and members.
Hash32 alignment_digest(std::span<const ResolvedInput> inputs, std::size_t output_count, std::uint64_t fee,
                        const Hash32& asset_id, const Hash32& crs_id, const Hash32& action_id);
common::Bytes cr5o_transcript_alignment_extra_data(const Hash32& crs_id, const Hash32& digest);

// What a destination carries besides its recipient: the output's fresh witness and its membership
// commitment M (a Commitment message from the library).
struct DestinationSecrets {
  common::WipedBytes spend_secret{};
  common::WipedBytes same_witness_seed{};
  common::WipedBytes masking_seed{};
  common::Bytes membership_commitment{};
};

// One destination message. Error: "bad membership commitment" when M has no field 1.
[[nodiscard]] common::Result<common::WipedBytes> build_transfer_destination(const Recipient& output,
                                                                            const Hash32& asset_id,
                                                                            const DestinationSecrets& secrets);
// The real input message; `raw_commitment` is the input's after the rebind to the chain's bytes.
common::WipedBytes build_transfer_real_input(const ResolvedInput& input, const Hash32& asset_id);

// Everything the request is made of, computed before it is written.
struct TransferRequestParts {
  const ResolvedInput* input = nullptr;  // the one real input
  std::span<const common::Bytes> ring_commitments{};  // 64 Commitment messages, ring order
  std::span<const common::WipedBytes> destinations{};  // one per output, output order
  std::uint64_t fee = 0;
  std::size_t output_count = 0;
};
// The whole request, fields in the order above.
common::WipedBytes write_transfer_proof_gen_request(const TransferRequestParts& parts);

// The artifact of a TransferProofGenResponse: fields 1 (status) and 2 (message) are read until the
// first field 10, which ends the scan; it must read as an artifact summary; a status other than 0
// or 1 before it refuses it. Errors: the field reader's, the summary reader's, "murok proof
// generation rejected: status=%d message=%q", "murok proof generation returned no artifact:
// status=%d message=%q".
[[nodiscard]] common::Result<common::Bytes> parse_transfer_proof_gen_response(common::ByteSpan response);

// "native_status=%d native_message=%q" of a response or StatusMessage whose status is not 0 or
// whose message is not empty; empty for empty or unreadable bytes and for a silent success.
std::string transfer_proof_status_detail(common::ByteSpan response);

}  // namespace tarvel::wallet
