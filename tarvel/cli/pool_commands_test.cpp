/*
 * Runs the built program's pool commands as separate processes against one ledger file in a
 * temporary directory, and checks both what they print and what they leave in the file. The
 * fixture's pool() adds the ledger path to a command, member() and string_member() pick values out
 * of the printed JSON, and pool::load reads the file back inside the test. The first test walks
 * one ledger through a fixed order of commands, so its later counts depend on the earlier steps.
 * The second lets threads change one ledger at the same time and then counts what was kept.
 */
#include "tarvel/cli/pool_commands.h"

#include <thread>

#include <gtest/gtest.h>

#include "common/json_view.h"
#include "tarvel/cli/program_test_support.h"
#include "tarvel/node/mining/miner.h"
#include "tarvel/node/pool/ledger_file.h"
#include "tarvel/node/pool/pool_test_support.h"
#include "tarvel/protocol/params/chain_params.h"
#include "tarvel/protocol/params/env_guard.h"

namespace tarvel::cli {
namespace {

using pool::testing::ring_address;
using testing::run_program;

// A member of the JSON object `text` as its raw JSON text ("" when absent).
std::string member(const std::string& text, std::string_view key) {
  // Text that does not parse gives "" too, so a command that printed no JSON fails the caller's
  // comparison.
  auto value = common::json_view::parse(text);
  if (!value) return "";
  for (const auto& [name, item] : common::json_view::members(*value)) {
    if (name == key) return std::string(item.text);
  }
  return "";
}

// The member decoded as a JSON string: where member() gives "worker-2" with its quotes, this gives
// the bare name. For a nested value, pass in the object that member() returned, as the tests do
// with "worker" and "share".
std::string string_member(const std::string& text, std::string_view key) {
  std::string out;
  const std::string raw = member(text, key);  // the parsed view points into it
  auto value = common::json_view::parse(raw);
  if (value) (void)common::json_view::decode(*value, out);
  return out;
}

class PoolCommandsTest : public ::testing::Test {
 protected:
  // Declared before `ledger`, whose initializer already needs the directory's path.
  common::testing::TempDir dir;
  std::string ledger = (dir.path() / "pool.json").string();

  testing::ProgramRun pool(std::vector<std::string> args, std::vector<std::string> env = {}) {
    // Goes in behind the command's name, so `args` must hold at least that: {"pool-status"}
    // becomes {"pool-status", "-pool-config", ledger}.
    args.insert(args.begin() + 1, {"-pool-config", ledger});
    return run_program(args, env);
  }
};

TEST_F(PoolCommandsTest, InitRegisterAndShare) {
  // A missing -base-address must leave no ledger behind, or the init that follows would be
  // refused.
  EXPECT_EQ(pool({"pool-init"}).status, 2);
  const auto init = pool({"pool-init", "-base-address", ring_address(0), "-accounting", "PPS"});
  ASSERT_EQ(init.status, 0) << init.err;
  EXPECT_EQ(member(init.out, "ok"), "true");
  // Searched without the opening quote, so a key that merely ends in admin_token is caught as
  // well; "admin_token_warning" does not match, since no quote follows the word there.
  EXPECT_EQ(init.out.find("admin_token\""), std::string::npos);
  EXPECT_LT(init.out.find("\"admin_token_warning\""), init.out.find("\"base_recipient\""));
  EXPECT_EQ(pool::load(ledger)->accounting_mode, "pps");

  // A second init would drop the admin token and every worker: refused unless forced.
  const std::string before = testing::read_all(ledger);
  const auto again = pool({"pool-init", "-base-address", ring_address(0)});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("pool config already exists: " + ledger), std::string::npos) << again.err;
  EXPECT_EQ(testing::read_all(ledger), before);

  const auto first = pool({"pool-register", "-worker-address", ring_address(1)});
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string worker = member(first.out, "worker");
  // No name was given, so one is generated; init already left one worker in the ledger, which
  // makes this the second.
  EXPECT_EQ(string_member(worker, "name"), "worker-2");
  const std::string id = string_member(worker, "id");
  const std::string token = string_member(worker, "token");
  EXPECT_EQ(token.size(), 32u) << first.out;

  // An address that is already registered gets its worker back unchanged, first name and token
  // included, and the ledger gains no entry.
  const auto repeat = pool({"pool-register", "-worker-name", "other", "-worker-address", ring_address(1)});
  ASSERT_EQ(repeat.status, 0);
  EXPECT_EQ(member(repeat.out, "worker"), worker);
  EXPECT_EQ(pool::load(ledger)->workers.size(), 2u);

