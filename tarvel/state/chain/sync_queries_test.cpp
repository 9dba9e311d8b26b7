#include "tarvel/state/chain/sync_queries.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/expected_test_support.h"
#include "common/hex.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/state/chain/chain.h"
#include "tarvel/state/chain/chain_test_support.h"
#include "tarvel/state/store/test_store.h"

namespace tarvel::chain {
namespace {

using common::Bytes;
using common::testing::error_of;

class SyncQueriesTest : public ::testing::Test {
 protected:
  SyncQueriesTest() : factory_(testing::easy_params()), db_(store::testing::open_test_store(dir_.path())) {}

  // The canonical chain of heights 0..length-1.
  std::vector<wire::BlockV1> canonical(std::size_t length) {
    auto blocks = factory_.chain(length);
    testing::store_canonical_chain(db_, blocks);
    return blocks;
  }

  std::vector<std::int64_t> heights_of(const std::vector<Hash>& hashes) const {
    std::vector<std::int64_t> heights;
    for (const Hash& hash : hashes) heights.push_back(factory_.height_of(hash));
    return heights;
  }

  testing::BlockFactory factory_;
  common::testing::TempDir dir_;
  store::DB db_;
  ChainReader reader_{db_};
};

TEST_F(SyncQueriesTest, Locator) {
  auto empty = locator(reader_, factory_.params());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, std::vector<Hash>{*hash::parse_hex32_le(factory_.params().genesis_hash_hex)});

  const auto blocks = canonical(21);
  ASSERT_TRUE(db_.put(common::as_bytes(dbkeys::kHeadKey), blocks[5].header.hash_le()));
  EXPECT_EQ(heights_of(*locator(reader_, factory_.params())), (std::vector<std::int64_t>{5, 4, 3, 2, 1, 0}));
  ASSERT_TRUE(db_.put(common::as_bytes(dbkeys::kHeadKey), blocks[20].header.hash_le()));
  EXPECT_EQ(heights_of(*locator(reader_, factory_.params())),
            (std::vector<std::int64_t>{20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 7, 3, 0}));

