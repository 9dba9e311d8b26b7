#pragma once
// Readers of the messages nested in a proof artifact, as far as the chain relies on them. They check
// structure only (no proof is verified here) and read in the canonical protobuf form: minimal
// varints, and no field the chain reads may occur twice ("duplicate murok <message> field N"), so the
// chain and the library never pick different occurrences of one field.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "murokcore/include/murokcore.h"
#include "tarvel/protocol/muroknative/domain_hash.h"
#include "tarvel/protocol/muroknative/tx_types.h"

namespace tarvel::muroknative {

// The library publishes these in its header; the chain's checks must agree with them exactly.
inline constexpr std::uint64_t kMurokModulusQ = MUROK_MODULUS_Q;
inline constexpr std::size_t kMurokRingSize = MUROK_RING_SIZE;
inline constexpr std::size_t kMlKem768CiphertextBytes = MUROK_ML_KEM_768_CIPHERTEXT_BYTES;

// Values of a `ProofHeader`.
struct MurokProofHeader {
  std::uint32_t network_id = 0;
  std::uint32_t parameter_set = 0;
  std::optional<Hash32> crs_id;
  std::uint64_t header_value5 = 0;
  std::uint32_t ring_size = 0;
  std::uint32_t input_count = 0;
  std::uint32_t output_count = 0;
  std::optional<Hash32> header_digest9;
  std::uint64_t fee = 0;
  std::uint32_t proof_system = 0;
};

// Reads a header. Varints keep their low 32 bits where the value is 32-bit; a field sent with another
// wire type reads as 0. Errors: "unsupported murok artifact version" (field 1 not 1), the Fixed32Value
// errors of fields 4 and 9, "duplicate murok header field %d".
common::Result<MurokProofHeader> parse_murok_proof_header(common::ByteSpan bytes);

// A `Fixed32Value`: absent (no field 1, or an empty one) or 32 bytes.
// Errors: "bad fixed32 value wire", "bad fixed32 value length", "duplicate murok fixed32 value field 1".
common::Result<std::optional<Hash32>> parse_murok_fixed32_value(common::ByteSpan bytes);

// An `EncodedPoly`: domain 1 or 2 and exactly one coefficient encoding, every coefficient below q.
// Errors: "bad murok poly domain", "murok poly has multiple coefficient encodings",
// "bad murok poly coeff length", "murok poly coeff out of range", the Q28 errors,
// "duplicate murok poly field %d".
common::Status validate_murok_poly(common::ByteSpan bytes);

// The 900-byte Q28 form for `domain` (1 or 2). Errors: "bad murok q28 poly length",
// "bad murok q28 poly header", "murok q28 poly coeff out of range".
common::Status validate_murok_poly_q28(std::uint64_t domain, common::ByteSpan bytes);

// An `EncodedPolyVec2`: one or more polynomials. Errors: "bad murok poly wire", "empty murok polyvec",
// and those of validate_murok_poly.
common::Status validate_murok_polyvec(common::ByteSpan bytes);

// A message whose only field 1 holds an `EncodedPolyVec2` (a `Commitment` or a linking tag).
// `name` ("commitment" or "linking tag") goes into "bad murok %s polyvec wire" and
// "bad murok %s polyvec count".
common::Status validate_single_murok_polyvec_container(common::ByteSpan bytes, std::string_view name);

// The 64 member digests of a `RingCommitmentSet`, in member order. Errors: "bad murok commitment
// member wire type", the commitment checks, "duplicate murok ring member", "bad murok ring member count".
common::Result<std::vector<Hash32>> parse_murok_ring_commitment_set(common::ByteSpan bytes);

struct MurokEncryptedOutput {
  std::uint32_t scheme = 0;  // always 1 once read
  TxOutMurokNative out;
};

// An `EncryptedOutputNote` as the chain accepts it: ML-KEM-768 only. Errors: "bad output commitment
// wire", "bad output encryption scheme wire", "missing output commitment", the commitment checks,
// "murok consensus requires ML-KEM output notes", "bad ML-KEM encapsulation length",
// "missing encrypted output payload/context", "duplicate murok output field %d".
common::Result<MurokEncryptedOutput> parse_murok_encrypted_output(common::ByteSpan note);

// The fee amount of an unblinded `FeeBlock`. Errors: "missing murok fee amount",
// "murok fee block must be unblinded", "duplicate murok fee block field %d".
common::Result<std::uint64_t> parse_murok_fee_block(common::ByteSpan bytes);

// The raw `Commitment` message of a note's field 2, validated, or nullopt when the note has none.
// Errors: the field reader's, "bad murok output commitment wire", the commitment checks.
common::Result<std::optional<common::Bytes>> extract_murok_output_raw_commitment(common::ByteSpan note);

// The digests under which the chain indexes an output: its `commitment`, then the digest of the raw
// commitment inside its note when that one can be read and differs.
std::vector<Hash32> murok_output_commitment_hashes(const TxOutMurokNative& out);

}  // namespace tarvel::muroknative
