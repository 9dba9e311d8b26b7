#pragma once
// TransferProofGenRequest, the one input of transfer generation, its decoder with the structural
// checks it ends with, the single-input shape that artifact building needs, and the amount
// conservation rules the generation pipeline applies right after decoding.
//
//   TransferProofGenRequest               TransferRealInput (field 10)
//    1 version (0 or 1)                     1 SpentNote: 2 asset id (Fixed32Value), 3 amount
//    2 network id   3 parameter set             (required), 4 commitment (Commitment)
//    4 CRS id (Fixed32Value)                2 SpendSecretRecord: 1 encoding word, 2 secret as an
//    5 statement word (64-bit)                EncodedPolyVec2, 3 raw secret (2 and 3: the later wins)
//   10 inputs (repeated)                    3 real index   4 witness seeds (seed A, masking seed)
//   11 rings (repeated RingCommitmentSet)  TransferDestination (field 20)
//   20 outputs (repeated)                   1 RecipientKeyRecord (10: the 1184-byte ML-KEM key)
//   21 fee   22 fee asset (Fixed32Value)    2 asset id   3 amount (required)   4 binding bytes
//   23 FeeBlock (kept raw)                  5 note memo (<= 16384; sealed into the note only)
//                                          10 commitment (Commitment; validate_shape requires it)
//   30 extra public data (<= 16384)        ProverOptions (field 40; each occurrence starts afresh)
//   32 action id (<= 64)                    1 proof system   2 ring size (0 or 64)
//   40 ProverOptions                        7 require ML-KEM notes
//
// The readers follow the library's wire rules (proto_wire/wire.h): a singular field's last
// occurrence wins, repeated fields collect in order, unknown fields and known fields of another
// wire type are skipped. All functions are pure and safe on any thread.

#include <cstdint>
#include <optional>
#include <vector>

#include "common/bytes.h"
#include "common/secret.h"
#include "murokcore/codec/poly_messages.h"
#include "murokcore/error/status.h"
#include "murokcore/proofs/native/limb_conservation.h"
#include "murokcore/proofs/transfer_request.h"
#include "murokcore/proto_wire/wire.h"

namespace murok::codec {

inline constexpr std::size_t kMaxExtraPublicDataBytes = 16384;
inline constexpr std::size_t kMaxNoteMemoBytes = 16384;
inline constexpr std::size_t kMaxActionIdBytes = 64;
inline constexpr std::size_t kRecipientKeyBytes = 1184;

// Values of ProverOptions field 1.
inline constexpr std::uint32_t kProofSystemDefault = 0;
inline constexpr std::uint32_t kProofSystemNative = 1;
inline constexpr std::uint32_t kProofSystemDevMirror = 100;

// The decoded request. What the proof framework reads (statement words, amounts, inputs, outputs,
// fee and fee asset) lives in the base; the rest is what only the interface reads. Owns copies of
// every byte, so the request buffer may go once it is decoded.
struct TransferProofRequestView : proofs::TransferProofRequestView {
  std::uint32_t version = 0;
  std::optional<proto_wire::Value32> crs_id;
  std::vector<RingCommitmentSetView> rings;     // field 11, in order
  std::uint64_t outputs_with_key = 0;           // outputs whose recipient record carries a key
  std::optional<common::Bytes> fee_block;       // field 23 as it came
  bool fee_block_flag = false;                  // its field 4
  common::Bytes extra_public_data;
  common::Bytes action_id;
  std::uint32_t proof_system = kProofSystemDefault;
  std::optional<std::uint32_t> ring_size;
  bool require_ml_kem_notes = false;
  // Destination field 5 of each output, in output order (empty when absent): what the receiver
  // needs to spend the output, so it is secret. It is sealed into the output's note and goes into
  // nothing public; the proof framework never sees it.
  std::vector<common::WipedBytes> note_memos;
};

// Decodes and then runs validate_shape. Errors: -1 for an empty request, a spent note or
// destination without its amount, an input without a spent note; -11 for malformed wire data
// (in sub-messages too); -4 for a Fixed32Value that is not 32 bytes or a recipient key that is
// neither empty nor 1184 bytes; the codes of the Commitment, EncodedPolyVec2, ring and fee-block
// readers; then validate_shape's.
Expected<TransferProofRequestView> decode_transfer_proof_request(common::ByteSpan request);

// In this order, the first failure deciding: version above 1 (-4); parameter set not 0, 1 or 19
// (-4); no input, no output (-1); rings given but not one per input (-4); ring size given and not
// 0 or 64 (-4); action id above 64, extra data or a note memo above 16384 bytes (-4); with ML-KEM notes
// required, an output without a key (-1); an output without a commitment (-1); with rings given,
// for each input: a ring of other than 64 members (-4), a real index above 63 (-4), an input
// commitment that differs from the ring member at its real index (-2).
[[nodiscard]] MurokErrorCode validate_shape(const TransferProofRequestView& request);

// What artifact building needs: exactly one input amount and at least one output (else -1), at
// most one decoded input and either no ring or one ring of 64 members (else -4).
[[nodiscard]] MurokErrorCode validate_transfer_request_shape_v12(const TransferProofRequestView& request);

// The sum of the input amounts equals the effective fee plus the output amounts, in 128 bits.
bool verify_total_conservation(const TransferProofRequestView& request);
// Every per-asset delta (inputs under their spent-note assets, outputs under theirs, the fee under
// the fee asset) is zero.
bool verify_per_asset_conservation(const TransferProofRequestView& request);

// The three-limb carry witness of a one-input, two-output transfer: nullopt unless
// output0 + fee + output1 equals `input` without overflowing 64 bits; otherwise the limbs of the
// four amounts with the carries that make the limb equations hold (the third carry 0).
std::optional<proofs::native::LimbConservationRecord1In2OutFee> build_carry_witness_1in_2out(std::uint64_t input,
                                                                                          std::uint64_t output0,
                                                                                          std::uint64_t output1,
                                                                                          std::uint64_t fee);

}  // namespace murok::codec