  ASSERT_TRUE(db_.del(dbkeys::block_index(blocks[10].header.hash_le())));
  EXPECT_EQ(error_of(locator(reader_, factory_.params())).message(), "broken prev in locator");
}

TEST_F(SyncQueriesTest, LongLocatorGapsDouble) {
  const auto blocks = canonical(200);
  const auto hashes = *locator(reader_, factory_.params());
  EXPECT_EQ(heights_of(hashes), (std::vector<std::int64_t>{199, 198, 197, 196, 195, 194, 193, 192, 191, 190, 189,
                                                            188, 186, 182, 174, 158, 126, 62, 0}));
}

// The fork point of a locator is its first entry whose block is canonical here: entries of a branch
// this node left (stored, not canonical) and unknown ones are passed over, and the answer starts
// right above that entry, so its first header's parent is a block the asking node holds. With no
// canonical entry the answer starts at height 0.
TEST_F(SyncQueriesTest, ForkIsOnTheCanonicalChain) {
  const auto blocks = canonical(5);
  // A side branch on block 1 (heights 2 and 3), stored but not canonical.
  testing::ChildOptions side_options;
  side_options.tag = 7;
  const wire::BlockV1 side2 = factory_.child(blocks[1], side_options);
  const wire::BlockV1 side3 = factory_.child(side2, side_options);
  testing::store_block(db_, side2, 2);
  testing::store_block(db_, side3, 3);
  Hash unknown;
  unknown.fill(0x55);
  std::map<std::string, Hash> named = {
      {"side2", side2.header.hash_le()}, {"side3", side3.header.hash_le()}, {"unknown", unknown}, {"none", Hash{}}};
  for (std::size_t height = 0; height < blocks.size(); ++height) {
    named.emplace(std::to_string(height), blocks[height].header.hash_le());
  }
  const auto name_of = [&](const Hash& hash) {
    for (const auto& [name, named_hash] : named) {
      if (named_hash == hash) return name;
    }
    return common::to_hex(hash);
  };
  const auto hashes_of = [&](const std::vector<std::string>& names) {
    std::vector<Hash> hashes;
    for (const std::string& name : names) hashes.push_back(named.at(name));
    return hashes;
  };
  // The answer as the names of its blocks, each header's parent first ("none" for genesis's).
  const auto answer_of = [&](const std::vector<Header80>& headers) {
    std::vector<std::string> names;
    for (const Header80& bytes : headers) {
      const auto header = pow::HeaderV1::parse(bytes);
      names.push_back(name_of(header.prev_hash) + "<-" + name_of(header.hash_le()));
    }
    return names;
  };

  const struct {
    const char* name;
    std::vector<std::string> locator;
    std::string fork;  // "none": not found
    std::vector<std::string> answer;
  } cases[] = {
      {"side entries, then canonical ones", {"side3", "side2", "1", "0"}, "1", {"1<-2", "2<-3", "3<-4"}},
      {"all canonical", {"4", "3", "1"}, "4", {}},
      {"the first canonical even when a later entry is the tip", {"2", "4"}, "2", {"2<-3", "3<-4"}},
      {"unknown, then canonical", {"unknown", "3", "1"}, "3", {"3<-4"}},
      {"side and unknown entries only",
       {"side3", "unknown", "side2"},
       "none",
       {"none<-0", "0<-1", "1<-2", "2<-3", "3<-4"}},
      {"unknown only", {"unknown"}, "none", {"none<-0", "0<-1", "1<-2", "2<-3", "3<-4"}},
      {"empty", {}, "none", {"none<-0", "0<-1", "1<-2", "2<-3", "3<-4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Hash> locator = hashes_of(c.locator);
    const auto fork = find_fork(reader_, locator);
    ASSERT_TRUE(fork);
    EXPECT_EQ(name_of(fork->value_or(Hash{})), c.fork);
    const auto answer = headers_after_locator(reader_, locator, 100);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer_of(*answer), c.answer);
  }
  EXPECT_EQ(answer_of(*headers_after_locator(reader_, hashes_of({"side3", "1"}), 2)),
            (std::vector<std::string>{"1<-2", "2<-3"}));

  // A record the fork look-up cannot read is an error, never an empty answer: that would tell the
  // asking node that nothing follows its locator here. Either entry up to the first canonical one.
  const std::vector<Hash> locator = hashes_of({"side3", "2", "0"});
  for (const std::string name : {"side3", "2"}) {
    SCOPED_TRACE(name);
    const Bytes key = dbkeys::block_index(named.at(name));
    const Bytes record = **db_.get(key);
    ASSERT_TRUE(db_.put(key, Bytes(record.size() - 1)));
    EXPECT_EQ(error_of(headers_after_locator(reader_, locator, 100)).message(), "bad bi length");
    ASSERT_TRUE(db_.put(key, record));
  }
}

// The chain answers a locator from one state of it: a switch to a longer branch that a block
// starts while the answer is being read waits for it, so the answer's first header has the fork as
// its parent, a block the asking node holds. The switch is started on another thread at the
// answer's first read of the head, which follows the fork look-up, and is waited for up to a bound:
// held off by the chain's lock, it ends only after the answer, so the wait runs to its bound. The
// bound is far beyond what the switch takes when nothing holds it off (milliseconds), so that a
// switch landing between the reads shows even on a busy machine.
TEST(ChainSyncQueries, TheForkAndTheHeadersAfterItAreReadInOneStateOfTheChain) {
  constexpr auto kSwitchBound = std::chrono::seconds(2);
  // Before the store, whose read step uses them.
  const std::thread::id answering = std::this_thread::get_id();
  bool switch_started = false;
  std::future<common::Result<Hash>> switched;
  bool switch_ended_within_the_answer = false;
  common::testing::TempDir dir;
  store::testing::WriteFaults faults;
  store::testing::FaultyBackend* backend = nullptr;
  store::DB db = store::testing::open_faulty_store(dir.path(), faults, &backend, {.backend = "lsm", .sync = "fast"});
  testing::BlockFactory factory(testing::easy_params());
  auto chain = Chain::open(db, factory.params());
  ASSERT_TRUE(chain) << chain.error().message();
  // This node's chain of heights 0..4, and a branch on block 1 one block longer, stored but for its
  // tip (its block at height 4 ties with the head, which stays).
  const std::vector<wire::BlockV1> blocks = factory.chain(5);
  for (const wire::BlockV1& block : blocks) ASSERT_TRUE((*chain)->store_block(block));
  std::vector<wire::BlockV1> branch{blocks[1]};
  while (branch.size() < 5) branch.push_back(factory.child(branch.back(), {.tag = 7}));
  for (std::size_t i = 1; i + 1 < branch.size(); ++i) ASSERT_TRUE((*chain)->store_block(branch[i]));
  ASSERT_EQ(*(*chain)->read()->head(), blocks[4].header.hash_le());
  std::map<Hash, std::string> names;
  for (std::size_t height = 0; height < blocks.size(); ++height) {
    names[blocks[height].header.hash_le()] = std::to_string(height);
  }
  for (std::size_t i = 1; i < branch.size(); ++i) names[branch[i].header.hash_le()] = "side" + std::to_string(i + 1);
  const auto name_of = [&](const Hash& hash) {
    const auto named = names.find(hash);
    return named == names.end() ? common::to_hex(hash) : named->second;
  };

  // The asking node's tip is block 2, above the branch's fork.
  const std::vector<Hash> locator = {blocks[2].header.hash_le(), blocks[1].header.hash_le(),
                                     blocks[0].header.hash_le()};
  backend->before_reads([&](common::ByteSpan key) {
    if (std::this_thread::get_id() != answering || switch_started ||
        !std::ranges::equal(key, common::as_bytes(dbkeys::kHeadKey))) {
      return;
    }
    switch_started = true;
    switched = std::async(std::launch::async, [&] { return (*chain)->store_block(branch.back()); });
    switch_ended_within_the_answer = switched.wait_for(kSwitchBound) == std::future_status::ready;
  });
  const auto answer = (*chain)->headers_after_locator(locator, 100);
  ASSERT_TRUE(switch_started) << "the answer read no head";
  const auto switch_tip = switched.get();

  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_FALSE(switch_ended_within_the_answer);
  // The answer as the names of its blocks, each header's parent first; the fork is block 2.
  std::vector<std::string> answered;
  for (const Header80& bytes : *answer) {
    const auto header = pow::HeaderV1::parse(bytes);
    answered.push_back(name_of(header.prev_hash) + "<-" + name_of(header.hash_le()));
  }
  EXPECT_EQ(answered, (std::vector<std::string>{"2<-3", "3<-4"}));
  // The switch did happen, after the answer.
  ASSERT_TRUE(switch_tip) << switch_tip.error().message();
  EXPECT_EQ(*switch_tip, branch.back().header.hash_le());
  EXPECT_EQ(*(*chain)->read()->head(), branch.back().header.hash_le());
}

TEST_F(SyncQueriesTest, HeadersAfter) {
  const auto blocks = canonical(5);
  // A side branch on block 1, stored but not canonical.
  testing::ChildOptions side_options;
  side_options.tag = 7;
  const wire::BlockV1 side = factory_.child(blocks[1], side_options);
  testing::store_block(db_, side, 2);

  const auto headers_of = [&](std::vector<std::size_t> heights) {
    std::vector<Header80> headers;
    for (std::size_t h : heights) headers.push_back(blocks[h].header.serialize());
    return headers;
  };
  Hash unknown;
  unknown.fill(0x55);
  const struct {
    Hash fork;
    std::int64_t max;
    std::vector<Header80> headers;
  } cases[] = {
      {Hash{}, 100, headers_of({0, 1, 2, 3, 4})},
      {Hash{}, 2, headers_of({0, 1})},
      {blocks[2].header.hash_le(), 100, headers_of({3, 4})},
      {side.header.hash_le(), 100, headers_of({3, 4})},  // canonical headers above the side block's height
      {blocks[4].header.hash_le(), 100, {}},
      {unknown, 100, {}},
      {Hash{}, 0, {}},
      {Hash{}, -1, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(*headers_after(reader_, c.fork, c.max), c.headers) << c.max;

  ASSERT_TRUE(db_.del(dbkeys::canon(3)));
  EXPECT_EQ(*headers_after(reader_, Hash{}, 100), headers_of({0, 1, 2}));
}

TEST(ParseHeader80, ExactlyEightyBytes) {
  pow::HeaderV1 header;
  header.version = -2;
  header.prev_hash.fill(1);
  header.merkle_root.fill(2);
  header.time = 3;
  header.bits = 4;
  header.nonce = 5;
  const auto bytes = header.serialize();
  EXPECT_EQ(*parse_header80(bytes), header);
  EXPECT_EQ(error_of(parse_header80(Bytes(81))).message(), "bad header len");
  EXPECT_EQ(error_of(parse_header80(Bytes(79))).message(), "bad header len");
}

// A transparent transaction whose inputs carry the witness items given, one input per list.
wire::TxV1 with_witnesses(const std::vector<std::vector<Bytes>>& witnesses) {
  wire::TxV1 tx;
  tx.version = 2;
  for (std::size_t i = 0; i < witnesses.size(); ++i) {
    wire::TxIn in;
    in.previous_out_point.hash.fill(std::uint8_t(i + 1));
    in.witness = witnesses[i];
    tx.tx_in.push_back(in);
  }
  tx.tx_out.push_back({1, {0x51}});
  return tx;
}

Bytes pubkey(std::uint8_t fill) { return Bytes(33, fill); }

TEST_F(SyncQueriesTest, RandomPublicKeys) {
  EXPECT_EQ(*random_public_keys(reader_, 3, 1), std::vector<std::string>{});
  std::vector<wire::BlockV1> blocks{factory_.genesis()};
  const std::vector<std::vector<std::vector<Bytes>>> per_block = {
      {{{0x01}, pubkey(0xA1)}, {{0x01}, pubkey(0xA2)}},
      {{{0x01}, pubkey(0xA1)}, {{0x01}, Bytes(32, 0xB1)}, {pubkey(0xB2)}, {{0x01}, pubkey(0xA3), {0x02}}},
  };
  for (const auto& witnesses : per_block) {
    testing::ChildOptions options;
    options.extra_txs = {with_witnesses(witnesses)};
    blocks.push_back(factory_.child(blocks.back(), options));
  }
  testing::store_canonical_chain(db_, blocks);

  const std::set<std::string> all = {common::to_hex(pubkey(0xA1)), common::to_hex(pubkey(0xA2)),
                                     common::to_hex(pubkey(0xA3))};
  auto many = random_public_keys(reader_, 10, 1);
  ASSERT_TRUE(many);
  EXPECT_EQ(std::set<std::string>(many->begin(), many->end()), all);
  EXPECT_EQ(many->size(), 3u);  // the key seen twice is listed once

  for (std::int64_t asked : {0, 1}) {
    auto one = random_public_keys(reader_, asked, 2);
    ASSERT_EQ(one->size(), 1u) << asked;
    EXPECT_TRUE(all.contains(one->front()));
  }
  // A count too large to multiply by 4 still reads every block.
  EXPECT_EQ(random_public_keys(reader_, std::int64_t(1) << 62, 1)->size(), 3u);
  // The seed picks the order.
  std::set<std::vector<std::string>> orders;
  for (std::uint64_t seed = 0; seed < 16; ++seed) orders.insert(*random_public_keys(reader_, 3, seed));
  EXPECT_GT(orders.size(), 1u);
}

TEST_F(SyncQueriesTest, RandomPublicKeysOfAChainWithoutThemIsEmpty) {
  canonical(3);
  EXPECT_EQ(*random_public_keys(reader_, 5, 1), std::vector<std::string>{});
}

}  // namespace
}  // namespace tarvel::chain
