/*
 * Turns the bytes of one transfer generation request into a view that owns its data, then judges
 * that view's shape and amounts. Decoding walks the top-level fields once; sub-messages go to
 * small readers, and an error code from any of them becomes the result of the whole decode. Rules
 * that relate several fields run only after the walk, because fields may arrive in any order. The
 * conservation checks and the carry witness are separate calls that decoding does not make, so a
 * decoded request may still not balance. Inputs and outputs sit beside their amounts in parallel
 * vectors joined by index.
 */
#include "murokcore/codec/transfer_request.h"

#include <algorithm>
#include <ranges>

#include "murokcore/codec/config_messages.h"

namespace murok::codec {
namespace {

using proto_wire::Field;

// Wire field numbers: changing one makes the reader skip or misread what encoders send. The enums
// are unscoped so that a name can be passed as a field number or used as a case label without a
// cast.
enum RequestField : std::uint32_t {
  kVersion = 1,
  kNetworkId = 2,
  kParameterSet = 3,
  kCrsId = 4,
  kStatementWord = 5,
  kInput = 10,
  kRing = 11,
  kOutput = 20,
  kFee = 21,
  kFeeAsset = 22,
  kFeeBlock = 23,
  kExtraPublicData = 30,
  kActionId = 32,
  kProverOptions = 40,
};

enum InputField : std::uint32_t { kSpentNote = 1, kSpendSecret = 2, kRealIndex = 3, kWitnessSeeds = 4 };
enum SpentNoteField : std::uint32_t { kNoteAsset = 2, kNoteAmount = 3, kNoteCommitment = 4 };
enum SpendSecretField : std::uint32_t { kSecretPolyVec = 2, kSecretRaw = 3 };
enum DestinationField : std::uint32_t {
  kRecipient = 1,
  kDestinationAsset = 2,
  kDestinationAmount = 3,
  kBinding = 4,
  kNoteMemo = 5,
  kDestinationCommitment = 10,
};
// The other fields of the recipient record are not interpreted here, but their bytes still reach
// the output's destination bytes.
constexpr std::uint32_t kRecipientKey = 10;
enum ProverOptionsField : std::uint32_t { kProofSystem = 1, kRingSize = 2, kRequireMlKemNotes = 7 };

// Real indexes therefore run from 0 to 63.
constexpr std::size_t kRingMembers = 64;

common::Bytes copy_of(common::ByteSpan bytes) { return {bytes.begin(), bytes.end()}; }

// A Fixed32Value that must be 32 bytes when it has a value; absent stays absent.
MurokErrorCode read_value32(common::ByteSpan message, std::optional<proto_wire::Value32>& out) {
  // The result has two layers: an error for a wrong length, and an empty optional for a message
  // without a value. The assignment below copies the empty case too, so a later empty occurrence
  // clears an earlier value.
  auto value = proto_wire::decode_fixed_32_value(message);
  if (!value) return value.error();
  out = *value;
  return MUROK_OK;
}

// An asset id: its Fixed32Value, 32 zero bytes when absent.
MurokErrorCode read_asset(common::ByteSpan message, proofs::AssetId& out) {
  std::optional<proto_wire::Value32> value;
  if (MurokErrorCode rc = read_value32(message, value); rc != MUROK_OK) return rc;
  // Absence ends here: after this line a missing id and an explicit id of 32 zero bytes look the
  // same.
  out = value.value_or(proofs::AssetId{});
  return MUROK_OK;
}

// A SpentNote into the input record: -1 without an amount.
MurokErrorCode read_spent_note(common::ByteSpan message, proofs::TransferInputRecord& input) {
  // Everything is gathered in locals and written to the input only at the end. A failed note
  // leaves the input untouched, and a second note replaces the first whole: if it has only an
  // amount, the earlier asset and commitment are gone.
  std::optional<std::uint64_t> amount;
  proofs::AssetId asset{};
  std::optional<common::Bytes> commitment;
  const MurokErrorCode rc = proto_wire::for_each_field(message, [&](const Field& f) -> MurokErrorCode {
    if (f.is_bytes(kNoteAsset)) return read_asset(f.bytes, asset);
    if (f.is_varint(kNoteAmount)) amount = f.varint;
    if (f.is_bytes(kNoteCommitment)) {
      if (MurokErrorCode valid = validate_commitment_message(f.bytes); valid != MUROK_OK) return valid;
      commitment = copy_of(f.bytes);
    }
    return MUROK_OK;
  });
  if (rc != MUROK_OK) return rc;
  // Only a missing amount is refused; an explicit zero passes, which is why the local is an
  // optional and not a plain integer.
  if (!amount) return MUROK_MP_ERR_INVALID_ARG;
  input.asset_id = asset;
  input.amount = *amount;
  input.note_commitment = std::move(commitment);
  return MUROK_OK;
}

// A SpendSecretRecord: the later of fields 2 (a checked EncodedPolyVec2) and 3 (raw bytes) is the
// secret; a record with neither leaves it empty.
MurokErrorCode read_spend_secret(common::ByteSpan message, common::WipedBytes& secret) {
  // The working copy is a wiping buffer too, so the secret never sits in an ordinary byte vector
  // here.
  common::WipedBytes read;
  const MurokErrorCode rc = proto_wire::for_each_field(message, [&](const Field& f) -> MurokErrorCode {
    if (f.is_bytes(kSecretPolyVec)) {
      if (auto count = validate_encoded_polyvec_message(f.bytes); !count) return count.error();
      read.assign(f.bytes.begin(), f.bytes.end());
    }
    if (f.is_bytes(kSecretRaw)) read.assign(f.bytes.begin(), f.bytes.end());
    return MUROK_OK;
  });
  if (rc != MUROK_OK) return rc;
  // Assigned even when empty, so a later record with neither field clears the secret of an earlier
  // one.
  secret = std::move(read);
  return MUROK_OK;
}

// Reads one input. The spent note is the one required part: an empty message gives -1, while the
// secret, the real index and the seeds may be missing. Repeated sub-messages are read in turn,
// each replacing what the one before it wrote.
Expected<proofs::TransferInputRecord> read_input(common::ByteSpan message) {
  proofs::TransferInputRecord input;
  bool has_note = false;
  const MurokErrorCode rc = proto_wire::for_each_field(message, [&](const Field& f) -> MurokErrorCode {
    if (f.is_bytes(kSpentNote)) {
      // Set before the note is parsed; if parsing fails, its own code is returned and the flag no
      // longer matters.
      has_note = true;
      return read_spent_note(f.bytes, input);
    }
    if (f.is_bytes(kSpendSecret)) return read_spend_secret(f.bytes, input.spend_secret);
    if (f.is_varint(kRealIndex)) input.real_index = std::uint32_t(f.varint);
    if (f.is_bytes(kWitnessSeeds)) input.witness_seeds.assign(f.bytes.begin(), f.bytes.end());
    return MUROK_OK;
  });
  if (rc != MUROK_OK) return std::unexpected(rc);
  if (!has_note) return std::unexpected(MUROK_MP_ERR_INVALID_ARG);
  return input;
}

// The key of a RecipientKeyRecord: the last non-empty field 10, which must be 1184 bytes.
Expected<std::optional<common::Bytes>> read_recipient_key(common::ByteSpan message) {
  std::optional<common::Bytes> key;
  const MurokErrorCode rc = proto_wire::for_each_field(message, [&](const Field& f) -> MurokErrorCode {
    // An empty key counts as no key and does not erase one found earlier in the same record.
    if (!f.is_bytes(kRecipientKey) || f.bytes.empty()) return MUROK_OK;
    if (f.bytes.size() != kRecipientKeyBytes) return MUROK_MP_ERR_DOMAIN;
    key = copy_of(f.bytes);
    return MUROK_OK;
  });
  if (rc != MUROK_OK) return std::unexpected(rc);
  return key;
}

// A destination into the output record and its note memo.
MurokErrorCode read_output(common::ByteSpan message, proofs::TransferOutputRecord& output,
                           common::WipedBytes& note_memo) {
  std::optional<std::uint64_t> amount;
  const MurokErrorCode rc = proto_wire::for_each_field(message, [&](const Field& f) -> MurokErrorCode {
    if (f.is_bytes(kRecipient)) {
      auto key = read_recipient_key(f.bytes);
      if (!key) return key.error();
      // Assigned even when no key was found, so a later recipient record without a key removes the
      // key of an earlier one.
      output.recipient_key = std::move(*key);
    }
    // The recipient record and the binding bytes together are the destination bytes, in the order
    // they came: the output's commitment vector is read from them.
    if (f.is_bytes(kRecipient) || f.is_bytes(kBinding)) {
      // Appends where the other fields replace: if field 1 or 4 is repeated, the bytes of every
      // occurrence stay in.
      output.destination_bytes.insert(output.destination_bytes.end(), f.bytes.begin(), f.bytes.end());
    }
    if (f.is_bytes(kDestinationAsset)) return read_asset(f.bytes, output.asset_id);
    if (f.is_varint(kDestinationAmount)) amount = f.varint;
    // The memo goes to its own buffer and not into the destination bytes. Its length is checked
    // later, in validate_shape.
    if (f.is_bytes(kNoteMemo)) note_memo.assign(f.bytes.begin(), f.bytes.end());
    if (f.is_bytes(kDestinationCommitment)) {
      if (MurokErrorCode valid = validate_commitment_message(f.bytes); valid != MUROK_OK) return valid;
      output.commitment = copy_of(f.bytes);
    }
    return MUROK_OK;
  });
  if (rc != MUROK_OK) return rc;
  if (!amount) return MUROK_MP_ERR_INVALID_ARG;
  output.amount = *amount;
  return MUROK_OK;
}

// Resets the three options before reading, so occurrences do not merge. After {1: 1, 2: 64, 7: 1}
// and then {1: 100}, the proof system is 100, the ring size is unset and ML-KEM notes are not
// required.
MurokErrorCode read_prover_options(common::ByteSpan message, TransferProofRequestView& request) {
  request.proof_system = kProofSystemDefault;
  request.ring_size.reset();
  request.require_ml_kem_notes = false;
  return proto_wire::for_each_field(message, [&](const Field& f) -> MurokErrorCode {
    if (f.is_varint(kProofSystem)) request.proof_system = std::uint32_t(f.varint);
    if (f.is_varint(kRingSize)) request.ring_size = std::uint32_t(f.varint);
    if (f.is_varint(kRequireMlKemNotes)) request.require_ml_kem_notes = f.varint != 0;
    return MUROK_OK;
  });
}

// Keeps the raw block beside the two values taken from it, and replaces all three together. A
// later block without an amount therefore clears the earlier amount, and the effective fee falls
// back to field 21.
MurokErrorCode read_fee_block(common::ByteSpan message, TransferProofRequestView& request) {
  auto summary = proto_wire::decode_fee_block_summary(message);
  if (!summary) return summary.error();
  request.fee_block_fee = summary->amount;
  request.fee_block_flag = summary->unblinded;
  request.fee_block = copy_of(message);
  return MUROK_OK;
}

// Dispatches on wire type first and number second, so a known number with the wrong type falls
// through: field 1 sent as bytes leaves the version as it was.
MurokErrorCode read_request_field(const Field& f, TransferProofRequestView& request) {
  if (f.wire_type == proto_wire::WireType::kVarint) {
    switch (f.number) {
      case kVersion: request.version = std::uint32_t(f.varint); break;
      case kNetworkId: request.network_id = std::uint32_t(f.varint); break;
      case kParameterSet: request.parameter_set = std::uint32_t(f.varint); break;
      case kStatementWord: request.statement_word = f.varint; break;
      case kFee: request.fee = f.varint; break;
      default: break;
    }
    return MUROK_OK;
  }
  if (f.wire_type != proto_wire::WireType::kBytes) return MUROK_OK;
  switch (f.number) {
    case kCrsId: return read_value32(f.bytes, request.crs_id);
    case kInput: {
      auto input = read_input(f.bytes);
      if (!input) return input.error();
      // Amount and record are pushed as a pair, so both vectors have equal length after decoding
      // and index i means the same input in each.
      request.input_amounts.push_back(input->amount);
      request.inputs.push_back(std::move(*input));
      return MUROK_OK;
    }
    case kRing: {
      auto ring = decode_ring_commitment_set_view(f.bytes);
      if (!ring) return ring.error();
      request.rings.push_back(std::move(*ring));
      return MUROK_OK;
    }
    case kOutput: {
      // Fresh objects for each occurrence, so nothing carries over from the previous output.
      proofs::TransferOutputRecord output;
      common::WipedBytes note_memo;
      if (MurokErrorCode rc = read_output(f.bytes, output, note_memo); rc != MUROK_OK) return rc;
      // Counted once the whole destination has been read, so a key that a later recipient record
      // removed is not counted.
      if (output.recipient_key) ++request.outputs_with_key;
      request.output_amounts.push_back(output.amount);
      request.outputs.push_back(std::move(output));
      request.note_memos.push_back(std::move(note_memo));
      return MUROK_OK;
    }
    case kFeeAsset: return read_value32(f.bytes, request.asset_id);
    case kFeeBlock: return read_fee_block(f.bytes, request);
    case kExtraPublicData: request.extra_public_data = copy_of(f.bytes); return MUROK_OK;
    case kActionId: request.action_id = copy_of(f.bytes); return MUROK_OK;
    case kProverOptions: return read_prover_options(f.bytes, request);
    default: return MUROK_OK;
  }
}

// validate_shape's last check, for one input and its ring.
MurokErrorCode check_input_against_ring(const proofs::TransferInputRecord& input, const RingCommitmentSetView& ring) {
  // Must come first: it makes the member lookup below stay in range for any index under 64.
  if (ring.members.size() != kRingMembers) return MUROK_MP_ERR_DOMAIN;
  // Without a real index there is no position to compare, so the note commitment goes unchecked.
  if (!input.real_index) return MUROK_OK;
  if (*input.real_index >= kRingMembers) return MUROK_MP_ERR_DOMAIN;
  if (input.note_commitment && *input.note_commitment != ring.members[*input.real_index]) {
    return MUROK_MP_ERR_INVALID_PROOF;
  }
  return MUROK_OK;
}

}  // namespace

// Collects all fields and only then checks the shape. A ring may precede its input, and a repeated
// field is judged by its last value: an oversized action id followed by a short one passes.
Expected<TransferProofRequestView> decode_transfer_proof_request(common::ByteSpan request) {
  if (request.empty()) return std::unexpected(MUROK_MP_ERR_INVALID_ARG);
  TransferProofRequestView view;
  MurokErrorCode rc =
      proto_wire::for_each_field(request, [&](const Field& f) { return read_request_field(f, view); });
  if (rc == MUROK_OK) rc = validate_shape(view);
  if (rc != MUROK_OK) return std::unexpected(rc);
  return view;
}

// Works on the view alone, so it also serves views built or edited by hand. Several rules share a
// code, so reordering them can change which code a request with two faults gets.
MurokErrorCode validate_shape(const TransferProofRequestView& request) {
  if (request.version > 1 || !is_known_parameter_set(request.parameter_set)) return MUROK_MP_ERR_DOMAIN;
  if (request.input_amounts.empty() || request.output_amounts.empty()) return MUROK_MP_ERR_INVALID_ARG;
  if (!request.rings.empty() && request.rings.size() != request.inputs.size()) return MUROK_MP_ERR_DOMAIN;
  if (request.ring_size && *request.ring_size != 0 && *request.ring_size != kRingMembers) return MUROK_MP_ERR_DOMAIN;
  if (request.action_id.size() > kMaxActionIdBytes || request.extra_public_data.size() > kMaxExtraPublicDataBytes ||
      std::ranges::any_of(request.note_memos, [](const auto& memo) { return memo.size() > kMaxNoteMemoBytes; })) {
    return MUROK_MP_ERR_DOMAIN;
  }
  // Compares counts, so a single keyless output among many is enough to refuse.
  if (request.require_ml_kem_notes && request.outputs_with_key < request.outputs.size()) {
    return MUROK_MP_ERR_INVALID_ARG;
  }
  if (std::ranges::any_of(request.outputs, [](const auto& output) { return !output.commitment; })) {
    return MUROK_MP_ERR_INVALID_ARG;
  }
  // Indexing the inputs by ring position is in range because the sizes were compared above; with
  // no rings the loop does nothing.
  for (std::size_t i = 0; i < request.rings.size(); ++i) {
    if (MurokErrorCode rc = check_input_against_ring(request.inputs[i], request.rings[i]); rc != MUROK_OK) return rc;
  }
  return MUROK_OK;
}

// Looks at amounts and decoded inputs separately, since a view built by hand may hold an amount
// without its record.
MurokErrorCode validate_transfer_request_shape_v12(const TransferProofRequestView& request) {
  if (request.input_amounts.size() != 1 || request.output_amounts.empty()) return MUROK_MP_ERR_INVALID_ARG;
  if (request.inputs.size() > 1) return MUROK_MP_ERR_DOMAIN;
  // The size test comes first so that the first ring is not touched when there is none.
  const bool one_full_ring = request.rings.size() == 1 && request.rings[0].members.size() == kRingMembers;
  if (!request.rings.empty() && !one_full_ring) return MUROK_MP_ERR_DOMAIN;
  return MUROK_OK;
}

// The wide sums matter: in 64 bits, inputs of 2^64 - 1 and 1 would wrap to 0 and match a request
// that pays out nothing.
bool verify_total_conservation(const TransferProofRequestView& request) {
  using u128 = unsigned __int128;
  u128 in = 0;
  u128 out = request.effective_fee();
  for (std::uint64_t amount : request.input_amounts) in += amount;
  for (std::uint64_t amount : request.output_amounts) out += amount;
  return in == out;
}

// Stricter than equal totals: 10 X and 5 Y in, 5 X and 10 Y out gives 15 on both sides, yet each
// asset is off by 5.
bool verify_per_asset_conservation(const TransferProofRequestView& request) {
  return std::ranges::all_of(proofs::asset_balance_delta(request),
                             [](const proofs::AssetDelta& entry) { return entry.delta == 0; });
}

// The balance is proved before any limb is split. For 1000, 600, 390 and fee 10 the running sum is
// 610, then 1000, which equals the input.
std::optional<proofs::native::LimbConservationRecord1In2OutFee> build_carry_witness_1in_2out(std::uint64_t input,
                                                                                          std::uint64_t output0,
                                                                                          std::uint64_t output1,
                                                                                          std::uint64_t fee) {
  std::uint64_t sum = 0;
  // The overflow tests run before the comparison because a wrapped sum could equal the input by
  // chance. If the true total fits in 64 bits, so does the partial sum, so the order of adding
  // does not affect the result.
  if (__builtin_add_overflow(output0, fee, &sum) || __builtin_add_overflow(sum, output1, &sum) || sum != input) {
    return std::nullopt;
  }
  return proofs::native::limb_conservation_record_1in_2out_fee(input, output0, output1, fee);
}

}  // namespace murok::codec