  // A refused share is a result, not an error: status 0, and it is still recorded, hence one share
  // in the ledger.
  const auto wrong = pool({"pool-share", "-worker-id", id, "-worker-token", "0000", "-nonce", "n1"});
  EXPECT_EQ(wrong.status, 0) << wrong.err;
  EXPECT_EQ(member(wrong.out, "ok"), "false");
  EXPECT_EQ(string_member(member(wrong.out, "share"), "reason"), "bad worker token");
  EXPECT_EQ(pool::load(ledger)->shares.size(), 1u);

  // The token from a variable keeps it off the command line.
  const auto right = pool({"pool-share", "-worker-id", id, "-nonce", "n2"}, {"TARVEL_WORKER_TOKEN=" + token});
  EXPECT_EQ(member(right.out, "ok"), "true") << right.out << right.err;
  // An unknown id, by contrast, fails the change itself, which gives status 1 and a message on
  // standard error.
  const auto unknown = pool({"pool-share", "-worker-id", "wrk_none", "-worker-token", token, "-nonce", "n3"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "pool share error: unknown worker id \"wrk_none\"\n");

  EXPECT_EQ(pool({"pool-payout-plan"}).status, 2);
  const auto plan = pool({"pool-payout-plan", "-amount-atomic", "1000"});
  ASSERT_EQ(plan.status, 0) << plan.err;
  EXPECT_LT(plan.out.find("\"amount_atomic\""), plan.out.find("\"note\""));
  EXPECT_EQ(pool({"pool-mark-payout"}).status, 2);
  const auto marked = pool({"pool-mark-payout", "-height", "12"});
  ASSERT_EQ(marked.status, 0) << marked.err;
  EXPECT_EQ(pool::load(ledger)->last_payout_height, 12u);
  EXPECT_EQ(member(pool({"pool-status"}).out, "ok"), "true");

  // Forcing starts the ledger afresh: of the two workers only the one that init makes is there
  // afterwards.
  const auto forced = pool({"pool-init", "-base-address", ring_address(3), "-force"});
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(pool::load(ledger)->workers.size(), 1u);
}

// Two processes submitting at once lose nothing: every change holds the ledger's lock.
TEST_F(PoolCommandsTest, ConcurrentSharesAreAllKept) {
  ASSERT_EQ(pool({"pool-init", "-base-address", ring_address(0)}).status, 0);
  const auto registered = pool({"pool-register", "-worker-address", ring_address(1)});
  const std::string worker = member(registered.out, "worker");
  const std::string id = string_member(worker, "id");
  const std::string token = string_member(worker, "token");
  constexpr int kPerProcess = 25;
  // A share before the race, so that every payout below has a plan to record.
  ASSERT_EQ(pool({"pool-share", "-worker-id", id, "-worker-token", token, "-nonce", "first"}).status, 0);
  std::vector<std::jthread> submitters;
  // Meanwhile the node's miner records a payout for each block it mines, through the same lock.
  std::vector<std::string> miner_lines;
  submitters.emplace_back([&] {
    const params::ChainParams mainnet = *params::active(params::empty_env());
    common::Logger miner_log([&](std::string_view line) { miner_lines.emplace_back(line); });
    for (int height = 1; height <= kPerProcess; ++height) {
      mining::record_pool_payout(ledger, mainnet, height, {}, miner_log);
    }
  });
  for (int p = 0; p < 2; ++p) {
    submitters.emplace_back([&, p] {
      for (int i = 0; i < kPerProcess; ++i) {
        // The nonces run from p0-0 to p1-24, so no share repeats another's.
        const auto run = pool({"pool-share", "-worker-id", id, "-worker-token", token, "-nonce",
                               "p" + std::to_string(p) + "-" + std::to_string(i)});
        EXPECT_EQ(run.status, 0) << run.err << run.out;
      }
    });
  }
  // Destroying a jthread joins it, so the miner and both submitters are done before the ledger and
  // miner_lines are read; until then only the miner's thread touches miner_lines.
  submitters.clear();
  const auto ledger_after = pool::load(ledger);
  ASSERT_TRUE(ledger_after);
  // 2 * 25 raced shares and the one sent before them make 51; the worker's own count must agree,
  // which shows that none was refused.
  EXPECT_EQ(ledger_after->shares.size(), 2u * kPerProcess + 1);
  for (const auto& w : ledger_after->workers) {
    if (w.id == id) {
      EXPECT_EQ(w.accepted_shares, 2u * kPerProcess + 1);
    }
  }
  EXPECT_EQ(ledger_after->last_payout_height, std::uint64_t{kPerProcess});
  EXPECT_EQ(miner_lines.size(), std::size_t{kPerProcess});
  for (const std::string& line : miner_lines) EXPECT_EQ(line.find("failed"), std::string::npos) << line;
}

}  // namespace
}  // namespace tarvel::cli
