// New nodes join a chain of 1,000 blocks, as real processes on 127.0.0.1: one syncs from a single
// peer with the default options, one with the parallel download, and a third from two peers at
// once. Every node ends with every block and ring payload of the chain, and no node charges
// another: a syncing node's requests, and the answers to them, are no flood.
#include <gtest/gtest.h>

#include <sstream>

#include "common/json_view.h"
#include "tarvel/cli/cli_test_support.h"
#include "tarvel/cli/e2e/cluster.h"
#include "tarvel/cli/e2e/premine.h"
#include "tarvel/protocol/params/chain_params.h"
#include "tarvel/wallet/keys/wallet_file.h"

namespace tarvel::cli::testing {
namespace {

constexpr int kChainLength = 1'000;

// The lines of a node's log that tell of a ban, or of a connection closed for its points.
std::vector<std::string> ban_lines(const NodeProcess& node) {
  std::vector<std::string> found;
  std::istringstream lines(node.log_text());
  for (std::string line; std::getline(lines, line);) {
    for (const std::string_view ban : {"hard-ban", "rate_limit_ban", "ban_threshold"}) {
      if (line.find(ban) != std::string::npos) {
        found.push_back(line);
        break;
      }
    }
  }
  return found;
}

// One peer as "getpeers" reports it: the points this node has charged it, and for what.
struct PeerCharge {
  std::string addr;
  std::int64_t ban_score = 0;
  std::string last_ban_trigger;
};
common::Status read_json(common::json_view::Value json, PeerCharge& out) {
  return common::json_view::Fields::of(json, "PeerCharge")
      .field("addr", out.addr)
      .field("ban_score", out.ban_score)
      .field("last_ban_trigger", out.last_ban_trigger)
      .finish();
}

// The peers `node` has charged, as "<address>: <trigger>"; a failed call is named as such. A node
// asks a new peer for addresses soon after the handshake, amid its download: that request, and the
// answer to it, are charged nothing either.
std::vector<std::string> charged_peers(const NodeProcess& node) {
  std::vector<PeerCharge> peers;
  if (auto called = node.rpc().call_into("getpeers", std::vector<int>{}, peers); !called) {
    return {"getpeers failed: " + called.error().message()};
  }
  std::vector<std::string> charged;
  for (const PeerCharge& peer : peers) {
    if (peer.ban_score != 0) charged.push_back(peer.addr + ": " + peer.last_ban_trigger);
  }
  return charged;
}

TEST(LongSync, NewNodesTakeAThousandBlocksFromTheirPeersWithoutBans) {
  RunDir run;
  const params::ChainParams params = mainnet();
  auto wallet = wallet::create_ring_wallet_from_entropy(run.path() / "wallet", &params, common::Bytes(32, 0x41));
  ASSERT_TRUE(wallet) << wallet.error().message();
  auto premined = premine({run.path() / "m", wallet->address, kChainLength, common::real_clock().now()});
  ASSERT_TRUE(premined) << premined.error().message();

  StepWaiter waiter;
  NodeProcess m(run, "m", run.path() / "m");
  std::optional<std::vector<StoredBlock>> served;
  ASSERT_TRUE(waiter.until("m serves the pre-mined chain", [&] {
    auto count = m.rpc().get_block_count();
    if (count && *count == kChainLength) served = stored_blocks(m.rpc(), kChainLength);
    return served.has_value();
  }));
  // Whether `node` holds every block and ring payload of m's chain, asked once it reports the length.
  const auto synced = [&](const NodeProcess& node) {
    return waiter.until(node.name() + " syncs 1,000 blocks", [&] {
      auto count = node.rpc().get_block_count();
      return count && *count == kChainLength && stored_blocks(node.rpc(), kChainLength) == served;
    });
  };

  NodeProcess single(run, "single", run.path() / "single", {"-connect", m.p2p_address()});
  EXPECT_TRUE(synced(single));
  NodeProcess parallel(run, "parallel", run.path() / "parallel",
                       {"-connect", m.p2p_address(), "-watchdog", "-sync-parallel"});
  EXPECT_TRUE(synced(parallel));
  NodeProcess two(run, "two", run.path() / "two", {"-seeds", m.p2p_address() + "," + single.p2p_address()});
  EXPECT_TRUE(synced(two));
  for (const NodeProcess* peer : {&m, &single}) {
    EXPECT_NE(two.log_text().find("peer handshake ok remote=" + peer->p2p_address()), std::string::npos)
        << "two did not reach " << peer->name();
  }

  for (NodeProcess* node : {&two, &parallel, &single, &m}) {
    EXPECT_EQ(charged_peers(*node), std::vector<std::string>{}) << node->name();
  }
  for (NodeProcess* node : {&two, &parallel, &single, &m}) {
    EXPECT_EQ(node->stop(waiter), 0) << node->name();
    EXPECT_EQ(ban_lines(*node), std::vector<std::string>{}) << node->name();
  }
}

}  // namespace
}  // namespace tarvel::cli::testing
