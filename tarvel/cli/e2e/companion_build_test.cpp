// A transfer built by the real companion from public outputs alone: a node on a pre-mined chain
// whose every mint pays the fixed wallet, the companion given the node's outputs as a page would
// fetch them, the build run in the program's own child processes, and the node taking the result
// into its pool. Three builds at once: the companion refuses exactly one.
#include <gtest/gtest.h>

#include <future>

#include <fmt/format.h>

#include "common/json_view.h"
#include "tarvel/cli/e2e/cluster.h"
#include "tarvel/cli/e2e/premine.h"
#include "tarvel/companion/companion_test_support.h"
#include "tarvel/companion/requests.h"
#include "tarvel/protocol/params/env_guard.h"
#include "tarvel/wallet/keys/derivation.h"

namespace tarvel::cli::testing {
namespace {

constexpr int kPreminedBlocks = 70;  // more outputs than one ring of 64 members needs
constexpr std::string_view kWords =
    "ban ban ban ban ban ban ban ban ban ban ban ban ban ban ban ban ban ban ban ban ban ban ban boik";
constexpr std::uint64_t kAmount = 100'000'000;

std::string address_of(std::string_view words) {
  const auto chain_params = params::active(params::empty_env()).value();
  return wallet::ring_wallet_config_from_mnemonic(&chain_params, words).value().address;
}

// The address of a wallet made from fixed entropy: the transfer's receiver.
std::string receiver_address() {
  const auto chain_params = params::active(params::empty_env()).value();
  const std::array<std::uint8_t, 32> entropy{1};
  return wallet::create_ring_wallet_config_from_entropy(&chain_params, entropy).value().address;
}

// The node's outputs as a page hands them to the companion.
std::string output_records_json(const rpcclient::OutputsRangeResult& range) {
  std::vector<companion::ClientOutputRecord> records;
  for (const auto& r : range.outputs) {
    records.push_back({.gidx = r.gidx,
                       .height = r.height,
                       .txid = r.txid,
                       .vout = r.vout,
                       .one_time_pub = r.one_time_pub,
                       .commitment = r.commitment,
                       .ecdh_info = r.ecdh_info});
  }
  return common::to_json(records).value();
}

struct Member {
  std::string raw;
  common::json_view::Kind kind = common::json_view::Kind::null;
};

std::map<std::string, Member> members_of(std::string_view body) {
  std::map<std::string, Member> members;
  auto value = common::json_view::parse(body);
  if (!value || value->kind != common::json_view::Kind::object) return members;
  for (const auto& [key, member] : common::json_view::members(*value)) {
    std::string text(member.text);
    if (member.kind == common::json_view::Kind::string) {
      std::string scratch;
      text = common::json_view::string_view_of(member, scratch);
    }
    members[key] = {text, member.kind};
  }
  return members;
}

bool lower_hex_of(std::string_view text, std::size_t digits) {
  return text.size() == digits && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST(CompanionBuild, BuildsATransferTheNodeAccepts) {
  RunDir run;
  StepWaiter waiter;
  const std::string sender = address_of(kWords);
  auto premined = premine({run.path() / "m", sender, kPreminedBlocks, common::real_clock().now()});
  ASSERT_TRUE(premined) << premined.error().message();
  NodeProcess m(run, "m", run.path() / "m", {});
  ASSERT_TRUE(waiter.until("m serves the pre-mined chain", [&] {
    auto count = m.rpc().get_block_count();
    return count && *count >= std::uint64_t(kPreminedBlocks);
  })) << "logs in " << run.logs();
  auto range = m.rpc().get_outputs_range(0, 1000);
  ASSERT_TRUE(range) << range.error().message();

  companion::CompanionOptions options{.listen = "127.0.0.1:0"};
  options.builds.program = TARVEL_PROGRAM;
  options.builds.cache_dir = run.path() / "cache";
  auto companion = companion::testing::start_companion(std::move(options));
  ASSERT_TRUE(companion);
  const std::string body = fmt::format(
      R"({{"mnemonic":"{}","address":"{}","outputs":{},"total_outs":{},"tip_height":{},"to_address":"{}","amount":{}}})",
      kWords, sender, output_records_json(*range), range->total_outs, range->tip_height,
      receiver_address(),
      kAmount);
  auto post = [&](std::string_view path) {
    return companion::testing::raw_request(*companion, "POST", path,
                                           "Host: 127.0.0.1\r\nContent-Type: application/json\r\n", body);
  };

  const auto quote = post("/quote-transfer");
  ASSERT_EQ(quote.status, 200u) << quote.body;
  const std::uint64_t quoted_fee = std::stoull(members_of(quote.body)["estimated_fee"].raw);

  const auto built = post("/build-transfer");
  ASSERT_EQ(built.status, 200u) << built.body;
  auto answer = members_of(built.body);
  EXPECT_TRUE(lower_hex_of(answer["txid"].raw, 64)) << built.body;
  EXPECT_TRUE(lower_hex_of(answer["wtxid"].raw, 64)) << built.body;
  EXPECT_GE(std::stoull(answer["fee"].raw), quoted_fee);
  EXPECT_EQ(answer["client_signed"].raw, "true");
  EXPECT_EQ(built.body.find("ban ban"), std::string::npos);
  const std::string raw_tx_hex = answer["raw_tx_hex"].raw;
  ASSERT_FALSE(raw_tx_hex.empty());
  auto sent = m.rpc().send_raw_murok_native_transaction(raw_tx_hex);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_TRUE(sent->accepted);

  // Three builds at once: two places, so exactly one is refused.
  std::vector<std::future<companion::testing::RawAnswer>> builds;
  for (int i = 0; i < 3; ++i) builds.push_back(std::async(std::launch::async, post, "/build-transfer"));
  int refused = 0, succeeded = 0;
  for (auto& build : builds) {
    const auto result = build.get();
    refused += result.status == 429u;
    succeeded += result.status == 200u;
  }
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(succeeded, 2);
  EXPECT_EQ(m.stop(waiter), 0);
}

}  // namespace
}  // namespace tarvel::cli::testing
