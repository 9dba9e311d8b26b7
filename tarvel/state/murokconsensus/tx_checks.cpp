/*
 * Applies the consensus checks of a Murok-native transaction, cheap ones first. verify_tx_v3 runs
 * the precheck, the ring member walk and the proof check in that order and hands the summary
 * parsed by the first to the other two. enforce_migration_policy is not part of that chain, so a
 * caller has to apply it separately. cost parses the artifact on its own and prices it without
 * testing any limit.
 */
#include "tarvel/state/murokconsensus/tx_checks.h"

#include "tarvel/protocol/muroknative/murok_tx.h"
#include "tarvel/state/murokconsensus/backend.h"

namespace tarvel::murokconsensus {
namespace {

// {16, 16, 0, 0, 8 MiB} becomes the defaults, while {16, 16, 0, 64, 8 MiB} is kept, since one ring
// field is enough. Negative numbers count as present and are left for the later tests to refuse.
ConsensusLimits complete(ConsensusLimits limits) {
  const bool incomplete = limits.max_inputs == 0 || limits.max_outputs == 0 || limits.max_artifact_bytes == 0 ||
                          (limits.ring_size == 0 && limits.min_ring_size == 0);
  return incomplete ? kDefaultConsensusLimits : limits;
}

template <typename Count>
bool above(std::size_t count, Count limit) {
  // A negative limit admits nothing, not even a count of 0. It is tested before the cast, which
  // would turn -1 into the largest size and admit everything.
  return limit < 0 || count > static_cast<std::size_t>(limit);
}

// "<cause>: <detail>", keeping the sentinel `cause` testable.
std::unexpected<common::Error> refuse_with(const common::Error& cause, const std::string& detail) {
  return common::fail(common::Error::with_cause(fmt::format("{}: {}", cause.message(), detail), cause));
}

}  // namespace

common::Status enforce_migration_policy(std::int64_t height, bool v3_active, bool legacy_v2_allowed, bool exempt,
                                        const MurokNativeTxV1& tx) {
  // Comes before the version switch, so an exempt transaction passes even with a version the
  // switch does not know.
  if (exempt) return {};
  switch (tx.version) {
    case 2:
      if (legacy_v2_allowed) return {};
      return refuse_with(kLegacyV2SunsetError, fmt::format("height={}", height));
    case 3:
      if (v3_active) return {};
      return refuse_with(kV3NotActiveError, fmt::format("height={}", height));
    default:
      return refuse_with(kUnknownPrivacyVersionError, fmt::format("version={} height={}", tx.version, height));
  }
}

common::Result<muroknative::MurokArtifactSummary> precheck_tx_v3(ConsensusLimits limits, const MurokNativeTxV1& tx) {
  if (tx.version != 3) return common::fail("not a murok v3 transaction");
  limits = complete(limits);
  if (tx.range_proof.empty()) return common::fail("missing murok artifact");
  // Bounded before parsing, so an oversized artifact costs no parse.
  if (tx.range_proof.size() > limits.max_artifact_bytes) return common::fail("murok artifact too large");
  auto summary = muroknative::parse_murok_artifact_summary(tx.range_proof);
  if (!summary) return summary;
  const muroknative::MurokArtifactSummary& s = *summary;
  if (tx.fee != s.fee) return common::fail("murok fee mismatch: tx={} artifact={}", tx.fee, s.fee);
  if (s.input_count == 0 || s.output_count == 0) return common::fail("murok tx needs at least one input and one output");
  if (above(s.input_count, limits.max_inputs)) return common::fail("too many murok inputs");
  if (above(s.output_count, limits.max_outputs)) return common::fail("too many murok outputs");
  // min_ring_size is only a substitute for an unset ring_size. Either way the match is exact: a
  // demand of 63 refuses a ring of 64.
  const int expected_ring = limits.ring_size != 0 ? limits.ring_size : limits.min_ring_size;
  if (expected_ring < 0 || s.ring_size != static_cast<std::uint32_t>(expected_ring)) {
    return common::fail("bad murok ring size");
  }
  if (s.proof_system != kNativeProofSystem) return common::fail("murok consensus requires native proof system");
  // The loops below index the summary's lists by the transaction's sizes, so equal lengths must be
  // established first.
  if (s.nullifiers.size() != tx.vin.size() || s.outputs.size() != tx.vout.size()) {
    return common::fail("murok tx cached fields mismatch");
  }
  for (std::size_t i = 0; i < tx.vin.size(); ++i) {
    if (tx.vin[i].key_image != s.nullifiers[i]) return common::fail("murok nullifier cache mismatch");
  }
  for (std::size_t i = 0; i < tx.vout.size(); ++i) {
    if (tx.vout[i].commitment != s.outputs[i].commitment || tx.vout[i].one_time_pub != s.outputs[i].one_time_pub) {
      return common::fail("murok output cache mismatch");
    }
  }
  return summary;
}

common::Status verify_ring_members_exist(CommitmentResolver* resolver,
                                         std::span<const std::vector<muroknative::Hash32>> rings) {
  if (resolver == nullptr) return common::fail("nil murok commitment resolver");
  for (std::size_t i = 0; i < rings.size(); ++i) {
    const auto& ring = rings[i];
    for (std::size_t j = 0; j < ring.size(); ++j) {
      auto known = resolver->has_output_commitment_hash(ring[j]);
      // Kept apart from a missing member, so that a caller testing for kRingMemberMissingError
      // does not mistake a failed lookup for a bad transaction.
      if (!known) return common::fail(known.error());
      if (!*known) {
        return refuse_with(kRingMemberMissingError, fmt::format("input={} member={}", i, j));
      }
    }
  }
  return {};
}

common::Status verify_tx_v3(CommitmentResolver* resolver, ConsensusLimits limits, const MurokNativeTxV1& tx) {
  auto summary = precheck_tx_v3(limits, tx);
  if (!summary) return common::fail(summary.error());
  if (auto members = verify_ring_members_exist(resolver, summary->ring_commitment_hashes); !members) return members;
  return verify_artifact(tx.range_proof, *summary);
}

std::uint64_t cost(const MurokNativeTxV1& tx) {
  auto summary = muroknative::murok_summary(tx);
  // The fixed 20000 in the price of a readable artifact leaves 0 free to mean unreadable.
  if (!summary) return 0;
  // Widening the first factor carries the ring product out in 64 bits. The division drops its
  // remainder, so 300000 bytes add 1171.
  return std::uint64_t{summary->input_count} * summary->ring_size * 100 + std::uint64_t{summary->output_count} * 1000 +
         tx.range_proof.size() / 256 + 20000;
}

}  // namespace tarvel::murokconsensus
