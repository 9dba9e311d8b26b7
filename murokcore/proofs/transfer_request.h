#pragma once
// The decoded transfer-proof request, as far as the proof framework reads it, and its per-asset
// balance.
//
// The request decoder (codec/transfer_request.h) fills this view and extends it with what only the
// interface reads; the compact proof binds the statement words, the amounts, the per-asset balance
// and every input's and output's binding bytes from it. The view owns copies of all bytes; spend
// secrets and witness seeds are zeroed when the view is released.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/bytes.h"
#include "common/secret.h"

namespace murok::proofs {

using AssetId = std::array<std::uint8_t, 32>;

struct TransferInputRecord {
  AssetId asset_id{};
  std::uint64_t amount = 0;
  std::optional<std::uint32_t> real_index{};
  std::optional<common::Bytes> note_commitment{};  // the spent note's commitment message, when given
  common::WipedBytes spend_secret{};               // encoded spend-secret bytes; may be empty
  common::WipedBytes witness_seeds{};              // same-witness seed A (bytes 0..31), then the masking seed (32..63)
};

struct TransferOutputRecord {
  AssetId asset_id{};
  std::uint64_t amount = 0;
  common::Bytes destination_bytes{};
  std::optional<common::Bytes> recipient_key{};  // the ML-KEM-768 encapsulation key, 1184 bytes
  std::optional<common::Bytes> commitment{};     // the output's Commitment message
};

struct TransferProofRequestView {
  std::uint32_t network_id = 0;      // request field 2
  std::uint32_t parameter_set = 0;   // request field 3
  std::uint64_t statement_word = 0;  // request field 5
  std::uint64_t fee = 0;             // request field 21
  std::optional<AssetId> asset_id;   // request field 22: the asset the fee is charged to
  std::optional<std::uint64_t> fee_block_fee;  // the fee block's own amount, when it carries one
  std::vector<std::uint64_t> input_amounts;    // one per input
  std::vector<std::uint64_t> output_amounts;   // one per output
  std::vector<TransferInputRecord> inputs;
  std::vector<TransferOutputRecord> outputs;

  // The fee block's amount when present, else field 21.
  std::uint64_t effective_fee() const { return fee_block_fee.value_or(fee); }
  // The fee asset: field 22, or 32 zero bytes when absent.
  AssetId fee_asset() const { return asset_id.value_or(AssetId{}); }
};

struct AssetDelta {
  AssetId asset_id;
  __int128 delta;  // inputs minus outputs minus fee, over the integers
};

// Per-asset balance in order of first appearance: input records add their amounts (without any
// input or output record, the plain input amounts count under the fee asset), output records
// subtract theirs, and the effective fee is subtracted from the fee asset. Never fails.
std::vector<AssetDelta> asset_balance_delta(const TransferProofRequestView& request);

}  // namespace murok::proofs
