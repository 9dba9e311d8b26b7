// The dashboard's readers of outside input, as tables.
#include "tarvel/node/dashboard/dashboard_input.h"

#include <gtest/gtest.h>

#include "common/hex.h"
#include "tarvel/state/chain/chain_test_support.h"

namespace tarvel::dashboard {
namespace {

// The same arguments give the same transaction each time, so the hex can serve both as input and
// as the expected round trip.
std::string sample_tx_hex() { return common::to_hex(chain::testing::coinbase_tx(7, 1, 5000).serialize(true)); }

TEST(SubmitBody, AcceptsHexAndJsonFormsAndRefusesTheRest) {
  const std::string hex = sample_tx_hex();
  std::string spaced = hex;
  // Offset 10 lies between two whole bytes of hex. Line feed, carriage return and space are all
  // dropped there, so this form is accepted.
  spaced.insert(10, " \r\n ");
  std::string tabbed = hex;
  tabbed.insert(10, "\t");
  struct Row {
    std::string body;
    std::string error;  // empty: accepted
  };
  // The refusals differ by stage. An upper-case "0X" leaves an X that is no hex digit, and one
  // extra digit makes the count odd, so both are bad hex. Two extra digits, or two missing ones,
  // still decode to bytes but no longer hold exactly one transaction.
  for (const Row& row : std::vector<Row>{
           {hex, ""},
           {"  0x" + hex + "\n", ""},
           {R"({"raw_tx_hex": "0x)" + hex + R"("})", ""},
           {R"({"RAW_TX_HEX": " )" + hex + R"( ", "other": 1})", ""},
           {spaced, ""},
           {"0X" + hex, "bad hex"},
           {tabbed, "bad hex"},
           {hex + "0", "bad hex"},
           {hex + "00", "bad tx"},
           {hex.substr(0, hex.size() - 2), "bad tx"},
           {R"({"raw_tx_hex": ""})", "bad hex"},  // a blank member leaves the JSON text itself as the hex
           {R"({"raw_tx_hex": 5})", "bad hex"},
           {" \n\t ", "empty body"},
       }) {
    auto tx = decode_submit_body(row.body);
    if (row.error.empty()) {
      ASSERT_TRUE(tx) << row.body << ": " << tx.error().message();
      // Serialising again proves that the whole transaction was read, not just that parsing
      // succeeded.
      EXPECT_EQ(common::to_hex(tx->serialize(true)), hex);
    } else {
      ASSERT_FALSE(tx) << row.body;
      EXPECT_EQ(tx.error().message(), row.error) << row.body;
    }
  }
}

TEST(QueryCounts, CoinbaseAndMempoolLimits) {
  struct Row {
    std::optional<std::string> n;
    std::optional<std::int64_t> coinbases;  // nullopt: "bad n"
    std::size_t mempool;
  };
  // Both functions see the same text but treat bad input differently: "-3" is an error for
  // coinbases and the default 200 for the mempool. The caps differ too, so "5000" gives 200 and
  // 2000. The twenty nines exceed a signed 64-bit integer.
  for (const Row& row : std::vector<Row>{
           {std::nullopt, 20, 200},
           {"", 20, 200},
           {"1", 1, 1},
           {"+7", 7, 7},
           {"0", std::nullopt, 200},
           {"-3", std::nullopt, 200},
           {"word", std::nullopt, 200},
           {"2.5", std::nullopt, 200},
           {"500", 200, 500},
           {"5000", 200, 2000},
           {"99999999999999999999", std::nullopt, 200},
       }) {
    auto coinbases = coinbase_count(row.n);
    if (row.coinbases) {
      ASSERT_TRUE(coinbases) << row.n.value_or("<absent>");
      EXPECT_EQ(*coinbases, *row.coinbases);
    } else {
      ASSERT_FALSE(coinbases) << row.n.value_or("<absent>");
      EXPECT_EQ(coinbases.error().message(), "bad n");
    }
    EXPECT_EQ(mempool_listing_limit(row.n), row.mempool) << row.n.value_or("<absent>");
  }
}

TEST(MeshData, ReencodedAsADecodedValueOrNull) {
  struct Row {
    std::string body;
    std::string written;
  };
  // Numbers pass through a double, so 1.50 becomes 1.5 and 1e2 becomes 100, while 3652501241 is
  // small enough to stay exact. Angle brackets come out as unicode escapes.
  for (const Row& row : std::vector<Row>{
           {R"({"nodes":[{"ip":"127.0.0.1","streams":2}],"magic":3652501241})",
            R"({"magic":3652501241,"nodes":[{"ip":"127.0.0.1","streams":2}]})"},
           {R"({"b":1,"a":2,"b":3})", R"({"a":2,"b":3})"},
           {R"(["<tag>", 1.50, 1e2, true, null])", R"(["\u003ctag\u003e",1.5,100,true,null])"},
           {"tarvel relay gateway\n", "null"},
           {"[1e999]", "null"},
           {"", "null"},
       }) {
    common::JsonWriter writer;
    write_mesh_data(writer, row.body);
    EXPECT_EQ(writer.finish().value_or("<failed>"), row.written) << row.body;
  }
}

TEST(RelayHttpBase, SchemesMappedAndPathDropped) {
  EXPECT_EQ(relay_http_base("wss://gw:443/ws?x=1"), "https://gw:443");
  EXPECT_EQ(relay_http_base("ws://127.0.0.1:8440/ws"), "http://127.0.0.1:8440");
  EXPECT_EQ(relay_http_base("ws://user@[::1]:8440/ws#f"), "http://user@[::1]:8440");
  EXPECT_EQ(relay_http_base("http://gw/x"), "http://gw");
  // The spaces keep this from parsing as a URI reference, so the input comes back whole.
  EXPECT_EQ(relay_http_base("not a url"), "not a url");
}

}  // namespace
}  // namespace tarvel::dashboard
