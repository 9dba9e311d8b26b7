/*
 * Tests the chain view in two layers. The first tests call the window parser, block decoder, busy
 * score, linking, stats and candidate functions directly, with hand-made blocks and a clock passed
 * in as an argument. The route tests share a VornHarness fixture: they script the node's answers,
 * send HTTP requests and compare the JSON or HTML that comes back. Block answers carry no link to
 * the height asked for, so they must be scripted in the order the service asks, tip first, and
 * before the request is sent.
 */
#include "tarvel/merchant/chainview/vorn_chain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "common/json_reader.h"
#include "tarvel/merchant/routes/vorn_test_support.h"
#include "tarvel/merchant/store/transfers.h"
#include "tarvel/merchant/web/page_template.h"
#include "tarvel/merchant/web/vorn_page.h"

namespace tarvel::merchant {
namespace {

using testing::VornHarness;
using ::testing::HasSubstr;
using wallet::testing::ScriptedNode;

// A body that does not parse records a failure showing its text and yields a JSON null, so the
// helper still has a value to return; a later at() on that null throws and ends the test.
boost::json::value json_of(const std::string& body) {
  auto parsed = common::json::parse(body);
  EXPECT_TRUE(parsed.has_value()) << body;
  return parsed ? *parsed : boost::json::value();
}

// The text of a JSON string, to compare with texts of the code.
std::string text_of(const boost::json::value& value) {
  // A value of another kind comes back serialized behind a marker, so the comparison fails and
  // prints what was there, where as_string() would throw.
  return value.is_string() ? std::string(value.as_string()) : "(not a string: " + boost::json::serialize(value) + ")";
}

TEST(VornWindow, DefaultsAndClamps) {
  // Text that is not a positive whole number gives the default of 48, so 0 and -3 are not raised
  // to 12. Positive numbers are held to 12..120: 5 becomes 12 and 500 becomes 120. Blanks around
  // the number do not matter.
  const std::vector<std::pair<std::string, int>> cases = {
      {"", 48}, {"abc", 48}, {"0", 48}, {"-3", 48}, {" 20 ", 20}, {"5", 12}, {"500", 120}, {"7.5", 48}};
  for (const auto& [text, window] : cases) EXPECT_EQ(vorn_window(text), window) << text;
}

// A transaction spending one output with a witness item and a non-empty extension record stream.
wire::TxV1 shielded_tx() {
  wire::TxV1 tx = chain::testing::transparent_tx();
  // These two additions are all that separates it from the transparent transaction, so the kind
  // "shielded" and the two true flags expected of it in the decoding test must come from them.
  tx.tx_in[0].witness = {{1, 2, 3}};
  tx.tx_in[0].witness_ext = {0x01, 0x00};
  return tx;
}

TEST(VornBlocks, DecodesHeaderFingerprintsAndWeight) {
  chain::testing::BlockFactory factory(chain::testing::easy_params());
  const wire::BlockV1 genesis = factory.genesis();
  const wire::BlockV1 block =
      factory.child(genesis, {.extra_txs = {chain::testing::transparent_tx(), shielded_tx()}});
  const common::Bytes raw = block.serialize();

  // The blanks and the newline check that the decoder trims the text before reading it as hex.
  auto summary = parse_vorn_block_raw("  " + common::to_hex(raw) + "\n");
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(summary->prev_hash, common::to_hex(genesis.header.hash_le()));
  EXPECT_EQ(summary->time_unix, block.header.time);
  EXPECT_EQ(summary->bits, block.header.bits);
  EXPECT_EQ(summary->nonce, block.header.nonce);
  // The factory's reward transaction plus the two extras, in that order; the kinds table below
  // relies on the same order.
  EXPECT_EQ(summary->tx_count, 3);
  EXPECT_EQ(summary->weight, block.weight());
  // The size counts decoded bytes, not hex characters, of which there are twice as many.
  EXPECT_EQ(summary->approx_size, static_cast<int>(raw.size()));
  EXPECT_EQ(summary->busy_score, vorn_busy_score(3, block.weight()));
  EXPECT_EQ(summary->coinbase_txid, common::to_hex(block.txs[0].txid()));
  EXPECT_EQ(summary->privacy_note, kVornDecodedPrivacyNote);
  // The decoder leaves height and hash at their defaults even though it succeeds: the code that
  // asked the node for the block has to supply both.
  EXPECT_EQ(summary->height, 0);
  EXPECT_EQ(summary->hash, "");
  ASSERT_EQ(summary->transactions.size(), 3u);
  const std::vector<std::tuple<std::string, bool, bool, bool>> kinds = {
      {"reward", true, false, false}, {"transfer", false, false, false}, {"shielded", false, true, true}};
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    const VornTxSummary& tx = summary->transactions[i];
    EXPECT_EQ(tx.txid, common::to_hex(block.txs[i].txid()));
    EXPECT_EQ(tx.weight, block.txs[i].weight());
    EXPECT_EQ(tx.version, block.txs[i].version);
    EXPECT_EQ(tx.inputs, 1);
    EXPECT_EQ(tx.outputs, 1);
    EXPECT_EQ(std::tie(tx.kind, tx.coinbase, tx.witness, tx.memo_hint), kinds[i]) << i;
  }

