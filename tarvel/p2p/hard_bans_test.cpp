/*
 * Drives HardBans with a hand-advanced clock and a logger that collects its lines, so window and
 * expiry edges are hit to the nanosecond without waiting. The tests cover escalation to a range,
 * what does not escalate, empty keys, the exact expiry instant and the cleanup after a range ban.
 */
#include "tarvel/p2p/hard_bans.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace tarvel::p2p {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;

class HardBansTest : public ::testing::Test {
 protected:
  HardBansTest() : events_([this](std::string_view line) { lines_.emplace_back(line); }), bans_(clock_, events_) {}

  // Declaration order matters: bans_ holds references to clock_ and events_, and the logger's
  // callback appends to lines_, so bans_ comes last and is destroyed first.
  common::FakeClock clock_;
  std::vector<std::string> lines_;
  common::Logger events_;
  HardBans bans_;
};

TEST_F(HardBansTest, ThreeAddressesOfARangeWithinAnHourBanTheRange) {
  bans_.record("10.1.2.3", "10.1.2", "cmd=tx points=25 score=100");
  clock_.advance(minutes(20));
  bans_.record("10.1.2.4", "10.1.2", "t2");
  EXPECT_FALSE(bans_.is_banned("10.1.2.9", "10.1.2"));
  EXPECT_TRUE(lines_.empty());
  clock_.advance(minutes(20));
  // Bans at 0, 20 and 40 minutes all lie within the hour, so this third address makes three
  // distinct ones and escalates.
  bans_.record("10.1.2.5", "10.1.2", "cmd=block points=100 score=100");
  EXPECT_EQ(lines_, std::vector<std::string>{"peer hardban /24 escalate ip24=10.1.2 distinct=3 "
                                             "trigger=cmd=block points=100 score=100\n"});
  EXPECT_TRUE(bans_.is_banned("10.1.2.9", "10.1.2"));
  EXPECT_FALSE(bans_.is_banned("10.1.3.9", "10.1.3"));

  // A fourth address while the range ban runs is banned itself, without another line.
  bans_.record("10.1.2.6", "10.1.2", "t4");
  EXPECT_EQ(lines_.size(), 1u);
  // Four bans recorded, no rejects, four banned IPs and one banned range.
  EXPECT_EQ(bans_.stats(), (HardBanStats{4, 0, 4, 1}));
}

TEST_F(HardBansTest, RepeatedAndAgedBansDoNotEscalate) {
  bans_.record("10.1.2.3", "10.1.2", "a");
  bans_.record("10.1.2.3", "10.1.2", "again");  // one address counts once
  bans_.record("10.1.2.4", "10.1.2", "b");
  EXPECT_FALSE(bans_.is_banned("10.1.2.200", "10.1.2"));

  // A separate range, so the two addresses noted above do not count here.
  bans_.record("10.9.9.1", "10.9.9", "a");
  clock_.advance(minutes(61));
  // At 61 minutes this call drops the first address, leaving one; the next makes two, which is
  // still not more than two.
  bans_.record("10.9.9.2", "10.9.9", "b");
  bans_.record("10.9.9.3", "10.9.9", "c");  // the first has aged out of the window
  EXPECT_FALSE(bans_.is_banned("10.9.9.200", "10.9.9"));
  EXPECT_TRUE(lines_.empty());
}

TEST_F(HardBansTest, EmptyKeys) {
  // An empty IP returns before anything is counted, so the statistics below show one ban only.
  bans_.record("", "10.1.2", "nothing");
  bans_.record("2001:db8::1", "", "ip only");
  EXPECT_TRUE(bans_.is_banned("2001:db8::1", ""));
  EXPECT_FALSE(bans_.is_banned("", "10.1.2"));
  EXPECT_EQ(bans_.stats(), (HardBanStats{1, 0, 1, 0}));
}

TEST_F(HardBansTest, AtTheStoredTimeABanNeitherHoldsNorExpires) {
  bans_.record("10.1.2.3", "", "t");
  clock_.advance(hours(24) - nanoseconds(1));
  EXPECT_TRUE(bans_.is_banned("10.1.2.3", ""));
  clock_.advance(nanoseconds(1));
  EXPECT_FALSE(bans_.is_banned("10.1.2.3", ""));
  // stats() removes only deadlines strictly before now, and here the two are equal.
  EXPECT_EQ(bans_.stats().banned_ips, 1u) << "kept at its exact time";
  clock_.advance(nanoseconds(1));
  EXPECT_FALSE(bans_.is_banned("10.1.2.3", ""));
  EXPECT_EQ(bans_.stats().banned_ips, 0u);
}

TEST_F(HardBansTest, ExpiredRangeBanIsDroppedWithItsRecentTable) {
  for (std::string_view ip : {"10.1.2.3", "10.1.2.4", "10.1.2.5"}) bans_.record(ip, "10.1.2", "t");
  // One hour past both the IP and the range deadlines; the check below then erases the range with
  // its three recent entries.
  clock_.advance(hours(25));
  EXPECT_FALSE(bans_.is_banned("10.1.2.3", "10.1.2"));
  // A fresh start: two new bans do not escalate on top of the old three.
  bans_.record("10.1.2.7", "10.1.2", "t");
  bans_.record("10.1.2.8", "10.1.2", "t");
  EXPECT_FALSE(bans_.is_banned("10.1.2.9", "10.1.2"));
  bans_.note_reject();
  // Three old and two new bans make five recorded, but only the two new IPs are still banned.
  EXPECT_EQ(bans_.stats(), (HardBanStats{5, 1, 2, 0}));
}

}  // namespace
}  // namespace tarvel::p2p
