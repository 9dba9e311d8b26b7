/*
 * Filters a page's output records into what a transfer build needs and keeps the state of that
 * build in memory. The free functions make the decoy pool and align owned outputs with the
 * commitments found in the records; the store then serves the candidates and tracks which are
 * frozen, and the view resolves outputs and draws decoys. Records that fail to convert are
 * skipped, not reported. Commitments are compared as well as indexes, because two indexes can
 * carry the same commitment.
 */
#include "tarvel/companion/build_adapters.h"

#include <array>
#include <cstring>
#include <unordered_set>

#include <fmt/format.h>

#include "tarvel/wallet/codec/note.h"
#include "tarvel/wallet/codec/witness.h"

namespace tarvel::companion {
namespace {

using wallet::OwnedOutput;

// Takes the leading sizeof(size_t) bytes of the array as its hash. Commitments that share those
// bytes only land in the same bucket, as set equality still compares all 32.
struct ArrayHash {
  std::size_t operator()(const std::array<std::uint8_t, 32>& bytes) const {
    std::size_t hash = 0;
    std::memcpy(&hash, bytes.data(), sizeof hash);
    return hash;
  }
};
using CommitmentSet = std::unordered_set<std::array<std::uint8_t, 32>, ArrayHash>;

}  // namespace

std::vector<decoy::DecoyRef> canonical_ring_decoy_refs(std::span<const ClientOutputRecord> records,
                                                       CommitmentCheck check) {
  std::unordered_set<std::uint64_t> seen;
  CommitmentSet taken;
  std::vector<decoy::DecoyRef> pool;
  for (const ClientOutputRecord& record : records) {
    // The index is marked as seen before the record is checked, so a bad first record shuts out
    // later good ones of the same index.
    if (!seen.insert(record.gidx).second) continue;
    if (!output_record_canonical_ring_commitment(record, check)) continue;
    const auto wire = to_wire_output(record);
    // A commitment is claimed only by a record that passed every check above, so a rejected record
    // cannot block a good one.
    if (!wire || !taken.insert(wire->output.commitment).second) continue;
    pool.push_back({.gidx = record.gidx, .txid = wire->txid, .height = record.height});
  }
  return pool;
}

std::map<std::uint64_t, common::Bytes> wire_raw_commitment_by_gidx(std::span<const ClientOutputRecord> records,
                                                                   CommitmentCheck check) {
  std::map<std::uint64_t, common::Bytes> commitments;
  for (const ClientOutputRecord& record : records) {
    const auto wire = to_wire_output(record);
    if (!wire) continue;
    auto note = wallet::parse_murok_encrypted_output_note(wire->output.ecdh_info);
    if (!note || note->raw_commitment.size() != wallet::kMembershipCommitmentBytes) continue;
    if (!check(note->raw_commitment)) continue;
    // Unlike in the pool, the last usable record of an index wins; a later record that fails a
    // check leaves the earlier entry in place.
    commitments[record.gidx] = std::move(note->raw_commitment);
  }
  return commitments;
}

Rebound rebind_spend_time_wire_commitments(std::vector<OwnedOutput> owned, std::span<const ClientOutputRecord> records,
                                           CommitmentDerivation derive, CommitmentCheck check) {
  Rebound result;
  const auto chain = wire_raw_commitment_by_gidx(records, check);
  // With nothing to compare, the outputs go back unchanged and no derivation is run.
  if (chain.empty() || owned.empty()) {
    result.outputs = std::move(owned);
    return result;
  }
  result.outputs.reserve(owned.size());
  for (OwnedOutput& output : owned) {
    if (const auto found = chain.find(output.gidx); found != chain.end()) {
      const common::Bytes& on_chain = found->second;
      const bool differs = output.murok_raw_commitment != on_chain;
      const auto derived = derive(output.murok_same_witness_seed, output.murok_spend_secret);
      // A failed derivation counts as not matching. Given a stored {7} and a chain value C, a
      // witness that derives C has {7} replaced and `rebound` raised; one that derives anything
      // else keeps {7} and raises `mismatched`. If C is already stored, neither counter moves.
      if (derived.status && derived.bytes == on_chain) {
        if (differs) {
          output.murok_raw_commitment = on_chain;
          ++result.rebound;
        }
      } else if (differs) {
        ++result.mismatched;
      }
    }
    // Every output is passed on, matched or not, so the result has the size and order of `owned`.
    result.outputs.push_back(std::move(output));
  }
  return result;
}

std::vector<OwnedOutput> without_excluded(std::vector<OwnedOutput> outputs, const std::set<std::uint64_t>& excluded) {
  if (excluded.empty()) return outputs;
  std::erase_if(outputs, [&](const OwnedOutput& output) { return excluded.contains(output.gidx); });
  return outputs;
}

// Repeats stay in order_ while outputs_ keeps the last output of each index: candidates 4, 2, 4
// list as 4, 2, 4, with both 4s showing the later output.
EphemeralWalletStore::EphemeralWalletStore(std::span<const OwnedOutput> candidates) {
  for (const OwnedOutput& candidate : candidates) {
    order_.push_back(candidate.gidx);
    outputs_.insert_or_assign(candidate.gidx, candidate);
  }
}

// An unknown index is a successful empty result, not an error. Spent and frozen outputs are still
// found here.
common::Result<std::optional<OwnedOutput>> EphemeralWalletStore::get_by_gidx(std::uint64_t gidx) {
  const auto found = outputs_.find(gidx);
  if (found == outputs_.end()) return std::optional<OwnedOutput>();
  return std::optional<OwnedOutput>(found->second);
}

common::Result<std::vector<OwnedOutput>> EphemeralWalletStore::list_frozen() {
  std::vector<OwnedOutput> frozen;
  // frozen_ is a sorted set, so this list runs by ascending index and not in candidate order.
  for (std::uint64_t gidx : frozen_) {
    if (const auto found = outputs_.find(gidx); found != outputs_.end()) frozen.push_back(found->second);
  }
  return frozen;
}

common::Result<std::vector<OwnedOutput>> EphemeralWalletStore::list_spendable() {
  std::vector<OwnedOutput> spendable;
  for (std::uint64_t gidx : order_) {
    const auto found = outputs_.find(gidx);
    if (found == outputs_.end() || found->second.is_spent || frozen_.contains(gidx)) continue;
    spendable.push_back(found->second);
  }
  return spendable;
}

common::Status EphemeralWalletStore::mark_frozen(std::uint64_t gidx) {
  // Refusing unknown indexes means that each frozen index has an output behind it. Freezing one
  // twice changes nothing.
  if (!outputs_.contains(gidx)) return common::fail("ephemeral wallet cannot freeze missing output: gidx={}", gidx);
  frozen_.insert(gidx);
  return {};
}

// Releasing an index that is not frozen, or not known at all, succeeds without effect.
common::Status EphemeralWalletStore::release_own_claim(std::uint64_t gidx) {
  frozen_.erase(gidx);
  return {};
}

void EphemeralWalletStore::clear_frozen() { frozen_.clear(); }

LocalChainView::LocalChainView(std::span<const ClientOutputRecord> records, std::vector<decoy::DecoyRef> pool,
                               common::RandomSource& random)
    : pool_(std::move(pool)), random_(random) {
  for (const ClientOutputRecord& record : records) {
    // A later record that does not convert leaves the earlier output of its index resolvable.
    if (auto wire = to_wire_output(record)) outputs_.insert_or_assign(record.gidx, std::move(wire->output));
  }
}

common::Result<std::optional<muroknative::TxOutMurokNative>> LocalChainView::get_output_by_gidx(std::uint64_t gidx) {
  const auto found = outputs_.find(gidx);
  if (found == outputs_.end()) return std::optional<muroknative::TxOutMurokNative>();
  return std::optional<muroknative::TxOutMurokNative>(found->second);
}

common::Result<std::vector<decoy::DecoyRef>> LocalChainView::select_decoys(std::int64_t count,
                                                                           std::span<const std::uint64_t> exclude) {
  if (count <= 0) return std::vector<decoy::DecoyRef>();
  const std::set<std::uint64_t> excluded(exclude.begin(), exclude.end());
  CommitmentSet excluded_commitments;
  for (std::uint64_t gidx : excluded) {
    // An excluded index that does not resolve adds no commitment here, but the loop below still
    // skips it by index.
    if (const auto found = outputs_.find(gidx); found != outputs_.end()) {
      excluded_commitments.insert(found->second.commitment);
    }
  }
  CommitmentSet kept_commitments;
  std::vector<decoy::DecoyRef> candidates;
  for (const decoy::DecoyRef& entry : pool_) {
    if (excluded.contains(entry.gidx)) continue;
    const auto found = outputs_.find(entry.gidx);
    if (found == outputs_.end()) continue;
    const auto& commitment = found->second.commitment;
    // The test for excluded commitments comes first, so only entries that can be kept claim a
    // commitment. With 70 distinct members, excluding 105 leaves 69, and an extra entry 200 with
    // the commitment of 105 is dropped too: a draw of 63 succeeds, one of 70 runs out.
    if (excluded_commitments.contains(commitment) || !kept_commitments.insert(commitment).second) continue;
    candidates.push_back(entry);
  }
  // The selector gets its own filtered list and pool_ stays whole, so one draw does not shrink the
  // next.
  return decoy::StaticSelector(std::move(candidates), random_).select_decoys(count, exclude);
}

}  // namespace tarvel::companion
