/*
 * Opens or creates the store in the data directory, sees to its genesis and mines blocks one by
 * one under a clock set by hand, so block times follow a schedule and not the wall clock. The
 * schedule is checked against the head before the first block is mined. The store is closed before
 * the result goes back, so a node can be started on the directory next.
 */
#include "tarvel/cli/e2e/premine.h"

#include "common/clock.h"
#include "common/log.h"
#include "tarvel/cli/store_open.h"
#include "tarvel/node/mining/miner.h"
#include "tarvel/protocol/params/env_guard.h"
#include "tarvel/state/chain/chain.h"
#include "tarvel/state/chain/genesis_import.h"
#include "tarvel/wallet/send/coinbase_mint_builder.h"

namespace tarvel::cli::testing {

common::Result<std::vector<PreminedBlock>> premine(const PremineRequest& request) {
  if (request.count < 1) return common::fail("premine count must be >= 1");
  StoreOptions store;
  store.datadir = request.datadir.string();
  auto opened = open_chain(store, params::empty_env());
  if (!opened) return std::unexpected(opened.error().error);
  chain::Chain& chain = *opened->chain;
  if (auto stored = chain::ensure_genesis(opened->params, chain, request.datadir, {}); !stored) {
    return std::unexpected(stored.error());
  }

  auto head = [&]() -> common::Result<chain::BlockIndex> {
    const auto reader = chain.read();
    auto hash = reader->head();
    if (!hash) return std::unexpected(hash.error());
    auto record = reader->get_bi(*hash);
    if (!record) return std::unexpected(record.error());
    if (!*record) return common::fail("missing head block index");
    return **record;
  }();
  if (!head) return std::unexpected(head.error());
  auto median = chain.median_time_past(*head);
  if (!median) return std::unexpected(median.error());

  const std::int64_t spacing = opened->params.target_spacing;
  // With count 4 the blocks get now - 4, - 3, - 2 and - 1 spacings.
  const std::int64_t first = request.now.unix_seconds() - spacing * request.count;
  // Equality is refused too: a block's time has to lie after the median. Failing here leaves the
  // chain without new blocks.
  if (first <= std::int64_t(*median)) {
    return common::fail("premine: first block time {} is not after the head's median time past {}", first, *median);
  }

  common::FakeClock clock(common::Time::from_unix(first));
  common::Logger quiet([](std::string_view) {});
  const mining::MineTools tools{clock, wallet::ring_wallet_coinbase_mint(), quiet};
  auto target = mining::parse_mine_target(opened->params, request.ring_address, params::empty_env());
  if (!target) return std::unexpected(target.error());
  std::vector<PreminedBlock> blocks;
  for (int i = 0; i < request.count; ++i) {
    // Has to come before the mining call, which takes the time from this clock.
    clock.set_wall(common::Time::from_unix(first + spacing * i));
    auto mined = mining::mine_next_block(chain, nullptr, *target, "premine", tools);
    if (!mined) return std::unexpected(mined.error());
    // Time and bits are read back from the stored index, so the caller gets what the chain holds.
    auto record = chain.read()->get_bi(mined->hash);
    if (!record) return std::unexpected(record.error());
    if (!*record) return common::fail("missing block index of mined block {}", mined->height);
    blocks.push_back({mined->height, mined->hash, (*record)->time, (*record)->bits});
  }
  // `chain` refers into `opened` and must not be used after this.
  opened->close();
  return blocks;
}

}  // namespace tarvel::cli::testing
