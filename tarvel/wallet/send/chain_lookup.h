#pragma once
// Ring members and decoys read from the local chain's native output set, for wallets that run
// beside a node's data directory (the miner, the chain-backed send).
//
// Threading: both hold a pointer to the caller's chain (which must outlive them) and nothing
// mutable but the selector's random source; a ChainResolver may serve several threads, an
// OutsetSelector as far as its random source may.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/random.h"
#include "tarvel/protocol/muroknative/tx_types.h"
#include "tarvel/state/murokconsensus/coinbase_mint.h"
#include "tarvel/wallet/decoy/decoy.h"

namespace tarvel::chain {
class Chain;
}

namespace tarvel::wallet {

inline constexpr common::Sentinel kChainStateUnavailableError{"muroknative chainstate unavailable"};

// The decoy model and marker named in a shortfall, which merchant code parses.
inline constexpr std::string_view kChainDecoyModel = "full-network-csprng-age-mixture-v1";
inline constexpr std::string_view kChainDecoyMarker = "TARVEL_FULL_NETWORK_ANON_SET_DECOY_CR5F=1";

// Ring members by global index, from the chain's output set.
class ChainResolver final : public murokconsensus::OutputResolverGidx {
 public:
  explicit ChainResolver(chain::Chain* chain) : chain_(chain) {}
  // The output at `gidx`; nullopt when there is none. Errors: kChainStateUnavailableError without a
  // chain, the output set's.
  common::Result<std::optional<muroknative::TxOutMurokNative>> get_output_by_gidx(std::uint64_t gidx) override;

 private:
  chain::Chain* chain_;
};

// Decoys drawn uniformly from the whole output set, each kept when the age mixture accepts its
// height against the chain's tip. At most max(4096, 768 * count) draws, each one point read;
// excluded and repeated draws cost a set lookup.
class OutsetSelector final : public decoy::Selector {
 public:
  // Holds `random` by reference: it must outlive the selector.
  explicit OutsetSelector(chain::Chain* chain, common::RandomSource& random = common::os_random())
      : chain_(chain), random_(random) {}

  // count <= 0: an empty list, nothing read. Decoys in the order drawn. Errors:
  // kChainStateUnavailableError without a chain, the output set's count error, "insufficient decoys"
  // for an empty set, and when the draws run out "insufficient decoys: need=%d have=%d
  // total_outputs=%d model=%s marker=%s" (is(decoy::kInsufficientDecoysError) holds for both).
  common::Result<std::vector<decoy::DecoyRef>> select_decoys(std::int64_t count,
                                                             std::span<const std::uint64_t> exclude) override;

 private:
  chain::Chain* chain_;
  common::RandomSource& random_;
};

}  // namespace tarvel::wallet
