#pragma once
// The verification cost of a transparent transaction, estimated from its witness extensions
// before any signature is checked, so peers can be held to verification budgets.

#include <cstdint>

#include "tarvel/protocol/params/chain_params.h"
#include "tarvel/protocol/wire/tx.h"

namespace tarvel::policy {

// What verifying one input costs without ring or post-quantum records: the Dilithium2 scheme's
// cost (200,000), or 1 when no such scheme is registered.
std::uint32_t base_input_verify_cost();

// What verifying a ring record of `members` members costs: RingVerifyCostBase (1 when 0) + members x
// RingVerifyCostPerMember (base / 4 when 0, at least 1), saturating at the largest u32.
std::uint32_t ring_verify_cost(const params::ChainParams& params, std::uint64_t members);

struct VerifyCosts {
  std::uint32_t total = 0;  // every input's cost
  std::uint32_t ring = 0;   // the share of ring records
  // The extension of some input failed the cheap record scan or carries a refused record (type
  // 513); the totals then cover only the inputs before it.
  bool invalid = false;
  bool operator==(const VerifyCosts&) const = default;
};

// Per input: the Dilithium2 verification cost (200,000) as a floor; a ring record (type 64, once
// the ring rule is active) costs RingVerifyCostBase (1 when 0) + members x per-member cost
// (RingVerifyCostPerMember, or base / 4 when 0, at least 1) and raises the input to that cost;
// a type-258 record (once the PQC rule is active) raises it to 200,000. Sums saturate at the
// largest u32 rather than wrap, so an expensive transaction never looks cheap.
VerifyCosts estimate_verify_costs(const wire::TxV1& tx, std::int64_t height, const params::ChainParams& params);

}  // namespace tarvel::policy
