/*
 * Asks a served node for the state of key images over HTTP and compares the answer's text with the
 * exact JSON expected. The fixture starts the server first, and the test then writes a native
 * spend, a foreign entry and a short chain into the same store, so the answers come from what the
 * store holds when asked. A table covers the refusals and the mixed lists, and a full list is
 * checked by its two ends.
 */
#include "tarvel/node/rpc/key_image_status.h"

#include <gtest/gtest.h>

#include "common/hex.h"
#include "tarvel/node/rpc/node_test_support.h"
#include "tarvel/state/dbkeys/keys.h"

namespace tarvel::rpc {
namespace {

using testing::rpc_error;

class KeyImageStatus : public ::testing::Test, protected testing::NodeHarness {
 protected:
  // The harness base is built before this body runs, so the chain and pool that services() points
  // to already exist.
  KeyImageStatus() { serve(services()); }
};

// Hex digits need no escaping, so plain quotes make a valid JSON string.
std::string quoted(const muroknative::Hash32& key_image) { return "\"" + common::to_hex(key_image) + "\""; }

TEST_F(KeyImageStatus, AnswersEachKeyImageInOrderAndRefusesBadLists) {
  // A native spend at height 0x01020304, and an entry of the transparent family (a varint height).
  const muroknative::Hash32 native{0xA1}, transparent{0xC1}, unknown{0xD1};
  muroknative::MurokNativeTxV1 tx;
  tx.version = 3;
  tx.vin.push_back({native, {}, {}});
  tx.vout.emplace_back();
  // Connecting the block writes the spend entry. The four bytes of the height all differ, so
  // reading them in the wrong order would show in the answer.
  ASSERT_TRUE(chain_->ring_state().connect_block(0x01020304, std::span(&tx, 1), muroknative::Hash32{0xB7}));
  // One byte is too short for a height and a txid, so the answer for this key can say no more than
  // "spent".
  ASSERT_TRUE(db_.put(dbkeys::key_image(transparent), common::Bytes{0x05}));
  // The tip: two blocks above genesis.
  chain::testing::store_canonical_chain(db_, factory_.chain(3));

  // One entry above the limit. The entries are all the same key image, so repeats count towards
  // it.
  std::string thousand_and_one = "[[";
  for (int i = 0; i < 1001; ++i) thousand_and_one += (i == 0 ? "" : ",") + quoted(unknown);
  thousand_and_one += "]]";
  std::string thousand = "[[" + quoted(native);
  for (int i = 1; i < 1000; ++i) thousand += "," + quoted(unknown);
  thousand += "]]";

  // Keys stand in ascending order, as the answer writes them. 16909060 is 0x01020304 in decimal:
  // 16777216 + 131072 + 768 + 4.
  const std::string spent_record = R"({"height":16909060,"key_image":")" + common::to_hex(native) +
                                   R"(","spent":true,"txid":")" + common::to_hex(muroknative::tx_id(tx)) + R"("})";
  const std::string unknown_record = R"({"key_image":")" + common::to_hex(unknown) + R"(","spent":false})";
  const struct {
    const char* name;
    std::string params;
    std::string answer;
  } cases[] = {
      {"no params", "null", rpc_error(-32602, "missing key images")},
      {"no list", "[]", rpc_error(-32602, "missing key images")},
      {"a key image instead of a list", "[" + quoted(native) + "]", rpc_error(-32602, "missing key images")},
      {"an empty list", "[[]]", rpc_error(-32602, "missing key images")},
      {"1,001 entries", thousand_and_one, rpc_error(-32602, "too many key images")},
      {"bad hex", R"([[")" + std::string(63, 'a') + R"(g"]])", rpc_error(-32602, "bad key image")},
      {"31 bytes", R"([[")" + std::string(62, 'a') + R"("]])", rpc_error(-32602, "bad key image")},
      {"a number", "[[" + quoted(native) + ",7]]", rpc_error(-32602, "bad key image")},
      {"blanks around", R"([[" )" + common::to_hex(native) + R"("]])", rpc_error(-32602, "bad key image")},
      {"unknown", "[[" + quoted(unknown) + "]]",
       R"("result":{"key_images":[)" + unknown_record + R"(],"tip_height":2})"},
      {"spent, the transparent family's, unknown, spent again",
       "[[" + quoted(native) + "," + quoted(transparent) + "," + quoted(unknown) + "," + quoted(native) + "]]",
       R"("result":{"key_images":[)" + spent_record + R"(,{"key_image":")" + common::to_hex(transparent) +
           R"(","spent":true},)" + unknown_record + "," + spent_record + R"(],"tip_height":2})"},
  };
  for (const auto& c : cases) EXPECT_EQ(ask("getmuroknativekeyimagestatus", c.params), c.answer) << c.name;

  // A full list of 1,000 is answered, in order.
  const std::string full = ask("getmuroknativekeyimagestatus", thousand);
  // The spent key image was asked first, so its record must lead; the matching end below also
  // fixes the tip height after the last record.
  EXPECT_TRUE(full.starts_with(R"("result":{"key_images":[)" + spent_record + "," + unknown_record))
      << full.substr(0, 300);
  EXPECT_TRUE(full.ends_with(unknown_record + R"(],"tip_height":2})"));
}

}  // namespace
}  // namespace tarvel::rpc
