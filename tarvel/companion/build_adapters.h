#pragma once
// What the ring wallet's transfer builder runs over when the companion builds from a page's
// request alone: a wallet store holding the spend candidates of one build, and a chain view that
// resolves the page's public outputs and draws decoys from their canonical members. Also the
// alignment of each owned output's stored membership commitment with the one the chain carries.
//
// Each object lives for one build on one thread; nothing is written anywhere.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "common/random.h"
#include "tarvel/companion/output_records.h"
#include "tarvel/companion/requests.h"
#include "tarvel/state/murokconsensus/coinbase_mint.h"
#include "tarvel/wallet/decoy/decoy.h"
#include "tarvel/wallet/store/sqlite_store.h"

namespace tarvel::companion {

// The decoy pool: walking the records in order, the first record of each global index decides;
// it joins when it is a canonical ring member, converts and its 32-byte commitment is not taken
// yet. One entry per distinct index and per distinct commitment, in record order.
std::vector<decoy::DecoyRef> canonical_ring_decoy_refs(
    std::span<const ClientOutputRecord> records, CommitmentCheck check = &murokffi::validate_membership_commitment_v19);

// Global index → the membership commitment inside that record's note, for every record that
// converts and whose note commitment is canonical; a later record of an index replaces an earlier.
std::map<std::uint64_t, common::Bytes> wire_raw_commitment_by_gidx(
    std::span<const ClientOutputRecord> records, CommitmentCheck check = &murokffi::validate_membership_commitment_v19);

struct Rebound {
  std::vector<wallet::OwnedOutput> outputs;
  std::size_t rebound = 0;     // stored commitments replaced by the chain's
  std::size_t mismatched = 0;  // stored commitments that differ and whose witness does not derive the chain's
};

// Derives (same-witness seed, spend secret) -> membership commitment; the library's by default.
using CommitmentDerivation = murokffi::Response (*)(common::ByteSpan, common::ByteSpan);

// Each owned output whose index the chain's records cover and whose witness derives the chain's
// commitment takes that commitment as its stored one; the others are left as they are.
Rebound rebind_spend_time_wire_commitments(
    std::vector<wallet::OwnedOutput> owned, std::span<const ClientOutputRecord> records,
    CommitmentDerivation derive = &murokffi::derive_membership_commitment_v19,
    CommitmentCheck check = &murokffi::validate_membership_commitment_v19);

// The outputs whose index is not in `excluded`, in order.
std::vector<wallet::OwnedOutput> without_excluded(std::vector<wallet::OwnedOutput> outputs,
                                                  const std::set<std::uint64_t>& excluded);

// The spend candidates of one build. Lists in candidate order (a repeated index is listed again,
// with the last output given under it); frozen indexes are left out until released.
class EphemeralWalletStore final : public wallet::WalletStore, public wallet::FrozenRelease {
 public:
  explicit EphemeralWalletStore(std::span<const wallet::OwnedOutput> candidates);

  common::Result<std::optional<wallet::OwnedOutput>> get_by_gidx(std::uint64_t gidx) override;
  common::Result<std::vector<wallet::OwnedOutput>> list_frozen() override;
  common::Result<std::vector<wallet::OwnedOutput>> list_spendable() override;
  // Error: "ephemeral wallet cannot freeze missing output: gidx=N".
  common::Status mark_frozen(std::uint64_t gidx) override;
  common::Status release_own_claim(std::uint64_t gidx) override;
  void clear_frozen();

 private:
  std::vector<std::uint64_t> order_;
  std::map<std::uint64_t, wallet::OwnedOutput> outputs_;
  std::set<std::uint64_t> frozen_;
};

// The page's public outputs as the builder resolves ring members (a later record of an index
// replaces an earlier one), and the decoy pool it draws from.
class LocalChainView final : public decoy::Selector, public murokconsensus::OutputResolverGidx {
 public:
  // Holds `random` by reference: it must outlive the view.
  LocalChainView(std::span<const ClientOutputRecord> records, std::vector<decoy::DecoyRef> pool,
                 common::RandomSource& random = common::os_random());

  common::Result<std::optional<muroknative::TxOutMurokNative>> get_output_by_gidx(std::uint64_t gidx) override;
  // The static selector over the pool entries that are not excluded, that resolve, whose 32-byte
  // commitment is not an excluded output's and that no earlier kept entry shares: no decoy ever
  // has the real input's commitment or another decoy's.
  common::Result<std::vector<decoy::DecoyRef>> select_decoys(std::int64_t count,
                                                             std::span<const std::uint64_t> exclude) override;

  std::size_t pool_size() const { return pool_.size(); }

 private:
  std::map<std::uint64_t, muroknative::TxOutMurokNative> outputs_;
  std::vector<decoy::DecoyRef> pool_;
  common::RandomSource& random_;
};

}  // namespace tarvel::companion
