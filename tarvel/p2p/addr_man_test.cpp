/*
 * Runs the peer book over an in-memory backend whose map the tests can also read and write
 * directly. The fixture owns the map, the fake clock and the set of own addresses, and book()
 * builds a book over them. Records planted with put_raw before book() enter the book's ranking;
 * those planted later are seen only by calls that read the store. Expected times follow from the
 * fake clock, which moves only when a test advances it.
 */
#include "tarvel/p2p/addr_man.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>

#include "common/strings.h"
#include "tarvel/p2p/peer_address.h"

namespace tarvel::p2p {
namespace {

using common::Bytes;
using common::ByteSpan;

// A store in memory that counts its scans and can be told to refuse writes.
class MemoryKv final : public store::KvBackend {
 public:
  // Kept outside the backend because the DB takes ownership of that, while the tests still need to
  // reach the data and switches.
  struct Shared {
    std::map<Bytes, Bytes, store::BytesLess> data;
    std::atomic<int> scans{0};
    bool refuse_writes = false;
  };
  explicit MemoryKv(Shared& shared) : s_(shared) {}

  common::Status close() override { return {}; }
  common::Status del(ByteSpan key) override {
    if (s_.refuse_writes) return common::fail("refused");
    s_.data.erase(Bytes(key.begin(), key.end()));
    return {};
  }
  common::Result<std::optional<Bytes>> get(ByteSpan key) const override {
    const auto found = s_.data.find(key);
    if (found == s_.data.end()) return std::optional<Bytes>();
    return std::optional<Bytes>(found->second);
  }
  common::Status iter_prefix(ByteSpan prefix, const store::Visitor& visit) const override {
    ++s_.scans;
    // Iterating over a copy lets a visitor change the store without disturbing the scan.
    const auto copy = s_.data;
    for (auto it = copy.lower_bound(prefix); it != copy.end(); ++it) {
      // The length is compared first, since std::equal would read past the end of a key shorter
      // than the prefix. Keys sharing a prefix lie together, so the first mismatch ends the scan.
      if (it->first.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), it->first.begin())) break;
      if (!visit(it->first, it->second)) break;
    }
    return {};
  }
  common::Status put(ByteSpan key, ByteSpan value) override {
    if (s_.refuse_writes) return common::fail("refused");
    s_.data[Bytes(key.begin(), key.end())] = Bytes(value.begin(), value.end());
    return {};
  }
  common::Status write_batch(const store::Batch& batch) override {
    // Refusing before the first change makes the batch all or nothing, which the eviction test
    // relies on.
    if (s_.refuse_writes) return common::fail("refused");
    for (const auto& key : batch.dels()) s_.data.erase(key);
    for (const auto& [key, value] : batch.puts()) s_.data[key] = value;
    return {};
  }

 private:
  Shared& s_;
};

// The prefix is spelled out rather than taken from kPeerKeyPrefix, so changing the constant makes
// these tests fail.
Bytes key(std::string_view address) {
  const std::string text = "b2:peer:" + std::string(address);
  return Bytes(text.begin(), text.end());
}

class AddrManTest : public ::testing::Test {
 protected:
  AddrManTest() : db_(std::make_unique<MemoryKv>(store_)) {}

  // Each call ends the previous book and builds a new one, which scans the store again. own_ is
  // consulted at call time, so a test can add own addresses after the book exists.
  AddrMan& book(std::size_t capacity = AddrMan::kDefaultCapacity) {
    book_.emplace(db_, [this](std::string_view a) { return own_.contains(std::string(common::trim_space(a))); },
                  clock_, common::os_random(), capacity);
    return *book_;
  }
  // An absent record and an empty value both give an empty string.
  std::string stored(std::string_view address) {
    const auto found = store_.data.find(key(address));
    return found == store_.data.end() ? "" : std::string(found->second.begin(), found->second.end());
  }
  void put_raw(std::string_view address, std::string_view value) {
    store_.data[key(address)] = Bytes(value.begin(), value.end());
  }

