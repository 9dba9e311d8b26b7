/*
 * Checks bucket assignment and the JSON form of a record against fixed answers, then decoding by a
 * round trip and a table of inputs. The fixed strings pin key order and omitted keys, which a
 * round trip alone would not notice. Changing the hash, the masks or the key order breaks the
 * first test.
 */
#include "tarvel/p2p/peer_record.h"

#include <gtest/gtest.h>

namespace tarvel::p2p {
namespace {

// Known answers from scripts/gen_p2p_vectors.py.
TEST(PeerRecord, BucketsAndJsonKnownAnswers) {
  // With no parts the loop never runs, so the result is the bare offset basis.
  EXPECT_EQ(bucket_hash({}), 2'166'136'261u);
  EXPECT_EQ(bucket_hash({" A ", "B"}), 0x81977b96u) << "parts are trimmed and lower-cased, one zero byte after each";

  PeerRecord record{.address = "10.1.2.3:28444", .last_seen = 1'700'000'000, .last_try = 1'700'000'000,
                    .fail_count = 1, .attempts = 1, .ban_score = 5};
  classify_buckets(record);
  EXPECT_EQ(record.source, "v4:10.1.0.0/16");
  EXPECT_EQ(record.new_bucket, 726);
  EXPECT_EQ(record.tried_bucket, 66);
  EXPECT_EQ(encode_peer_record(record),
            R"({"address":"10.1.2.3:28444","source":"v4:10.1.0.0/16","last_seen":1700000000,"last_success":0,)"
            R"("last_try":1700000000,"fail_count":1,"attempts":1,"ban_score":5,"new_bucket":726,"tried_bucket":66})");

  // The port and the brackets do not reach the network group: only the first 32 bits of the IPv6
  // address remain in it.
  PeerRecord v6{.address = "[2001:db8::1]:28444"};
  classify_buckets(v6);
  EXPECT_EQ(v6.source, "v6:2001:db8::/32");
  EXPECT_EQ(v6.new_bucket, 484);
  EXPECT_EQ(v6.tried_bucket, 71);

  // Set fields are kept; omitted fields stay out.
  PeerRecord fixed{.address = "10.1.2.3:28444", .source = "mine", .new_bucket = 3, .tried_bucket = 4};
  // Neither bucket is 0 and the source is not empty, so the call must change nothing.
  classify_buckets(fixed);
  EXPECT_EQ(encode_peer_record(fixed),
            R"({"address":"10.1.2.3:28444","source":"mine","last_seen":0,"last_success":0,"ban_score":0,)"
            R"("new_bucket":3,"tried_bucket":4})");
  EXPECT_EQ(encode_peer_record({}), R"({"address":"","last_seen":0,"last_success":0,"ban_score":0})");
}

TEST(PeerRecord, DecodesWhatItEncodes) {
  // The values follow the declaration order of the fields and all differ, so a key read into the
  // wrong field shows up as an inequality.
  const PeerRecord record{"[2001:db8::1]:1", "v6:2001:db8::/32", -1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(decode_peer_record(encode_peer_record(record)), record);
}

TEST(PeerRecord, DecodingRules) {
  struct Row {
    std::string_view json;
    bool ok;
    PeerRecord expected;
  };
  // The refused 9223372036854775808 is one above the largest signed 64-bit value, while the
  // accepted minimum is exactly the lowest. In the row with a repeated key the last value wins.
  const Row rows[] = {
      {R"({"address":"a","ban_score":7,"extra":[1,{"x":2}]})", true, {.address = "a", .ban_score = 7}},
      {R"({"address":null,"ban_score":null})", true, {}},
      {"null", true, {}},
      {R"( {"last_seen":-9223372036854775808} )", true, {.last_seen = INT64_MIN}},
      {R"({"ban_score":1,"ban_score":2})", true, {.ban_score = 2}},
      {R"({"Address":"a"})", true, {}},
      {R"({"ban_score":9223372036854775808})", false, {}},
      {R"({"ban_score":1.0})", false, {}},
      {R"({"ban_score":1e2})", false, {}},
      {R"({"ban_score":"5"})", false, {}},
      {R"({"address":5})", false, {}},
      {R"({"source":true})", false, {}},
      {"[]", false, {}},
      {"5", false, {}},
      {"", false, {}},
      {"{", false, {}},
      {R"({"address":"a"} x)", false, {}},
      {"not json", false, {}},
  };
  for (const Row& row : rows) {
    const auto decoded = decode_peer_record(row.json);
    EXPECT_EQ(decoded.has_value(), row.ok) << row.json;
    // A wrong outcome is already reported above; this guard keeps a failed decode from being
    // dereferenced.
    if (decoded && row.ok) {
      EXPECT_EQ(*decoded, row.expected) << row.json;
    }
  }
}

}  // namespace
}  // namespace tarvel::p2p
