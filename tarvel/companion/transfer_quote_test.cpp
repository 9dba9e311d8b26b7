// Transfer quotes of the fixed wallet over minted outputs: each preflight check reached by its own
// request, the last failing one named, and the refusals that answer 400.
#include "tarvel/companion/transfer_quote.h"

#include <gtest/gtest.h>

#include "tarvel/companion/minted_outputs_test_support.h"

namespace tarvel::companion {
namespace {

using testing::kTvl;
using testing::minted;
using testing::placed;
using testing::ring_members;

// The relay floor decides this figure: a weight of 6707392 times the safety factor 1.10 is
// 7378131.2, rounded up to 7378132, far above the shape fee of 6144.
constexpr std::uint64_t kFee = 7378132;  // one input, two outputs, no memo

// 62 foreign ring members and the fixed wallet's 5 and 6 TVL outputs (unless `own` is false): 64
// canonical records in all.
ClientTransferRequest request_of(std::uint64_t amount, bool own = true) {
  // The plain request passes the preflight checks for a small amount, so a case has to break only
  // what it is about: 100 public outputs and 64 canonical records meet the minimum of 64, and the
  // 6 TVL output covers 1 TVL plus the fee.
  ClientTransferRequest request;
  request.amount = amount;
  request.scan.mnemonic = common::SecretString(testing::kWalletWords);
  request.scan.total_outs = 100;
  request.scan.outputs = ring_members(62, 10);
  // Without these two only 62 records are left, so the ring check fails as well as the balance
  // check; the cases that do this expect the balance text, which pins the balance check as the
  // later one.
  if (own) {
    request.scan.outputs.push_back(placed(minted().five, 80, 5));
    request.scan.outputs.push_back(placed(minted().six, 81, 6));
  }
  return request;
}

// `count` euro signs: three bytes each.
std::string euros(std::size_t count) {
  // The memo limit counts bytes, not characters: 80 signs make exactly 240 bytes and still fit.
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += "\u20ac";
  return text;
}

// The member's JSON text; "" when absent.
std::string member(const Answer& answer, std::string_view key) {
  // An absent member gives empty text, while a present empty string would still give its two
  // quotes, so the two cannot be confused.
  const auto it = answer.find(key);
  return it == answer.end() ? "" : nested_json(std::vector{it->second}).text;
}
// Expected values take the same rendering as the answer's, so the tests compare JSON text, and a
// number never matches a string of the same digits.
std::string json_of(AnswerValue value) { return nested_json(std::vector{std::move(value)}).text; }

TEST(TransferQuote, EachPreflightCheckIsReachedAndTheLastFailingOneNamed) {
  const auto with = [](ClientTransferRequest request, auto change) {
    change(request);
    return request;
  };
  // Lies between the largest output (6 TVL) and the whole balance (11 TVL), so the balance check
  // passes and the single-output check is the one that fails.
  const std::uint64_t eight = 8 * kTvl;
  const struct {
    std::string_view what;
    ClientTransferRequest request;
    std::string error;  // "" can send
    // Amount plus fee, expected also when the quote cannot send. A memo byte adds one to the
    // weight: 240 bytes give 6707632 x 1.10 = 7378395.2, so 7378396, and 241 bytes give 7378397.
    std::uint64_t need;
  } cases[] = {
      {"sendable", request_of(kTvl), "", kTvl + kFee},
      {"no candidate", request_of(kTvl, false),
       fmt::format("insufficient local balance: need={} have=0", kTvl + kFee), kTvl + kFee},
      {"no single output covers the need", request_of(eight),
       fmt::format("insufficient single proof-spendable output: need={} max_single_output=600000000 "
                   "proof_spendable_balance=1100000000 proof_spendable_outputs=2",
                   eight + kFee),
       eight + kFee},
      {"amount 0, later checks passing", request_of(0), "amount required", kFee},
      {"amount 0 and no candidate: check 8 is last", request_of(0, false),
       fmt::format("insufficient local balance: need={} have=0", kFee), kFee},
      {"memo of 240 bytes", with(request_of(kTvl), [](auto& r) { r.memo = euros(80); }), "", kTvl + 7378396},
      {"memo of 241 bytes", with(request_of(kTvl), [](auto& r) { r.memo = std::string(241, 'm'); }),
       "memo exceeds 240 bytes", kTvl + 7378397},
      {"63 public outputs", with(request_of(kTvl), [](auto& r) { r.scan.total_outs = 63; }),
       "not enough public ring outputs yet: need at least 64, have 63", kTvl + kFee},
      {"64 records, one index twice",
       with(request_of(kTvl), [](auto& r) { r.scan.outputs[5].gidx = r.scan.outputs[4].gidx; }),
       "not enough canonical q28 ring outputs for transfer proof: need at least 64, have 63", kTvl + kFee},
      {"fee cap one below the fee", with(request_of(kTvl), [](auto& r) { r.max_auto_fee = kFee - 1; }),
       fmt::format("relay-feerate-aligned fee {} exceeds max_auto_fee {}", kFee, kFee - 1), kTvl + kFee},
      {"fee cap at the fee", with(request_of(kTvl), [](auto& r) { r.max_auto_fee = kFee; }), "", kTvl + kFee},
  };
  for (const auto& c : cases) {
    const auto answer = transfer_quote(c.request);
    // A failed preflight check still yields an answer; only the refusals tested further down come
    // back as errors.
    ASSERT_TRUE(answer) << c.what << ": " << answer.error().message();
    EXPECT_EQ(member(*answer, "can_send"), json_of(c.error.empty())) << c.what;
    EXPECT_EQ(member(*answer, "policy_vweight_error"), c.error.empty() ? "" : json_of(c.error)) << c.what;
    EXPECT_EQ(member(*answer, "need"), json_of(c.need)) << c.what;
    EXPECT_EQ(member(*answer, "memo_dropped"), c.request.memo.empty() ? "" : json_of(true)) << c.what;
    EXPECT_FALSE(answer->contains("high_weight_transfer")) << c.what;
  }
}

TEST(TransferQuote, ReportsTheFiguresOfTheRuleAndTheWalletsOutputs) {
  // The repeated record lifts the balance to 5 + 6 + 5 = 16 TVL over three outputs, but its index
  // counts once for the ring: 65 records, 64 canonical.
  auto request = request_of(kTvl);
  request.scan.outputs.push_back(placed(minted().five, 80, 5));  // sent twice: counted twice
  const auto answer = transfer_quote(request);
  ASSERT_TRUE(answer) << answer.error().message();
  const std::pair<std::string_view, AnswerValue> expected[] = {
      {"have", 16 * kTvl},
      {"transferable_balance", 16 * kTvl},
      {"total_decrypted_balance", 16 * kTvl},
      {"max_single_spendable_output", 6 * kTvl},
      {"spendable_outputs", 3},
      {"decrypted_outputs", 3},
      {"canonical_ring_outputs", 64},
      {"estimated_fee", kFee},
      {"estimated_total", kTvl + kFee},
      {"dynamic_shape_fee", 6144},
      {"relay_floor_fee", kFee},
      {"vweight", 6707392},
      {"input_count", 1},
      {"output_count", 2},
      {"relay_fee_safety", "1.10"},
      {"selection_hint",
       "fee = max(shape 6144, relay_floor 7378132); shape = base 4096 + inputs 1\u00d71024 + outputs 2\u00d7512 + "
       "memo 0\u00d78"},
  };
  for (const auto& [key, value] : expected) EXPECT_EQ(member(*answer, key), json_of(value)) << key;
}

TEST(TransferQuote, RefusesAnAmountThatCannotTakeItsFeeAndASenderOfAnotherWallet) {
  // The largest 64-bit amount leaves no room for a fee, so the sum would overflow; that is an
  // error of the call, not a "can_send" of false.
  const auto too_large = transfer_quote(request_of(~std::uint64_t{0}));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message(), "amount too large");

  auto other_sender = request_of(kTvl);
  // With a blank scan address, from_address decides: the same request fails with the foreign
  // address and passes below with the wallet's own.
  other_sender.scan.address = " ";
  other_sender.from_address = minted().foreign_address;
  const auto mismatch = transfer_quote(other_sender);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "mnemonic/address mismatch: derived address does not match wallet address");
  other_sender.from_address = minted().address;
  EXPECT_TRUE(transfer_quote(other_sender));
}

}  // namespace
}  // namespace tarvel::companion
