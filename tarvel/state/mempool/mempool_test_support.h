#pragma once
// Test support for what is built on the native pool: the proof-library checks replaced by scripted
// answers, and cheap version-3 transactions.

#include <functional>
#include <vector>

#include "tarvel/state/mempool/mempool_v21.h"
#include "tarvel/state/murokconsensus/backend.h"

namespace tarvel::mempool::testing {

// The proof-library checks replaced by scripted answers, so transactions are cheap to make: the
// precheck hands out a summary whose rings are `ring`, the cost is `cost_of(tx)`, and the artifact
// verdict is `verdict` (which may act on the pool first, as a concurrent caller would).
struct ScriptedChecks final : V3Checks {
  common::Status precheck_result;
  std::vector<Hash32> ring;  // commitment hashes of the ring of every input
  std::function<std::uint64_t(const MurokNativeTxV1&)> cost_of = [](const MurokNativeTxV1&) { return 1000; };
  std::function<common::Status()> verdict = [] { return common::Status{}; };

  common::Result<muroknative::MurokArtifactSummary> precheck(murokconsensus::ConsensusLimits,
                                                             const MurokNativeTxV1& tx) const override {
    if (!precheck_result) return common::fail(precheck_result.error());
    muroknative::MurokArtifactSummary summary;
    summary.ring_commitment_hashes.assign(tx.vin.size(), ring);
    return summary;
  }
  std::uint64_t cost(const MurokNativeTxV1& tx) const override { return cost_of(tx); }
  common::Status verify_artifact(common::ByteSpan, const muroknative::MurokArtifactSummary&) const override {
    return verdict();
  }
};

// The real checks of a version-3 transaction but the proof's: every well-formed artifact is taken
// as proven, so the pool's own stages run on transactions made without the proof library; with
// `proofs` set, that back end (over a scripted library, as a test's chain verifies) judges it.
struct AcceptingProofChecks final : V3Checks {
  murokconsensus::MurokConsensusBackend* proofs = nullptr;

  common::Result<muroknative::MurokArtifactSummary> precheck(murokconsensus::ConsensusLimits limits,
                                                             const MurokNativeTxV1& tx) const override {
    return murokconsensus::precheck_tx_v3(limits, tx);
  }
  std::uint64_t cost(const MurokNativeTxV1& tx) const override { return murokconsensus::cost(tx); }
  common::Status verify_artifact(common::ByteSpan artifact,
                                 const muroknative::MurokArtifactSummary& summary) const override {
    return proofs == nullptr ? common::Status{} : proofs->verify_artifact(artifact, summary);
  }
};

// A version-3 transaction spending one key image per byte of `key_images`; `artifact_bytes` sets its
// size, `tag` tells apart transactions that are otherwise alike.
inline MurokNativeTxV1 v3_tx(std::vector<std::uint8_t> key_images, std::uint64_t fee, std::size_t artifact_bytes,
                      std::uint8_t tag = 0) {
  MurokNativeTxV1 tx;
  tx.version = 3;
  tx.fee = fee;
  for (std::uint8_t k : key_images) tx.vin.emplace_back().key_image = Hash32{k, 0xEE};
  tx.vout.emplace_back().commitment = Hash32{0xC0, tag};
  tx.range_proof.assign(artifact_bytes, tag);
  if (!tx.range_proof.empty()) tx.range_proof[0] = key_images.empty() ? 0 : key_images[0];
  return tx;
}

}  // namespace tarvel::mempool::testing
