#pragma once
// Who may spend a transparent output. On this network only a Dilithium2 witness (record type 258
// of the input's witness extension) or a hybrid signature set (type 48) authorises spending a
// pay-to-witness-key-hash output; classic signatures and witness stacks never do, and their
// refusals point to the Murok-native path.
//
// Rules, by the spent output's script:
//   51                                   anyone may spend; the input is not looked at
//   00 14 <20-byte key hash>             the records of the witness extension, in stream order:
//                                          48  hybrid set; every entry must verify
//                                          258 Dilithium2 key (1,312 bytes) and signature (2,420)
//                                          513 refused at once
//                                          other types are ignored
//                                        at least one verified record is needed
//   76 a9 14 <20-byte hash> 88 ac        refused (classic key-hash spend)
//   anything else                        "unsupported script type"
// Signatures cover bip143_sighash_all with the script code 76 a9 14 <key hash> 88 ac.
//
// Pure functions of their inputs and the read-only scheme registry; re-entrant.

#include <cstddef>
#include <cstdint>
#include <functional>

#include "common/bytes.h"
#include "common/duration.h"
#include "common/error.h"
#include "tarvel/protocol/params/chain_params.h"
#include "tarvel/protocol/wire/tx.h"

namespace tarvel::script {

// Asked before each signature verification with the scheme's cost; answers whether the cost may
// be spent. An empty function means no budget.
using VerifyBudget = std::function<bool(std::uint32_t cost)>;

// Errors of a pay-to-witness-key-hash spend, besides the witness-extension decoder's, the hybrid
// reader's and the schemes' verification errors:
//   "pqc not active"                    a type-258 record or a scheme-258 hybrid entry before the
//                                       PQC activation height
//   "bad dilithium2 witness size"       a type-258 value that is not 3,732 bytes
//   "dilithium2 pubkey hash mismatch"   its key does not hash to the output's key hash
//   "hybrid pubkey hash mismatch"       a hybrid entry's key does not
//   "hybrid scheme not available"       a hybrid entry names a scheme the registry lacks
//   "verify budget exceeded"            the budget refused a verification's cost
//   "unsupported witness extension; use Murok-v3 native transaction path"      a type-513 record
//   "transparent witness spend disabled; use Murok-v3 native transaction path" nothing verified
// and for a classic key-hash output "transparent hash spend disabled; use Murok-v3 native
// transaction path". REQUIRES: input_index < tx.tx_in.size().
[[nodiscard]] common::Status verify_input_with_budget(const params::ChainParams& params, std::int64_t height,
                                                      const wire::TxV1& tx, std::size_t input_index,
                                                      std::int64_t spent_value, common::ByteSpan spent_script,
                                                      const VerifyBudget& budget);

// verify_input_with_budget without a budget.
[[nodiscard]] common::Status verify_input(const params::ChainParams& params, std::int64_t height, const wire::TxV1& tx,
                                          std::size_t input_index, std::int64_t spent_value,
                                          common::ByteSpan spent_script);

// What the shadow check of hybrid ring witnesses reports. Ring verification is switched off in
// this post-quantum-only system, so `ring_members` is always 0 and `verified` false; `outcome`
// explains why when a ring record (type 64) is present.
struct ShadowRingReport {
  std::uint32_t ring_members = 0;
  common::Duration elapsed{};
  bool verified = false;
  common::Status outcome;
};

// Outcomes: "bad input index"; no error for an input without witness extension or ring record;
// find_witness_ext_value's errors; "shadow ring telemetry is disabled in PQ-only production" for
// a ring record. Never a reason to refuse a block.
ShadowRingReport shadow_verify_hybrid_ring(const wire::TxV1& tx, std::size_t input_index);

}  // namespace tarvel::script
