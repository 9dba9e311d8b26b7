/*
 * One scenario on a pool of two records checks that lookups and replacements both refresh a record
 * and decide which one is dropped next.
 */
#include "tarvel/state/mempool/reject_records.h"

#include <gtest/gtest.h>

namespace tarvel::mempool {
namespace {

muroknative::Hash32 id(std::uint8_t b) { return muroknative::Hash32{b}; }

TEST(RejectRecords, DropsTheLeastRecentlyUsedPastCapacity) {
  RejectRecords records(2);
  records.put(id(1), "one");
  records.put(id(2), "two");
  EXPECT_EQ(records.get(id(1)), "one");  // now 2 is the least recently used
  records.put(id(3), "three");
  EXPECT_EQ(records.size(), 2u);
  EXPECT_FALSE(records.get(id(2)));
  EXPECT_EQ(records.get(id(1)), "one");
  EXPECT_EQ(records.get(id(3)), "three");

  records.put(id(3), "again");  // replacing refreshes without growing
  // The order is now 3, 1, so adding 4 drops 1.
  records.put(id(4), "four");
  EXPECT_FALSE(records.get(id(1)));
  EXPECT_EQ(records.get(id(3)), "again");

  records.erase(id(3));
  // Erasing a txid without a record changes nothing, so only 4 is left.
  records.erase(id(9));
  EXPECT_EQ(records.size(), 1u);
  EXPECT_FALSE(records.get(id(3)));
}

}  // namespace
}  // namespace tarvel::mempool