  // Three stages of refusal: nothing left after trimming, a character that is not hex (the hex
  // reader's message is passed on as it is), and valid hex with too few bytes for a block.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {" ", "empty raw block"}, {"zz", "encoding/hex: invalid byte: U+007A 'z'"}, {"00", "short block"}};
  for (const auto& [hex, error] : refusals) {
    auto refused = parse_vorn_block_raw(hex);
    ASSERT_FALSE(refused) << hex;
    EXPECT_EQ(refused.error().message(), error);
  }
}

TEST(VornBlocks, BusyScoreStaysWithinItsBounds) {
  // The cases fit 0.65 per transaction plus weight / 250,000, held to 0.5..99: 1 and 1000 give
  // 0.65 + 0.004 = 0.654, 10 and 250,000 give 6.5 + 1 = 7.5, 200 transactions would give 130 and
  // stop at 99, and weight 50,000 alone gives 0.2 and is raised to 0.5.
  const std::vector<std::tuple<int, std::uint32_t, double>> cases = {
      {1, 1000, 0.654}, {200, 0, 99}, {0, 0, 0.5}, {0, 50'000, 0.5}, {10, 250'000, 7.5}};
  for (const auto& [txs, weight, score] : cases) EXPECT_DOUBLE_EQ(vorn_busy_score(txs, weight), score) << txs;
}

TEST(VornBlocks, IntervalsAreNeverNegativeAndLinkToTheOlderBlock) {
  std::vector<VornBlockSummary> blocks = {{.height = 3, .hash = "c", .time_unix = 900},
                                          {.height = 2, .hash = "b", .time_unix = 1000},
                                          {.height = 1, .hash = "a", .time_unix = 400}};
  link_vorn_blocks(blocks);
  // 900 - 1000 is -100, which becomes 0; block times need not rise with height. The next pair
  // gives 1000 - 400 = 600, and the oldest block has no neighbour, so its interval stays 0 and its
  // link empty.
  EXPECT_EQ(blocks[0].interval_sec, 0);
  EXPECT_EQ(blocks[0].confirmation_of, "b");
  EXPECT_EQ(blocks[1].interval_sec, 600);
  EXPECT_EQ(blocks[1].confirmation_of, "a");
  EXPECT_EQ(blocks[2].interval_sec, 0);
  EXPECT_EQ(blocks[2].confirmation_of, "");
}

// Blocks at heights 10, 9, ... with the given intervals between neighbours, the newest at `newest`.
std::vector<VornBlockSummary> window_of(std::int64_t newest, std::vector<std::int64_t> intervals) {
  // Blocks run newest first, the order link_vorn_blocks expects. N intervals make N + 1 blocks, so
  // an empty list gives a single block with no interval to average.
  std::vector<VornBlockSummary> blocks{{.height = 10, .hash = "h10", .time_unix = newest, .tx_count = 2}};
  for (std::int64_t interval : intervals) {
    blocks.push_back({.height = blocks.back().height - 1, .time_unix = blocks.back().time_unix - interval, .tx_count = 2});
  }
  // The literals above set only times; this call turns them into the interval_sec that the stats
  // average.
  link_vorn_blocks(blocks);
  return blocks;
}

TEST(VornStats, HealthFollowsTipAgeAndBestHash) {
  const common::Time now = common::Time::from_unix(1'000'000);
  struct Case {
    std::uint64_t tip;
    std::string best_hash;
    std::int64_t age;
    std::vector<std::int64_t> intervals;
    std::string health;
  };
  // With an average of 480 s, age 1440 is healthy, 1921 and 2881 are watching and 3841 is slow;
  // with no average the same word changes at 1920/1921. A missing or blank best hash lowers a
  // fresh tip to watching. Tips 0 and 2 are initializing whatever the age, while tip 3 is already
  // judged by age and hash.
  const std::vector<Case> cases = {
      {10, "ab", 1440, {480, 480}, "healthy"},  {10, "ab", 1921, {480, 480}, "watching"},
      {10, "ab", 2881, {480, 480}, "watching"}, {10, "ab", 3841, {480, 480}, "slow"},
      {10, "", 1440, {480, 480}, "watching"},   {10, "ab", 1920, {}, "healthy"},
      {10, "ab", 1921, {}, "watching"},         {10, "ab", 3841, {}, "slow"},
      {0, "ab", 5, {}, "initializing"},         {2, "ab", 99999, {}, "initializing"},
      {3, "  ", 10, {}, "watching"},
  };
  for (const Case& c : cases) {
    // The block heights start at 10 whatever c.tip says, so the initializing cases show that the
    // tip argument decides, not the blocks.
    const auto blocks = window_of(now.unix_seconds() - c.age, c.intervals);
    EXPECT_EQ(build_vorn_stats(c.tip, c.best_hash, blocks, std::nullopt, now).health, c.health)
        << c.tip << " " << c.age << " " << c.best_hash;
  }
  // A known tip with no block loaded is degraded, even with a best hash present.
  EXPECT_EQ(build_vorn_stats(500, "ab", {}, std::nullopt, now).health, "degraded");
}

TEST(VornStats, AveragesCountOnlyPositiveIntervalsAboveHeightOne) {
  std::vector<VornBlockSummary> blocks = {
      {.height = 3, .time_unix = 2000, .tx_count = 3, .weight = 900, .transactions = {{}, {}}},
      {.height = 2, .time_unix = 1500, .tx_count = 1, .weight = 300, .transactions = {{}}},
      {.height = 1, .time_unix = 1000, .tx_count = 2, .weight = 0},
      {.height = 0, .time_unix = 1200, .tx_count = 0, .weight = 0}};
  link_vorn_blocks(blocks);  // intervals 500, 500, 0 (negative), 0
  rpcclient::EstimateFeeResult fees;
  fees.fee_per_kb = 7;
  fees.fee_quote.mempool_bytes = 4096;
  fees.fee_quote.final_per_kb = 9;
  fees.fee_quote.congestion_mult = 1.25;
  const VornStats stats = build_vorn_stats(3, " best ", blocks, fees, common::Time::from_unix(1999, 500'000'000));
  EXPECT_EQ(stats.avg_interval_sec, 500);  // the interval of height 1 does not count
  // Transactions and weight are averaged over all four blocks, unlike the interval: (3 + 1 + 2 +
  // 0) / 4 = 1.5 and (900 + 300) / 4 = 300.
  EXPECT_EQ(stats.avg_tx_per_block, 1.5);
  EXPECT_EQ(stats.avg_weight, 300);
  // Counts the decoded transaction entries, 2 + 1, and not the tx_count fields, which add up to 6.
  EXPECT_EQ(stats.public_tx_visible, 3);
  EXPECT_EQ(stats.best_hash, "best");
  EXPECT_EQ(stats.last_block_age_sec, 0);  // the clock behind the newest block: never below 0
  EXPECT_EQ(std::tie(stats.mempool_bytes, stats.fee_per_kb, stats.fee_final_per_kb), std::make_tuple(4096, 7, 9));
  EXPECT_EQ(stats.congestion_mult, 1.25);
  // The age keeps the fraction of a second: 2001.25 - 2000 = 1.25.
  EXPECT_EQ(build_vorn_stats(3, "", blocks, fees, common::Time::from_unix(2001, 250'000'000)).last_block_age_sec, 1.25);
}

TEST(VornCandidates, PhasesProgressAndHints) {
  struct Case {
    double age;
    double avg_interval;
    double avg_tx;
    std::string phase;
    std::string accent;
    std::array<double, 3> progress;
    std::array<int, 3> hints;
  };
  // The first core's progress is age / average interval, shown capped at 1; an average of 0 counts
  // as 300, so 75 gives 0.25. The other two take 0.55 and 0.25 of the ratio, itself capped at
  // 1.35: ages 600 and 405 over 300 both give 0.7425 and 0.3375. The first hint fits average
  // transactions * (0.6 + progress), rounded: 10 * 0.85 = 8.5 gives 9. No hint falls below 1, and
  // an average of 100 stops them at 64, 48 and 32.
  const std::vector<Case> cases = {
      {0, 300, 0, "collecting", "cyan", {0, 0, 0}, {1, 1, 1}},
      {600, 300, 0, "sealing", "mint", {1, 0.7425, 0.3375}, {1, 1, 1}},
      {0, 300, 100, "collecting", "cyan", {0, 0, 0}, {60, 48, 32}},
      {405, 300, 100, "sealing", "mint", {1, 0.7425, 0.3375}, {64, 48, 32}},
      {75, 0, 10, "compressing", "violet", {0.25, 0.1375, 0.0625}, {9, 8, 5}},
      {165, 300, 1, "mining", "gold", {0.55, 0.3025, 0.1375}, {1, 1, 1}},
      {2.5, 10, 2, "compressing", "violet", {0.25, 0.1375, 0.0625}, {2, 2, 1}},  // 1.7 rounds to 2, 0.9 to 1
  };
  for (const Case& c : cases) {
    const VornStats stats{.avg_interval_sec = c.avg_interval, .avg_tx_per_block = c.avg_tx, .last_block_age_sec = c.age};
    const auto cores = build_vorn_candidates(stats);
    ASSERT_EQ(cores.size(), 3u);
    EXPECT_EQ(cores[0].phase, c.phase) << c.age;
    EXPECT_EQ(cores[0].accent_tone, c.accent) << c.age;
    for (std::size_t i = 0; i < 3; ++i) {
      // The expected products, such as 0.55 * 0.55, are not exact in binary, so an equality check
      // could fail on the last bit.
      EXPECT_NEAR(cores[i].progress, c.progress[i], 1e-12) << c.age << " core " << i;
      EXPECT_EQ(cores[i].tx_hint, c.hints[i]) << c.age << " core " << i;
    }
  }
  // Default stats, all zero, still give three cores, with their identifiers and radii in place;
  // the page can thus draw them before any block is known.
  const auto cores = build_vorn_candidates({});
  EXPECT_EQ(std::vector<std::string>({cores[0].id, cores[1].id, cores[2].id}),
            std::vector<std::string>({"vorn-active", "vorn-next", "vorn-shadow"}));
  EXPECT_EQ(std::vector<int>({cores[0].radius, cores[1].radius, cores[2].radius}), std::vector<int>({108, 86, 68}));
  EXPECT_EQ(cores[1].phase, "calibrating");
  EXPECT_EQ(cores[2].phase, "cooldown");
}

class VornChainRoutes : public VornHarness {
 protected:
  // The node answers a tip of `tip` and the blocks of a fresh chain from `tip` down.
  std::vector<wire::BlockV1> serve_chain(std::int64_t tip) {
    // Heights start at 0, so a tip of N needs N + 1 blocks, and blocks[h] is then the block at
    // height h.
    auto blocks = chain(static_cast<std::size_t>(tip) + 1);
    std::vector<std::string> answers;
    // Listed from the tip down because the summary asks for the newest block first.
    for (std::int64_t h = tip; h >= 0; --h) answers.push_back(ScriptedNode::answer(block_answer(h, blocks[h])));
    node_.answer_results("getblockcount", {std::to_string(tip)});
    node_.answer_results("getbestblockhash", {"\"" + common::to_hex(blocks.back().header.hash_le()) + "\""});
    node_.answer_results("estimatefee", {wallet::testing::estimate_result(1200, 0, 0, 1500, 2048)});
    node_.answer_bodies("getblockbyheight", answers);
    return blocks;
  }
  boost::json::value summary(std::string_view query = "") {
    // Expects status 200, so tests of a failing summary call get() themselves.
    const auto answer = get("/api/v1/vorn-chain/summary" + std::string(query));
    EXPECT_EQ(answer.status, 200u) << answer.body;
    EXPECT_EQ(header(answer, "content-type"), "application/json");
    return json_of(answer.body);
  }
};

TEST_F(VornChainRoutes, SummaryLoadsTheWindowKeepsBrokenBlocksAndSkipsFailedLoads) {
  auto blocks = serve_chain(10);
  // Height 8 fails to load, height 5 loads but does not decode.
  std::vector<std::string> answers;
  // Replaces the answers serve_chain set up, keeping one entry for each height so that the refusal
  // and the broken block land on 8 and 5. The blanks in " h5 " check that the node's hash is
  // trimmed.
  for (std::int64_t h = 10; h >= 0; --h) {
    if (h == 8) {
      answers.push_back(ScriptedNode::refusal("unknown height"));
    } else if (h == 5) {
      answers.push_back(ScriptedNode::answer(R"({"height":5,"hash":" h5 ","raw":"00ff"})"));
    } else {
      answers.push_back(ScriptedNode::answer(block_answer(h, blocks[h])));
    }
  }
  node_.answer_bodies("getblockbyheight", answers);

  const auto json = summary("?window=abc");
  // The window of 48 reaches below the genesis block, so loading stops at height 0: heights 10 to
  // 0 make 11 calls, and the refused one is not tried again.
  EXPECT_EQ(node_.calls("getblockbyheight"), 11);
  EXPECT_EQ(json.at("chain_name"), "Tarvel Vorn Chain");
  EXPECT_EQ(json.at("window"), 48);
  EXPECT_EQ(json.at("generated_at"), "2027-01-15T08:00:00Z");
  const auto& list = json.at("blocks").as_array();
  ASSERT_EQ(list.size(), 10u);
  std::vector<std::int64_t> heights;
  for (const auto& block : list) heights.push_back(block.at("height").as_int64());
  EXPECT_EQ(heights, std::vector<std::int64_t>({10, 9, 7, 6, 5, 4, 3, 2, 1, 0}));
  const auto& broken = list[4].as_object();
  EXPECT_EQ(broken.at("hash"), "h5");
  EXPECT_EQ(broken.at("parse_error"), "short block");
  EXPECT_EQ(text_of(broken.at("privacy_note")), kVornMetadataOnlyNote);
  EXPECT_FALSE(broken.contains("transactions"));
  EXPECT_EQ(text_of(list[0].at("hash")), common::to_hex(blocks[10].header.hash_le()));
  EXPECT_EQ(text_of(list[0].at("confirmation_of")), common::to_hex(blocks[9].header.hash_le()));
  EXPECT_EQ(list[0].at("interval_sec"), 480);
  EXPECT_EQ(list[1].at("interval_sec"), 960);  // 9 follows 7 in the window
  // The negative interval becomes 0, and a zero interval is left out of the JSON rather than
  // written as 0.
  EXPECT_FALSE(list[4].as_object().contains("interval_sec"));  // the broken block's time 0 is older than 4's
  EXPECT_FALSE(list[9].as_object().contains("confirmation_of"));

  const auto& stats = json.at("stats");
  EXPECT_EQ(stats.at("height"), 10);
  EXPECT_EQ(text_of(stats.at("best_hash")), common::to_hex(blocks[10].header.hash_le()));
  EXPECT_EQ(stats.at("fee_per_kb"), 1200);
  EXPECT_EQ(stats.at("fee_final_per_kb"), 1500);
  EXPECT_EQ(stats.at("mempool_bytes"), 2048);
  // Ten blocks are listed, but the broken one has no decoded transactions; the other nine bring
  // one reward transaction each.
  EXPECT_EQ(stats.at("public_tx_visible"), 9);
  EXPECT_EQ(text_of(stats.at("health_mapping_marker")), kVornHealthMappingMarker);
  EXPECT_EQ(json.at("candidates").as_array().size(), 3u);
  // With no transfer in the store the key is left out, not sent as an empty list.
  EXPECT_FALSE(json.as_object().contains("recent_transfers"));
}

TEST_F(VornChainRoutes, SummaryWindowAndNodeFailures) {
  // A tip of 200 lies above the largest window, so the window and not the length of the chain
  // limits the number of blocks.
  serve_chain(200);
  EXPECT_EQ(summary("?window=5").at("blocks").as_array().size(), 12u);
  EXPECT_EQ(summary("?window=500").at("window"), 120);

  // From here the tip still answers while blocks, best hash and fees are refused: the summary must
  // stay a 200 with those figures missing.
  node_.answer_bodies("getblockbyheight", {ScriptedNode::refusal("unknown height")});
  node_.answer_bodies("getbestblockhash", {ScriptedNode::refusal("no")});
  node_.answer_bodies("estimatefee", {ScriptedNode::refusal("no")});
  const auto empty = summary();
  EXPECT_EQ(empty.at("stats").at("health"), "degraded");
  EXPECT_FALSE(empty.at("stats").as_object().contains("best_hash"));
  EXPECT_FALSE(empty.at("stats").as_object().contains("fee_per_kb"));
  EXPECT_EQ(empty.at("blocks").as_array().size(), 0u);

  // The tip height is the one call the summary cannot do without. Its refusal becomes a 502 with
  // the node's message, and the unchanged call count shows that no block is requested after it.
  node_.answer_bodies("getblockcount", {ScriptedNode::refusal("node not ready")});
  const int blocks_before = node_.calls("getblockbyheight");
  const auto down = get("/api/v1/vorn-chain/summary");
  EXPECT_EQ(down.status, 502u);
  EXPECT_EQ(json_of(down.body), json_of(R"({"error":"node not ready"})"));
  EXPECT_EQ(node_.calls("getblockbyheight"), blocks_before);
}

TEST_F(VornChainRoutes, RecentTransfersShowFiguresOnlyWhenTheSettingIsOn) {
  serve_chain(3);
  add_merchant();
  Transfer transfer{.id = "tr_1", .merchant_id = "mrc_shop", .wallet_id = "wal_1", .to_address = "tvlr1someone",
                    .amount = 5000, .fee = 40, .txid = "ab12", .state = "confirmed",
                    .last_status = "confirmed at height 3", .created_at = testing::kServiceNow,
                    .updated_at = testing::kServiceNow, .confirmed_at = testing::kServiceNow};
  ASSERT_TRUE(create_transfer(service_->store(), transfer));
  for (bool details : {false, true}) {
    // Restarting applies the other setting while the transfer created above stays in the store, so
    // the two rounds differ in nothing but the configuration.
    start(Config{.vorn_public_transfer_details = details});  // the same store
    const auto json = summary();
    const auto& list = json.at("recent_transfers").as_array();
    ASSERT_EQ(list.size(), 1u) << details;
    const auto& entry = list[0].as_object();
    EXPECT_EQ(entry.at("id"), "tr_1");
    EXPECT_EQ(entry.at("state"), "confirmed");
    EXPECT_EQ(entry.at("privacy_caption"), "Private transfer • settled, accounts hidden");
    EXPECT_EQ(entry.at("confirmed_unix"), testing::kServiceNow.unix_seconds());
    // When the setting is off the keys must be absent altogether; a zero amount or an empty txid
    // would read as real figures.
    for (const char* key : {"amount", "fee", "txid"}) EXPECT_EQ(entry.contains(key), details) << key;
    if (details) {
      EXPECT_EQ(entry.at("amount"), 5000);
    }
  }
}

TEST_F(VornChainRoutes, BlockByHeightOrHash) {
  auto blocks = serve_chain(8);
  // One answer replaces the list from serve_chain, whose first entry would be height 8.
  node_.answer_bodies("getblockbyheight", {ScriptedNode::answer(block_answer(7, blocks[7]))});
  const std::string hash7 = common::to_hex(blocks[7].header.hash_le());

  // Both values are given, so this also shows that the height wins: the hash is never looked up,
  // as the getblock count of 0 confirms.
  auto by_height = get("/api/v1/vorn-chain/block?height=7&hash=ffff");
  ASSERT_EQ(by_height.status, 200u) << by_height.body;
  EXPECT_EQ(json_of(by_height.body).at("height"), 7);
  EXPECT_EQ(text_of(json_of(by_height.body).at("hash")), hash7);
  EXPECT_EQ(node_.calls("getblock"), 0);

  // By hash the node returns bare hex without a height, so the height comes from a second call;
  // the result must then equal the answer by height in full.
  node_.answer_results("getblock", {"\"" + common::to_hex(blocks[7].serialize()) + "\""});
  node_.answer_results("getblockheader", {R"({"height":7,"header80":"00"})"});
  auto by_hash = get("/api/v1/vorn-chain/block?hash=%20" + hash7);
  ASSERT_EQ(by_hash.status, 200u) << by_hash.body;
  EXPECT_EQ(json_of(by_hash.body), json_of(by_height.body));

  // Losing the header call costs only the height, which falls back to 0; the block itself is still
  // served.
  node_.answer_bodies("getblockheader", {ScriptedNode::refusal("unknown block")});
  EXPECT_EQ(json_of(get("/api/v1/vorn-chain/block?hash=" + hash7).body).at("height"), 0);
  // Two bytes do not decode, so the answer is metadata only and carries the hash that was asked
  // for.
  node_.answer_results("getblock", {"\"0102\""});
  const auto broken = json_of(get("/api/v1/vorn-chain/block?hash=beef").body);
  EXPECT_EQ(broken.at("hash"), "beef");
  EXPECT_EQ(broken.at("parse_error"), "short block");

  struct Case {
    std::string query;
    unsigned status;
    std::string error;
  };
  node_.answer_bodies("getblock", {ScriptedNode::refusal("unknown block")});
  // Mistakes in the query are 400 and a refusal by the node is 502. A height of "%20" is blank
  // after trimming and counts as not given, so the check moves on to the hash, which is empty too.
  const std::vector<Case> refusals = {{"?height=-1", 400, "bad height"},
                                      {"?height=abc", 400, "bad height"},
                                      {"?height=%20&hash=", 400, "height or hash required"},
                                      {"", 400, "height or hash required"},
                                      {"?hash=beef", 502, "unknown block"}};
  for (const Case& c : refusals) {
    const auto answer = get("/api/v1/vorn-chain/block" + c.query);
    EXPECT_EQ(answer.status, c.status) << c.query;
    EXPECT_EQ(text_of(json_of(answer.body).at("error")), c.error) << c.query;
  }
}

TEST_F(VornChainRoutes, EveryRouteAnswersOnlyGet) {
  for (const char* path : {"/vorn", "/cube", "/api/v1/vorn-chain/summary", "/api/v1/vorn-chain/block?height=1"}) {
    for (const char* method : {"HEAD", "POST", "PUT"}) {
      const auto answer = request(method, path);
      EXPECT_EQ(answer.status, 405u) << method << " " << path;
      // An answer to HEAD carries no body, so there is no error text to compare.
      if (std::string_view(method) != "HEAD") {
        EXPECT_EQ(json_of(answer.body).at("error"), "method not allowed");
      }
    }
  }
}

TEST_F(VornChainRoutes, PageFillsItsSlotsEscapedAndLoadsNothingFromElsewhere) {
  // Markup in the brand and quotes in the address exercise the escaping; the blank tagline must
  // give way to the default text expected below.
  start(Config{.brand_name = "<b>Shop & Co</b>", .brand_tagline = "  ", .support_email = "\"help\"@shop.example"});
  const auto page = get("/cube");
  ASSERT_EQ(page.status, 200u);
  EXPECT_EQ(header(page, "content-type"), "text/html; charset=utf-8");
  EXPECT_THAT(page.body, HasSubstr("<title>&lt;b&gt;Shop &amp; Co&lt;/b&gt;</title>"));
  EXPECT_THAT(page.body, HasSubstr(">Commercial control plane for Tarvel wallets</p>"));
  EXPECT_THAT(page.body, HasSubstr("Support: &#34;help&#34;@shop.example</span>"));
  EXPECT_THAT(page.body, HasSubstr("Content-Security-Policy"));
  std::string addresses = page.body;  // the SVG namespace is a name, not an address to load
  // 26 is the length of the namespace name. Only its first occurrence is removed, so a second one,
  // or any other address, makes the next check fail.
  addresses.erase(addresses.find("http://www.w3.org/2000/svg"), 26);
  EXPECT_EQ(addresses.find("://"), std::string::npos);
  EXPECT_EQ(page.body.find("innerHTML"), std::string::npos);

  // An empty configuration must bring the default title, on the page's other path.
  start({});
  EXPECT_THAT(get("/vorn").body, HasSubstr("<title>Tarvel Wallet Console</title>"));
  EXPECT_EQ(html_escape(R"(<a href='x'>"&"</a>)"), "&lt;a href=&#39;x&#39;&gt;&#34;&amp;&#34;&lt;/a&gt;");
}

}  // namespace
}  // namespace tarvel::merchant
