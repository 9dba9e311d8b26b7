#pragma once
// Consensus rules of a Murok-native transaction around its proof: which versions a height admits,
// the checks of a version-3 transaction before its proof is verified (the limits, and that the
// inputs and outputs cached on the transaction agree with its artifact), that every ring member is
// an output of the chain, and the verification cost. All checks are pure functions of their inputs
// and the resolver's answers; a refusal changes nothing. Re-entrant.

#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"
#include "tarvel/protocol/muroknative/artifact_summary.h"
#include "tarvel/protocol/muroknative/tx_types.h"

namespace tarvel::murokconsensus {

using muroknative::MurokNativeTxV1;

// An incomplete set (MaxInputs, MaxOutputs or MaxArtifactBytes 0, or both ring fields 0) is replaced
// whole by the defaults below.
struct ConsensusLimits {
  int max_inputs = 0;
  int max_outputs = 0;
  int ring_size = 0;
  int min_ring_size = 0;
  std::uint64_t max_artifact_bytes = 0;

  bool operator==(const ConsensusLimits&) const = default;
};
inline constexpr ConsensusLimits kDefaultConsensusLimits{16, 16, 64, 64, 8 * 1024 * 1024};

// Sentinels that callers test for with Error::is.
inline constexpr common::Sentinel kLegacyV2SunsetError{"legacy muroknative v2 transfer sunset"};
inline constexpr common::Sentinel kV3NotActiveError{"murok v3 transfer not active"};
inline constexpr common::Sentinel kUnknownPrivacyVersionError{"unknown privacy transaction version"};
inline constexpr common::Sentinel kRingMemberMissingError{"murok ring member commitment missing from output set"};

// Which Murok-native transaction versions a block at `height` may carry; the chain derives it from
// its deployment heights.
struct MurokMigrationPolicy {
  std::uint64_t height = 0;
  bool v3_active = false;
  bool legacy_v2_allowed = false;
  bool operator==(const MurokMigrationPolicy&) const = default;
};

// Exempt (a block's coinbase mint) passes; version 2 needs `legacy_v2_allowed` ("<sunset>:
// height=%d"), version 3 needs `v3_active` ("<not active>: height=%d"); other versions:
// "<unknown>: version=%d height=%d".
[[nodiscard]] common::Status enforce_migration_policy(std::int64_t height, bool v3_active, bool legacy_v2_allowed,
                                                      bool exempt, const MurokNativeTxV1& tx);

// The rules before proof verification, first failing wins; on success the artifact's summary, which
// callers hand on instead of reading the artifact again. Errors: "not a murok v3 transaction",
// "missing murok artifact", "murok artifact too large", the summary reader's, "murok fee mismatch:
// tx=%d artifact=%d", "murok tx needs at least one input and one output", "too many murok inputs",
// "too many murok outputs", "bad murok ring size", "murok consensus requires native proof system",
// "murok tx cached fields mismatch", "murok nullifier cache mismatch", "murok output cache mismatch".
[[nodiscard]] common::Result<muroknative::MurokArtifactSummary> precheck_tx_v3(ConsensusLimits limits,
                                                                               const MurokNativeTxV1& tx);

// Answers whether some output of the chain carries a commitment hash. The caller keeps the output
// set unchanged while a walk asks it.
class CommitmentResolver {
 public:
  virtual ~CommitmentResolver() = default;
  virtual common::Result<bool> has_output_commitment_hash(const muroknative::Hash32& commitment_hash) = 0;
};

// Every ring member of every input, in order, must be known to the resolver; `rings` holds the
// members' commitment hashes per input (MurokArtifactSummary::ring_commitment_hashes). Errors: "nil
// murok commitment resolver", the resolver's own (unchanged), "<missing>: input=%d member=%d" (from 0).
[[nodiscard]] common::Status verify_ring_members_exist(CommitmentResolver* resolver,
                                                       std::span<const std::vector<muroknative::Hash32>> rings);

// precheck_tx_v3, verify_ring_members_exist, then the proof library's verdict (backend.h).
[[nodiscard]] common::Status verify_tx_v3(CommitmentResolver* resolver, ConsensusLimits limits,
                                          const MurokNativeTxV1& tx);

// inputs x ring x 100 + outputs x 1,000 + artifact bytes / 256 + 20,000; 0 when the artifact does not
// read (callers treat 0 as an error).
[[nodiscard]] std::uint64_t cost(const MurokNativeTxV1& tx);

}  // namespace tarvel::murokconsensus
