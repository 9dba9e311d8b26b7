#include "tarvel/p2p/restored_hold.h"

#include <gtest/gtest.h>

#include "tarvel/p2p/conn_test_support.h"

namespace tarvel::p2p {
namespace {

using Ids = std::vector<Hash>;

// Two rewinds for one seed's connection join one hold, in the order put back, each once. The hold
// goes for its download only once that download has ended and every payload is applied; its token
// then says so to its timer, whose own release finds nothing left. A hold for another connection
// goes when its timer lets it go, once, its token untouched. Nothing is held for no transaction.
TEST(RestoredHold, GoesWithItsDownloadAndPayloadsOrWhenItsTimerLetsItGo) {
  RestoredHold hold;
  testing::ScriptedConn seed_conn(common::Bytes{}), other_conn(common::Bytes{});
  const Hash a{0x0A}, b{0x0B}, c{0x0C};

  const auto started = hold.hold("seed:1", &seed_conn, Ids{a, b});
  ASSERT_TRUE(started);
  EXPECT_FALSE(hold.hold("seed:1", &seed_conn, Ids{b, c})) << "joins the waiting hold";
  EXPECT_FALSE(hold.hold("seed:1", &seed_conn, Ids{})) << "nothing to hold";
  EXPECT_TRUE(hold.release_downloaded(true).empty()) << "its download goes on";
  hold.download_ended(&seed_conn);
  EXPECT_TRUE(hold.release_downloaded(false).empty()) << "a payload is missing";
  EXPECT_FALSE(started->released.stop_requested());
  const std::vector<RestoredHold::Released> released = hold.release_downloaded(true);
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0].seed, "seed:1");
  EXPECT_EQ(released[0].ids, (Ids{a, b, c}));
  EXPECT_TRUE(started->released.stop_requested());
  EXPECT_FALSE(hold.release(started->number)) << "let go already";
  EXPECT_TRUE(hold.empty());

  const auto other = hold.hold("seed:2", &other_conn, Ids{c});
  ASSERT_TRUE(other);
  hold.download_ended(&seed_conn);  // another connection's download
  EXPECT_TRUE(hold.release_downloaded(true).empty());
  const std::optional<RestoredHold::Released> timed = hold.release(other->number);
  ASSERT_TRUE(timed);
  EXPECT_EQ(timed->seed, "seed:2");
  EXPECT_EQ(timed->ids, Ids{c});
  EXPECT_FALSE(other->released.stop_requested()) << "its timer let it go";
  EXPECT_FALSE(hold.release(other->number));
  EXPECT_TRUE(hold.empty());
}

}  // namespace
}  // namespace tarvel::p2p
