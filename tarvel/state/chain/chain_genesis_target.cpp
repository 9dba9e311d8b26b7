// The node's chain behind the genesis flow.

#include "tarvel/state/chain/chain.h"
#include "tarvel/state/chain/genesis_import.h"

namespace tarvel::chain {

namespace {

// Forwards both GenesisTarget calls to a Chain and hands its results and errors back unchanged.
// The chain is held by reference, not owned, so it must outlive the target.
class ChainGenesisTarget final : public GenesisTarget {
 public:
  explicit ChainGenesisTarget(Chain& chain) : chain_(chain) {}

  common::Result<hash::Hash> head() const override { return chain_.read()->head(); }

  common::Result<hash::Hash> store_block(const wire::BlockV1& block) override { return chain_.store_block(block); }

 private:
  Chain& chain_;
};

}  // namespace

// The caller owns the adapter only.
std::unique_ptr<GenesisTarget> chain_genesis_target(Chain& chain) {
  return std::make_unique<ChainGenesisTarget>(chain);
}

}  // namespace tarvel::chain
