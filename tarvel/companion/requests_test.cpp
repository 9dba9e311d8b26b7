// The transfer request as pages and the build send it: the scan request's members at its own level,
// "selected_gidx" told apart when present (0 included) from absent, and the sender taken from
// "from_address" only when "address" is blank.
#include "tarvel/companion/requests.h"

#include <gtest/gtest.h>

namespace tarvel::companion {
namespace {

// Decodes a body that is expected to be valid. EXPECT is used because a gtest ASSERT cannot stand
// in a function that returns a value; on failure the test goes on with whatever was decoded.
ClientTransferRequest decoded(std::string_view body) {
  ClientTransferRequest request;
  const auto status = decode_client_json(body, request);
  EXPECT_TRUE(status) << body << ": " << status.error().message();
  return request;
}

TEST(ClientTransferRequest, ReadsTheScanMembersAtItsOwnLevelAndKeepsThePagesQuote) {
  // The output gives only "gidx" and "txid", and "selected_gidx" is left out on purpose for the
  // last check. The quote has spaces inside it, so that a re-encoded text would differ from the
  // one sent.
  const ClientTransferRequest request = decoded(
      R"({"network":"mainnet","wallet_id":"w1","address":"A","mnemonic":"m","total_outs":70,"tip_height":9,)"
      R"("outputs":[{"gidx":3,"txid":"ab"}],"from_address":"F","to_address":"T","amount":5,"memo":"hi",)"
      R"("fee_mode":"auto","fee_safety":1.5,"max_auto_fee":7,"quote":{"fee": [1, 2]},"idempotency_key":"k",)"
      R"("excluded_gidxs":[4,5]})");
  EXPECT_EQ(request.scan.network, "mainnet");
  EXPECT_EQ(request.scan.wallet_id, "w1");
  EXPECT_EQ(request.scan.address, "A");
  EXPECT_EQ(request.scan.mnemonic.view(), "m");
  EXPECT_EQ(request.scan.total_outs, 70u);
  EXPECT_EQ(request.scan.tip_height, 9u);
  ASSERT_EQ(request.scan.outputs.size(), 1u);
  EXPECT_EQ(request.scan.outputs[0].gidx, 3u);
  EXPECT_EQ(request.scan.outputs[0].txid, "ab");
  EXPECT_EQ(request.from_address, "F");
  EXPECT_EQ(request.to_address, "T");
  EXPECT_EQ(request.amount, 5u);
  EXPECT_EQ(request.memo, "hi");
  EXPECT_EQ(request.fee_mode, "auto");
  EXPECT_EQ(request.fee_safety, 1.5);
  EXPECT_EQ(request.max_auto_fee, 7u);
  // The text must come back byte for byte, inner spaces included.
  EXPECT_EQ(request.quote.text, R"({"fee": [1, 2]})");
  EXPECT_EQ(request.idempotency_key, "k");
  EXPECT_EQ(request.excluded_gidxs, (std::vector<std::uint64_t>{4, 5}));
  EXPECT_FALSE(request.selected_gidx.has_value());
}

TEST(ClientTransferRequest, SelectedIndexPresentDiffersFromAbsent) {
  // An explicit null counts as absent, while 0 is a real index. The last case sends the key in
  // capitals, which still matches, with 2^64 − 1, the largest value the type holds;
  // ~std::uint64_t{0} is that same number.
  const struct {
    std::string_view body;
    std::optional<std::uint64_t> selected;
  } cases[] = {
      {R"({})", std::nullopt},
      {R"({"selected_gidx":null})", std::nullopt},
      {R"({"selected_gidx":0})", 0},
      {R"({"SELECTED_GIDX":18446744073709551615})", ~std::uint64_t{0}},
  };
  for (const auto& c : cases) EXPECT_EQ(decoded(c.body).selected_gidx, c.selected) << c.body;

  // A negative index must be refused rather than wrap round: -1 turned into an unsigned 64-bit
  // value would be the very index accepted in the last case above.
  ClientTransferRequest negative;
  const auto refused = decode_client_json(R"({"selected_gidx":-1})", negative);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("uint64"), std::string::npos) << refused.error().message();
}

TEST(ClientTransferRequest, TheSenderIsFromAddressOnlyWhenAddressIsBlank) {
  const struct {
    std::string_view body;
    std::string_view sender;
  } cases[] = {
      {R"({"address":"A","from_address":"F"})", "A"},
      {R"({"address":" \t\n","from_address":"F"})", "F"},
      {R"({"from_address":"F"})", "F"},
      {R"({"address":" A ","from_address":"F"})", " A "},  // the scan trims it
      {R"({})", ""},
  };
  // sender_address returns a view into the decoded request, which is a temporary here. The
  // comparison is made within the same full expression, before the request is destroyed; keeping
  // the view for a later statement would leave it dangling.
  for (const auto& c : cases) EXPECT_EQ(sender_address(decoded(c.body)), c.sender) << c.body;
}

}  // namespace
}  // namespace tarvel::companion
