#pragma once
// Byte forms and hashes of `MurokNativeTxV1`.
//
// Body form (versions other than 3): version i32, lock time u32, inputs (key image, ring references,
// pseudo-output commitment), outputs (one-time key, commitment, note), fee u64 — the base form —
// then range proof, membership proofs and an optional post-quantum authorisation.
// Version 3: version i32 = 3, lock time u32, fee u64, then the proof artifact as var-bytes; its
// inputs and outputs come from the artifact summary. Integers are little-endian; counts and lengths
// are canonical CompactSize.

#include <cstddef>
#include <cstdint>
#include <functional>

#include "common/bytes.h"
#include "common/error.h"
#include "tarvel/protocol/muroknative/artifact_summary.h"
#include "tarvel/protocol/muroknative/domain_hash.h"
#include "tarvel/protocol/muroknative/tx_types.h"

namespace tarvel::muroknative {

inline constexpr std::int32_t kMurokArtifactTxVersion = 3;

// Bounds applied while parsing (the defaults are the consensus ones).
struct MurokParseLimits {
  std::uint64_t max_inputs = 128;  // also bounds the number of membership proofs
  std::uint64_t max_outputs = 128;
  std::uint64_t max_ring_refs = 64;  // per input
  std::uint64_t max_note_bytes = 1 << 20;
  // Range proof bytes; for version 3 the artifact bound is the larger of this and 8 MiB.
  std::uint64_t max_range_proof_bytes = 8 << 20;
  std::uint64_t max_membership_proof_bytes = 65536;
  std::uint64_t max_pqc_bytes = 65536;  // public key and signature, each
};

// Version 3: the version-3 layout. Otherwise the body form up to and including the fee.
common::Bytes serialize_base(const MurokNativeTxV1& tx);
// Version 3: the version-3 layout. Otherwise the whole body form, PQC flag byte always written.
common::Bytes serialize_full(const MurokNativeTxV1& tx);
// serialize_full(tx) handed to `sink` as consecutive spans: a version-3 artifact where it lies, so
// that a hash over megabytes of transaction reads them without a copy. The spans live only for the
// call that receives them.
void for_each_full_form_span(const MurokNativeTxV1& tx, const std::function<void(common::ByteSpan)>& sink);
// Length of serialize_full(tx), computed without serializing.
std::uint64_t serialized_full_length(const MurokNativeTxV1& tx);

Hash32 tx_id(const MurokNativeTxV1& tx);             // domain "TXID\0" over the base form
Hash32 wtx_id(const MurokNativeTxV1& tx);            // domain "WTXID\0" over the full form
Hash32 murok_native_hash(const MurokNativeTxV1& tx);  // "MUROK_NATIVE\0", or "tarvel:murok:v3" for version 3

// The full-form length; 4,294,967,295 when it does not fit 32 bits; 0 for no transaction.
std::uint32_t weight(const MurokNativeTxV1* tx);
std::uint32_t weight_from_length(std::uint64_t full_length);

struct ParsedMurokTx {
  MurokNativeTxV1 tx;
  std::size_t consumed = 0;  // callers holding one transaction per buffer refuse a shorter count
};

// Reads one transaction from the front of `data`. Version 3 goes to the artifact reader.
// Errors: "short murok-native tx", "short key image", "short pseudo output commitment",
// "short tx output", "short fee", "short pqc scheme", "bad pqc flag", "int overflow", the
// CompactSize readers' errors, and those of the version-3 reader.
common::Result<ParsedMurokTx> parse_murok_native_tx(common::ByteSpan data, const MurokParseLimits& limits = {});

// The version-3 reader. Errors: "short murok tx", "bad murok version", the var-bytes errors,
// "missing murok artifact", the artifact reader's, "murok fee mismatch: tx=%d artifact=%d".
common::Result<ParsedMurokTx> parse_murok_tx_v3(common::ByteSpan data, const MurokParseLimits& limits = {});

// The version-3 transaction that carries `artifact`, whose summary is `summary` (REQUIRES: read from
// exactly these bytes by parse_murok_artifact_summary): the artifact's fee, one input per nullifier
// in artifact order with only its key image set, the artifact's outputs in order, the artifact as
// range proof, no membership proofs and no post-quantum authorisation.
MurokNativeTxV1 wrap_murok_artifact(common::Bytes artifact, const MurokArtifactSummary& summary,
                                    std::uint32_t lock_time);

// The artifact summary of a version-3 transaction. Error for other versions: "not a murok v3 tx".
common::Result<MurokArtifactSummary> murok_summary(const MurokNativeTxV1& tx);

}  // namespace tarvel::muroknative
