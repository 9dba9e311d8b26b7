/*
 * Prices each input without verifying a signature: it starts from the signature cost, scans the
 * record types of the extension, and lets an active ring or signature record raise the price.
 * Records raise it by maximum, not by sum, so an input costs as much as its dearest record. Input
 * prices are added into saturating totals, and the first bad extension ends the walk.
 */
#include "tarvel/state/policy/verify_cost.h"

#include <algorithm>
#include <limits>

#include "tarvel/protocol/wire/ring_witness.h"
#include "tarvel/protocol/wire/tlv.h"
#include "tarvel/state/crypto/dilithium2.h"
#include "tarvel/state/crypto/signature_scheme.h"
#include "tarvel/state/script/deployment.h"
#include "tarvel/state/script/witness_ext.h"

namespace tarvel::policy {

namespace {

std::uint32_t saturate(std::uint64_t value) {
  return std::uint32_t(std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

std::uint32_t base_input_verify_cost() {
  const crypto::SignatureScheme* scheme = crypto::find_scheme(crypto::kSchemeDilithium2);
  return scheme != nullptr && scheme->verify_cost() != 0 ? scheme->verify_cost() : 1;
}

std::uint32_t ring_verify_cost(const params::ChainParams& params, std::uint64_t members) {
  const std::uint32_t base = params.ring_verify_cost_base;
  std::uint32_t per_member = params.ring_verify_cost_per_member;
  // With a base of 200,000 the derived share is 50,000, so two members cost 300,000. With a base
  // of 0 the share is 1 and the base counts as 1, so three members cost 4.
  if (per_member == 0) per_member = std::max<std::uint32_t>(base / 4, 1);
  return saturate(std::uint64_t(std::max<std::uint32_t>(base, 1)) + members * per_member);
}

VerifyCosts estimate_verify_costs(const wire::TxV1& tx, std::int64_t height, const params::ChainParams& params) {
  const std::uint32_t base = base_input_verify_cost();
  const bool ring_active = script::active_at(params.deploy.ring, height);
  const bool pqc_active = script::active_at(params.deploy.pqc, height);
  VerifyCosts costs;
  for (const wire::TxIn& input : tx.tx_in) {
    std::uint32_t cost = base;
    std::uint32_t ring = 0;
    if (!input.witness_ext.empty()) {
      auto types = wire::cheap_check_tlv_types(input.witness_ext, params.max_witness_ext_bytes, 64);
      if (!types) return {costs.total, costs.ring, true};
      for (std::uint16_t type : *types) {
        if (type == wire::kTlvHybridRing && ring_active) {
          // The scan above walked the whole stream, so the lookup cannot fail.
          auto record = script::find_witness_ext_value(input.witness_ext, wire::kTlvHybridRing);
          if (record && *record) {
            if (auto members = wire::ring_member_count(**record)) {
              ring = ring_verify_cost(params, *members);
              // The ring share keeps the record's own cost even below the floor: a ring cost of 4
              // leaves the input at 200,000 but still adds 4 to the ring total.
              cost = std::max(cost, ring);
            }
          }
        } else if (type == wire::kTlvPqcSignature && pqc_active) {
          cost = std::max(cost, crypto::Dilithium2::kVerifyCost);
        } else if (type == wire::kTlvRefusedNativePath) {
          // Whatever this input had cost so far is dropped, since it was not yet added.
          return {costs.total, costs.ring, true};
        }
      }
    }
    // Widened to 64 bits before adding, so the sum cannot wrap before it is clamped.
    costs.total = saturate(std::uint64_t(costs.total) + cost);
    costs.ring = saturate(std::uint64_t(costs.ring) + ring);
  }
  return costs;
}

}  // namespace tarvel::policy