  // Declared before db_, whose backend holds a reference to it; book_ comes last and so is
  // destroyed before everything it refers to.
  MemoryKv::Shared store_;
  store::DB db_;
  common::FakeClock clock_{common::Time::from_unix(1'700'000'000)};
  std::set<std::string> own_;
  std::optional<AddrMan> book_;
};

TEST_F(AddrManTest, MarkFailureStoresTheRecord) {
  book().mark_failure("10.1.2.3:28444");
  // The whole text is compared, so field order counts, and so does last_success being written
  // although it is 0.
  EXPECT_EQ(stored("10.1.2.3:28444"),
            R"({"address":"10.1.2.3:28444","source":"v4:10.1.0.0/16","last_seen":1700000000,"last_success":0,)"
            R"("last_try":1700000000,"fail_count":1,"attempts":1,"ban_score":5,"new_bucket":726,"tried_bucket":66})");
}

TEST_F(AddrManTest, FailuresStopAt95AndASuccessTakesOneOff) {
  AddrMan& b = book();
  // Nineteen failures give 19 * 5 = 95; the twentieth raises only the counts. The padded address
  // must reach the same record as the trimmed one.
  for (int i = 0; i < 20; ++i) b.mark_failure(" 10.1.2.3:28444 ");
  EXPECT_EQ(b.get_peer("10.1.2.3:28444")->ban_score, 95);
  EXPECT_EQ(b.get_peer("10.1.2.3:28444")->fail_count, 20);
  clock_.advance(std::chrono::seconds(5));
  b.mark_success("10.1.2.3:28444");
  const auto record = b.get_peer("10.1.2.3:28444");
  EXPECT_EQ(record->ban_score, 94);
  EXPECT_EQ(record->last_success, 1'700'000'005);
  // A fail_count reset to 0 is left out of the stored text altogether.
  EXPECT_EQ(stored("10.1.2.3:28444").find("fail_count"), std::string::npos);

  b.mark_success("10.9.9.9:1");
  // A success at score 0 must leave it at 0 rather than go negative.
  b.mark_success("10.9.9.9:1");
  EXPECT_EQ(b.get_peer("10.9.9.9:1")->ban_score, 0);
  b.mark_attempt("10.9.9.9:1");
  EXPECT_EQ(b.get_peer("10.9.9.9:1")->attempts, 1);
  EXPECT_EQ(b.get_peer("10.9.9.9:1")->last_try, 1'700'000'005);
}

TEST_F(AddrManTest, CandidatesNeverLowerLastSeen) {
  AddrMan& b = book();
  // This last_seen lies ahead of the fake clock's 1,700,000,000, so taking the current time
  // blindly would lower it.
  b.save_peer({.address = "10.1.2.3:28444", .last_seen = 1'800'000'000});
  b.add_candidate("10.1.2.3:28444");
  EXPECT_EQ(b.get_peer("10.1.2.3:28444")->last_seen, 1'800'000'000);
  b.add_candidate("10.1.2.4:28444");
  EXPECT_EQ(b.get_peer("10.1.2.4:28444")->last_seen, 1'700'000'000);
}

TEST_F(AddrManTest, OnlyDialableForeignAddressesAreStored) {
  own_.insert("10.5.5.5:28444");
  AddrMan& b = book();
  // Covers a host name, loopback, unspecified, multicast and link-local addresses, the node's own,
  // an empty one and one without a port. Each is tried through both update and save_peer, which
  // check separately.
  for (std::string_view address : {"seed.example:28444", "127.0.0.1:28444", "[::1]:28444", "0.0.0.0:1", "224.0.0.1:1",
                                   "169.254.1.1:1", "[fe80::1]:1", "10.5.5.5:28444", "", "10.1.2.3"}) {
    b.add_candidate(address);
    b.mark_failure(address);
    b.mark_success(address);
    b.save_peer({.address = std::string(address)});
  }
  EXPECT_TRUE(store_.data.empty());
  b.mark_failure("10.1.2.3:28444");
  b.mark_failure("[2001:db8::1]:28444");
  EXPECT_EQ(store_.data.size(), 2u);
  EXPECT_EQ(b.size(), 2u);
}

TEST_F(AddrManTest, SaveClampsTheScore) {
  AddrMan& b = book();
  b.save_peer({.address = "10.1.2.3:1", .ban_score = 20'000});
  b.save_peer({.address = "10.1.2.4:1", .ban_score = -3});
  EXPECT_EQ(b.get_peer("10.1.2.3:1")->ban_score, 10'000);
  EXPECT_EQ(b.get_peer("10.1.2.4:1")->ban_score, 0);
}

TEST_F(AddrManTest, GetPeerReadsWhatIsThere) {
  // The record has no address of its own, so get_peer must fill in the trimmed one it was asked
  // for.
  put_raw("10.1.2.3:1", R"({"ban_score":3})");
  put_raw("10.1.2.4:1", "not json");
  put_raw("10.1.2.5:1", "");
  AddrMan& b = book();
  EXPECT_EQ(b.get_peer(" 10.1.2.3:1 ")->address, "10.1.2.3:1");
  EXPECT_EQ(b.get_peer("10.1.2.3:1")->ban_score, 3);
  EXPECT_FALSE(b.get_peer("10.1.2.4:1"));
  EXPECT_FALSE(b.get_peer("10.1.2.5:1"));
  EXPECT_FALSE(b.get_peer("10.1.2.6:1"));
  EXPECT_FALSE(b.get_peer("  "));
}

TEST_F(AddrManTest, GoodPeersByLatestSuccess) {
  AddrMan& b = book();
  b.save_peer({.address = "10.0.0.1:1", .last_success = 100});
  b.save_peer({.address = "10.0.0.2:1", .last_success = 300});
  b.save_peer({.address = "10.0.0.3:1", .last_success = 200});
  EXPECT_EQ(b.get_good_peers(2), (std::vector<std::string>{"10.0.0.2:1", "10.0.0.3:1"}));
  EXPECT_TRUE(b.get_good_peers(0).empty());

  // Never reached: ranked by last_seen. Banned, own and undecodable records are skipped.
  b.save_peer({.address = "10.0.0.4:1", .last_seen = 250});
  // A score of exactly 100 already excludes a record; otherwise its last_success of 900 would put
  // it first.
  b.save_peer({.address = "10.0.0.5:1", .last_success = 900, .ban_score = 100});
  put_raw("10.0.0.6:1", "{");
  own_.insert("10.0.0.2:1");
  EXPECT_EQ(b.get_good_peers(10), (std::vector<std::string>{"10.0.0.4:1", "10.0.0.3:1", "10.0.0.1:1"}));
}

TEST_F(AddrManTest, GoodPeersLookOnlyAtTheFirstTenPerWantedAddress) {
  AddrMan& b = book();
  for (int i = 0; i < 11; ++i) b.save_peer({.address = "10.0.0." + std::to_string(10 + i) + ":1", .last_success = i});
  EXPECT_EQ(b.get_good_peers(1), std::vector<std::string>{"10.0.0.19:1"}) << "the eleventh key is not reached";
}

TEST_F(AddrManTest, GoodPeersDropDuplicatesAmongTheFirstN) {
  AddrMan& b = book();
  put_raw("10.0.0.1:1", R"({"address":"10.0.0.9:1","last_success":5})");
  put_raw("10.0.0.2:1", R"({"address":"10.0.0.9:1","last_success":4})");
  put_raw("10.0.0.3:1", R"({"last_success":3})");
  // The two best entries name the same address, so the cut to two leaves one after duplicates are
  // dropped. With n = 3 the third entry is inside the cut and takes its address from its key.
  EXPECT_EQ(b.get_good_peers(2), std::vector<std::string>{"10.0.0.9:1"});
  EXPECT_EQ(b.get_good_peers(3), (std::vector<std::string>{"10.0.0.9:1", "10.0.0.3:1"}));
}

TEST_F(AddrManTest, RandomPeersAreDistinctAcceptableAddresses) {
  AddrMan& b = book();
  EXPECT_TRUE(b.get_random_peers(5).empty());
  EXPECT_TRUE(b.get_random_peers(-1).empty());
  std::set<std::string> all;
  for (int i = 0; i < 30; ++i) {
    const std::string address = "10.0.1." + std::to_string(i) + ":1";
    b.save_peer({.address = address, .ban_score = i == 7 ? 100 : 0});
    if (i != 7) all.insert(address);
  }
  for (int round = 0; round < 5; ++round) {
    const auto picked = b.get_random_peers(10);
    ASSERT_EQ(picked.size(), 10u);
    EXPECT_EQ(std::set<std::string>(picked.begin(), picked.end()).size(), 10u);
    for (const auto& address : picked) EXPECT_TRUE(all.contains(address)) << address;
  }
  // The window of 20 * 100 covers the whole book, so the answer is every record but the one at the
  // ban limit: 30 - 1 = 29.
  EXPECT_EQ(b.get_random_peers(100).size(), 29u);
}

TEST_F(AddrManTest, PurgeSelfRemovesOwnRecordsReadableOrNot) {
  put_raw("10.0.0.1:1", "not json");
  // Own only by the address inside the record, once trimmed; the key names another. The
  // undecodable record above can be matched only by its key.
  put_raw("10.0.0.2:1", R"({"address":" 10.0.0.3:1 "})");
  put_raw("10.0.0.4:1", "{}");
  own_ = {"10.0.0.1:1", "10.0.0.3:1"};
  // Built after the records are planted, so size() starts at 3 and must drop to 1 along with the
  // store.
  AddrMan& b = book();
  EXPECT_EQ(b.purge_self(), 2u);
  EXPECT_EQ(store_.data.size(), 1u);
  EXPECT_EQ(b.size(), 1u);
  EXPECT_FALSE(stored("10.0.0.4:1").empty());
}

TEST_F(AddrManTest, FullBookEvictsTheWorstRecordWithoutScanning) {
  put_raw("10.0.0.9:1", "garbage");  // undecodable: goes first
  AddrMan& b = book(/*capacity=*/4);
  b.save_peer({.address = "10.0.0.1:1", .last_seen = 50, .ban_score = 40});
  b.save_peer({.address = "10.0.0.2:1", .last_seen = 10, .ban_score = 40});
  b.save_peer({.address = "10.0.0.3:1", .last_seen = 5, .ban_score = 0});
  // Taken once the book is full, so the scan made at construction is not counted.
  const int scans = store_.scans.load();

  b.add_candidate("10.0.0.4:1");
  EXPECT_TRUE(stored("10.0.0.9:1").empty());
  b.add_candidate("10.0.0.5:1");
  EXPECT_TRUE(stored("10.0.0.2:1").empty()) << "highest score, oldest last_seen";
  b.mark_failure("10.0.0.1:1");  // an update of a stored address evicts nothing
  b.add_candidate("10.0.0.6:1");
  EXPECT_TRUE(stored("10.0.0.1:1").empty());
  EXPECT_EQ(store_.data.size(), 4u);
  EXPECT_EQ(b.size(), 4u);
  EXPECT_EQ(store_.scans.load(), scans) << "inserts keep count and order in memory";

  // A refused write changes neither the store nor the book's view of it.
  store_.refuse_writes = true;
  b.add_candidate("10.0.0.7:1");
  store_.refuse_writes = false;
  EXPECT_EQ(store_.data.size(), 4u);
  b.add_candidate("10.0.0.8:1");
  EXPECT_EQ(store_.data.size(), 4u);
  EXPECT_FALSE(stored("10.0.0.8:1").empty());

  // A reopened book learns the same order from the store.
  AddrMan& reopened = book(4);
  EXPECT_EQ(reopened.size(), 4u);
  EXPECT_EQ(AddrMan::kDefaultCapacity, 20'000u);
}

}  // namespace
}  // namespace tarvel::p2p
