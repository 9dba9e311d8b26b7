/*
 * Builds chains in the run's folders, partly by mining in this process and partly by running node,
 * wallet and miner processes. paid_base makes a chain and unsent transfers that spend from it,
 * mine_branch hands such transfers to a mining node, and mine_empty_blocks extends a chain without
 * any. Failed steps do not abort the calling test, so callers have to look at the returned value.
 */
#include "tarvel/cli/e2e/ring_branches.h"

#include <gtest/gtest.h>

#include "common/clock.h"
#include "tarvel/cli/e2e/premine.h"
#include "tarvel/node/rpcclient/client.h"

namespace tarvel::cli::testing {

PaidBase paid_base(const RunDir& run, StepWaiter& waiter, const std::string& miner, int ring_blocks, int payers,
                   std::uint64_t amount) {
  const std::int64_t day_ago = common::real_clock().now().unix_seconds() - 86'400;
  const auto premined = premine({run.path() / "base", miner, ring_blocks, common::Time::from_unix(day_ago)});
  if (!premined) {
    ADD_FAILURE() << premined.error().message();
    return {};
  }
  // Needs at least two ring blocks; at() throws with fewer.
  const auto spacing = std::int64_t(premined->at(1).time - premined->at(0).time);
  for (int i = 0; i < payers; ++i) {
    const std::string payer = init_wallet(run, "p" + std::to_string(i));
    if (payer.empty()) return {};
    // Continues the schedule without a gap: the ring blocks end at day_ago - spacing, payer 0 gets
    // a `now` of day_ago + spacing and so a block at day_ago, payer 1 one spacing later.
    const auto paid = premine({run.path() / "base", payer, 1, common::Time::from_unix(day_ago + spacing * (i + 1))});
    if (!paid) {
      ADD_FAILURE() << paid.error().message();
      return {};
    }
  }
  PaidBase base{std::uint64_t(ring_blocks + payers), {}};
  NodeProcess node(run, "base", run.path() / "base");
  if (!waiter.until("base serves the pre-mined chain", [&] { return serves(node, base.height); })) return {};
  for (int i = 0; i < payers; ++i) {
    const std::string payer = "p" + std::to_string(i);
    const ProgramRun synced = run_logged(run, wallet_args(run, "ringwallet-sync", payer, node, {"-progress=false"}));
    EXPECT_EQ(synced.status, 0) << synced.out << synced.err;
    // With -build-only the transfer is printed and left for a branch to mine.
    const ProgramRun built = run_logged(
        run, wallet_args(run, "ringwallet-send", payer, node,
                         {"-to", miner, "-amount", std::to_string(amount), "-build-only"}));
    EXPECT_EQ(built.status, 0) << built.out << built.err;
    base.transfers.push_back(labelled(built.out, "raw_muroknative_tx"));
    // EXPECT_EQ does not leave the loop, so the statuses are tested again. One failure drops the
    // transfers built so far as well, and the break still reaches the node's stop.
    if (synced.status != 0 || built.status != 0 || base.transfers.back().empty()) {
      ADD_FAILURE() << "payer " << payer << " built no transfer: " << built.out;
      base.transfers.clear();
      break;
    }
  }
  EXPECT_EQ(node.stop(waiter), 0);
  return base;
}

std::uint64_t mine_branch(const RunDir& run, StepWaiter& waiter, const std::string& folder,
                          const std::vector<std::string>& transfers, const std::string& miner) {
  // No -connect is given, so the node has to mine without peers.
  NodeProcess node(run, folder + "-mining", run.path() / folder,
                   {"-mine", "-mine-address", miner, "-mine-every", "3s", "-mine-startup-jitter", "0",
                    "-mine-tick-jitter", "0", "-require-peers-for-mining=false", "-mine-sync-safe=false"});
  if (!waiter.until(folder + " answers", [&] { return node.rpc().get_block_count().has_value(); })) return 0;
  for (const std::string& transfer : transfers) {
    const auto submitted = node.rpc().send_raw_murok_native_transaction(transfer);
    EXPECT_TRUE(submitted && submitted->accepted) << (submitted ? submitted->state : submitted.error().message());
    if (!submitted || !submitted->accepted) return 0;
    const auto txid = rpcclient::parse_hex32(submitted->txid);
    if (!txid) return 0;
    // Without this wait two transfers could land in the same block.
    if (!waiter.until(folder + " mines " + submitted->txid, [&] {
          const auto status = node.rpc().get_tx_status(*txid);
          return status && status->location == "chain_muroknative";
        })) {
      return 0;
    }
  }
  // Asked before the stop, while the node still answers. It counts the blocks already in the
  // folder and blocks mined without a transfer too.
  const auto height = node.rpc().get_block_count();
  EXPECT_EQ(node.stop(waiter), 0);
  return height ? *height : 0;
}

bool mine_empty_blocks(const RunDir& run, const std::string& folder, std::uint64_t blocks, const std::string& miner) {
  const ProgramRun mined = run_logged(run, {"mine", "-datadir", (run.path() / folder).string(), "-n",
                                            std::to_string(blocks), "-address", miner, "-db-sync", "normal"});
  EXPECT_EQ(mined.status, 0) << mined.out << mined.err;
  return mined.status == 0;
}

}  // namespace tarvel::cli::testing
