#include "tarvel/wallet/builder/selection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>

#include "common/expected_test_support.h"
#include "tarvel/wallet/builder/amounts.h"
#include "tarvel/wallet/builder/builder_test_support.h"

namespace tarvel::wallet {
namespace {

using testing::MemoryStore;
using testing::SplitMixRandom;
using testing::v3_output;
using common::testing::error_of;

constexpr std::uint64_t kTvl = 100'000'000;

std::vector<OwnedOutput> outputs_of(std::initializer_list<std::uint64_t> amounts) {
  std::vector<OwnedOutput> out;
  std::uint64_t gidx = 1;
  for (std::uint64_t amount : amounts) out.push_back(v3_output(gidx++, amount));
  return out;
}

std::multiset<std::uint64_t> amounts_at(std::span<const OwnedOutput> outputs, const std::vector<std::size_t>& at) {
  std::multiset<std::uint64_t> out;
  for (std::size_t i : at) out.insert(outputs[i].amount);
  return out;
}

SendRequest single_v3_request(std::uint64_t amount, std::uint64_t fee = 0) {
  SendRequest r;
  r.recipients.push_back({.amount = amount});
  r.fee = fee;
  r.use_murok_v3 = r.single_input = true;
  return r;
}

TEST(Selection, ScoresPenaliseSmallChangeAndExtraInputs) {
  const struct {
    std::uint64_t amount, need;
    std::size_t inputs;
    std::uint64_t score;
  } cases[] = {
      {5 * kTvl, 5 * kTvl, 1, 0},                          // exact
      {7 * kTvl, 5 * kTvl, 1, 2'200'000'000},              // 2 TVL change, penalised
      {30 * kTvl, 5 * kTvl, 1, 2'500'000'000},             // 25 TVL change, not penalised
      {5 * kTvl + 1, 5 * kTvl, 1, 2'000'000'001},          // the band's lower edge
      {5 * kTvl + 1'999'999'999, 5 * kTvl, 1, 3'999'999'999},  // its upper edge
      {5 * kTvl + 2'000'000'000, 5 * kTvl, 1, 2'000'000'000},  // just past it
      {6 * kTvl, 6 * kTvl, 2, 100'000'000},                // two inputs, exact
      {10 * kTvl, 6 * kTvl, 3, 2'600'000'000},
  };
  for (const auto& c : cases) EXPECT_EQ(selection_score(c.amount, c.need, c.inputs), c.score) << c.amount;
}

TEST(Selection, SingleChoiceDrawsAmongTheEightBest) {
  SplitMixRandom random;
  // 5, 7 and 30 TVL against 5 TVL: all three are among the best eight, so each is drawn.
  const auto three = outputs_of({5 * kTvl, 7 * kTvl, 30 * kTvl, 4 * kTvl});
  std::set<std::size_t> drawn;
  for (int i = 0; i < 200; ++i) drawn.insert(*pick_single_spendable_output(three, 5 * kTvl, random));
  EXPECT_EQ(drawn, (std::set<std::size_t>{0, 1, 2}));

  // Ten covering outputs: the two worst-scored (1,000 TVL of change each) are never drawn; the eight
  // others (25 to 200 TVL of change) all are.
  std::vector<OwnedOutput> ten;
  for (std::uint64_t k = 1; k <= 10; ++k) ten.push_back(v3_output(k, 5 * kTvl + (k <= 8 ? k * 25 : 1000) * kTvl));
  std::set<std::uint64_t> picked_gidx;
  for (int i = 0; i < 2000; ++i) picked_gidx.insert(ten[*pick_single_spendable_output(ten, 5 * kTvl, random)].gidx);
  EXPECT_EQ(picked_gidx, (std::set<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));

  // One covering output is always the one; none gives nothing.
  const auto one = outputs_of({1, 2, 9});
  for (int i = 0; i < 20; ++i) EXPECT_EQ(pick_single_spendable_output(one, 9, random), 2u);
  EXPECT_EQ(pick_single_spendable_output(one, 10, random), std::nullopt);
  EXPECT_EQ(error_of(crypto_rand_index(0, random)).message(), "empty random index range");
}

TEST(Selection, OnlyExactLengthsAreSpendableByTheV3Path) {
  const struct {
    const char* name;
    void (*alter)(OwnedOutput&);
  } refused[] = {
      {"not v3", [](OwnedOutput& o) { o.murok_v3 = false; }},
      {"commitment 1818", [](OwnedOutput& o) { o.murok_raw_commitment.pop_back(); }},
      {"commitment 1820", [](OwnedOutput& o) { o.murok_raw_commitment.push_back(0); }},
      {"spend secret 2063", [](OwnedOutput& o) { o.murok_spend_secret.pop_back(); }},
      {"same-witness seed 31", [](OwnedOutput& o) { o.murok_same_witness_seed.pop_back(); }},
      {"masking seed 33", [](OwnedOutput& o) { o.murok_masking_seed.push_back(0); }},
  };
  EXPECT_TRUE(is_murok_v3_spendable(v3_output(1, 5)));
  std::vector<OwnedOutput> mixed{v3_output(1, 5)};
  for (const auto& c : refused) {
    OwnedOutput o = v3_output(mixed.size() + 1, 5);
    c.alter(o);
    EXPECT_FALSE(is_murok_v3_spendable(o)) << c.name;
    mixed.push_back(o);
  }
  mixed.push_back(v3_output(99, 5));
  const auto kept = filter_murok_v3_spendable(mixed);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].gidx, 1u);
  EXPECT_EQ(kept[1].gidx, 99u);
}

TEST(Selection, MultiInputSearches) {
  // 3, 3, 4 against 6: the two 3s (exact, 100,000,000) beat 4 + 3 (2,200,000,000) and all three.
  const auto small = outputs_of({3 * kTvl, 4 * kTvl, 3 * kTvl});
  EXPECT_EQ(amounts_at(small, pick_spendable_outputs(small, 6 * kTvl)),
            (std::multiset<std::uint64_t>{3 * kTvl, 3 * kTvl}));
  // A single cover wins at once: the smallest one.
  const auto covers = outputs_of({9, 7, 12});
  EXPECT_EQ(pick_spendable_outputs(covers, 7), (std::vector<std::size_t>{1}));
  // Ten outputs of 1 against 6: beyond the scored search's five inputs, the bounded one takes six.
  std::vector<OwnedOutput> ones;
  for (std::uint64_t g = 1; g <= 10; ++g) ones.push_back(v3_output(g, 1));
  EXPECT_EQ(pick_spendable_outputs(ones, 6).size(), 6u);
  // Against 20 nothing covers: every output is taken and selection reports the shortfall.
  EXPECT_EQ(pick_spendable_outputs(ones, 20).size(), 10u);
  EXPECT_TRUE(pick_spendable_outputs({}, 1).empty());
  // The searches refuse empty or inverted count ranges.
  EXPECT_TRUE(find_scored_best_combination(small, 1, 0, 5, 48).empty());
  EXPECT_TRUE(find_bounded_best_combination(small, 1, 3, 2, 24).empty());
  // Equal score and sum: the set with the larger amount at the first differing position is earlier.
  const auto tie = outputs_of({5, 4, 3, 2});  // descending
  EXPECT_EQ(find_bounded_best_combination(tie, 7, 2, 2, 24), (std::vector<std::size_t>{0, 3}));
}

TEST(Selection, SelectCoinsClaimsTheInputOrReportsTheShortfall) {
  SplitMixRandom random;
  {  // Only smaller outputs: have=0, nothing frozen.
    MemoryStore store;
    store.put(v3_output(1, 100));
    store.put(v3_output(2, 200));
    TransferDraft draft;
    auto status = select_coins(&store, draft, single_v3_request(1000, 500), random);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "insufficient funds: need=1500 have=0");
    EXPECT_TRUE(status.error().is(kInsufficientFundsError));
    EXPECT_EQ(*status.error().value_of(kInsufficientFundsError), (FundsShortfall{.need = 1500, .have = 0}));
    EXPECT_EQ(store.frozen_count(), 0u);
  }
  {  // A covering output is claimed.
    MemoryStore store;
    store.put(v3_output(4, 2000));
    TransferDraft draft;
    ASSERT_TRUE(select_coins(&store, draft, single_v3_request(1000, 500), random));
    ASSERT_EQ(draft.inputs.size(), 1u);
    EXPECT_EQ(draft.inputs[0].output.gidx, 4u);
    EXPECT_TRUE(store.frozen(4));
  }
  {  // Caller-selected: exactly one v3-spendable output is used even below the need.
    MemoryStore store;
    OwnedOutput not_v3 = v3_output(8, 5000);
    not_v3.murok_spend_secret.pop_back();
    store.put(v3_output(7, 300));
    SendRequest request = single_v3_request(1000);
    request.selected_inputs = {not_v3, v3_output(7, 300)};
    TransferDraft draft;
    auto status = select_coins(&store, draft, request, random);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "insufficient funds: need=1000 have=300");
    EXPECT_EQ(*status.error().value_of(kInsufficientFundsError), (FundsShortfall{.need = 1000, .have = 300}));
    EXPECT_TRUE(store.frozen(7));
    // Two spendable selections are refused before anything is claimed.
    MemoryStore empty;
    request.selected_inputs = {v3_output(1, 5000), v3_output(2, 5000)};
    TransferDraft two;
    auto refused = select_coins(&empty, two, request, random);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "murok v3 native transfer currently requires exactly one real input: selected=2");
    EXPECT_TRUE(refused.error().is(kOneRealInputError));
  }
  {  // Edges of the store.
    TransferDraft draft;
    EXPECT_EQ(error_of(select_coins(nullptr, draft, single_v3_request(1), random)).message(), "nil wallet store");
    MemoryStore store;
    OwnedOutput legacy = v3_output(1, 100);
    legacy.murok_v3 = false;
    store.put(legacy);
    EXPECT_EQ(error_of(select_coins(&store, draft, single_v3_request(1), random)).message(), "no spendable outputs");
  }
}

// Near 2^64 the need and the inputs' total are checked sums: a need that would wrap to a small number
// is refused before anything is listed or claimed, instead of being covered by a small output.
TEST(Selection, AmountSumsAtTheTopOfTheRangeAreRefusedNotWrapped) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  constexpr std::uint64_t kHalf = std::uint64_t{1} << 63;
  const auto overflow = [](const std::string& what) {
    return "amount overflow: " + what + " exceed 18446744073709551615";
  };
  const SendRequest two_recipients{.recipients = {{.amount = kHalf}, {.amount = kHalf - 1}}, .fee = 1,
                                   .use_murok_v3 = true, .single_input = true};
  SendRequest two_inputs = single_v3_request(10);
  two_inputs.use_murok_v3 = two_inputs.single_input = false;
  two_inputs.selected_inputs = {v3_output(1, kHalf), v3_output(2, kHalf)};
  const struct {
    const char* name;
    SendRequest request;
    std::uint64_t stored;  // the amount of the one output in the store
    std::string error;     // empty: the stored output is claimed
  } cases[] = {
      {"need of exactly 2^64 - 1", single_v3_request(kMax - 1, 1), kMax, ""},
      {"amount 2^64 - 1 and fee 0", single_v3_request(kMax, 0), kMax, ""},
      {"amount 2^64 - 1 and fee 1", single_v3_request(kMax, 1), 5, overflow("recipients and fee")},
      {"fee 2^64 - 1 and amount 1", single_v3_request(1, kMax), 5, overflow("recipients and fee")},
      {"two recipients and fee, one past", two_recipients, 5, overflow("recipients and fee")},
      {"two inputs of 2^63", two_inputs, 5, overflow("inputs")},
  };
  SplitMixRandom random;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStore store;
    store.put(v3_output(9, c.stored));
    TransferDraft draft;
    auto selected = select_coins(&store, draft, c.request, random);
    if (c.error.empty()) {
      ASSERT_TRUE(selected) << selected.error().message();
      EXPECT_TRUE(store.frozen(9));
      continue;
    }
    ASSERT_FALSE(selected);
    EXPECT_EQ(selected.error().message(), c.error);
    EXPECT_TRUE(selected.error().is(kAmountOverflowError));
    EXPECT_EQ(store.frozen_count(), 0u);
    EXPECT_TRUE(draft.inputs.empty());
  }

  // The change: what is left of 2^64 - 1, or a refusal when the outputs and fee pass it.
  const ChangeBuilder to_self = [](std::string_view, std::uint64_t amount, int) -> common::Result<Recipient> {
    return Recipient{.amount = amount};
  };
  const SendRequest change_to_self{.fee = 1, .change_address = "tvlr1self", .change_builder = to_self};
  TransferDraft fits{.inputs = {{.output = v3_output(1, kMax)}}, .outputs = {{.amount = kMax - 3}}};
  ASSERT_TRUE(add_change_output(fits, change_to_self));
  EXPECT_EQ(fits.outputs.back().amount, 2u);
  const auto error_of = [](const common::Status& status) {
    return status ? std::string("no error") : status.error().message();
  };
  TransferDraft wraps{.inputs = {{.output = v3_output(1, kMax)}}, .outputs = {{.amount = kMax}}};
  EXPECT_EQ(error_of(add_change_output(wraps, change_to_self)), overflow("recipients and fee"));
  TransferDraft inputs_wrap{.inputs = {{.output = v3_output(1, kHalf)}, {.output = v3_output(2, kHalf)}},
                            .outputs = {{.amount = 1}}};
  EXPECT_EQ(error_of(add_change_output(inputs_wrap, change_to_self)), overflow("inputs"));
}

TEST(Selection, ChangeOrPaddingCompletesTheOutputs) {
  const ChangeBuilder to_self = [](std::string_view address, std::uint64_t amount, int index) -> common::Result<Recipient> {
    EXPECT_EQ(address, "tvlr1self");
    EXPECT_EQ(index, 1);
    return Recipient{.amount = amount};
  };
  const struct {
    std::uint64_t input;
    std::optional<std::uint64_t> change;
  } cases[] = {{1500, 0}, {1501, 1}, {4000, 2500}};
  for (const auto& c : cases) {
    TransferDraft draft{.inputs = {{.output = v3_output(1, c.input)}}, .outputs = {{.amount = 1000}}, .fee = 500};
    SendRequest request{.fee = 500, .change_address = "tvlr1self", .change_builder = to_self};
    ASSERT_TRUE(add_change_output(draft, request)) << c.input;
    ASSERT_EQ(draft.outputs.size(), 2u);
    EXPECT_EQ(draft.outputs[1].amount, *c.change);
  }
  // Two exact outputs need no padding; a missing builder is refused when one is needed.
  TransferDraft two{.inputs = {{.output = v3_output(1, 1500)}}, .outputs = {{.amount = 700}, {.amount = 300}}};
  ASSERT_TRUE(add_change_output(two, {.fee = 500}));
  EXPECT_EQ(two.outputs.size(), 2u);
  TransferDraft lacking{.inputs = {{.output = v3_output(1, 1501)}}, .outputs = {{.amount = 1000}}};
  EXPECT_EQ(error_of(add_change_output(lacking, {.fee = 500})).message(),
            "change/padding output required but builder/address missing");
  TransferDraft short_draft{.inputs = {{.output = v3_output(1, 10)}}, .outputs = {{.amount = 1000}}};
  const common::Error shortfall = error_of(add_change_output(short_draft, {.fee = 5}));
  EXPECT_EQ(shortfall.message(), "insufficient funds: need=1005 have=10");
  EXPECT_EQ(*shortfall.value_of(kInsufficientFundsError), (FundsShortfall{.need = 1005, .have = 10}));
}

TEST(Selection, RingsAskForSixtyThreeDecoysAndNeverTheInputItself) {
  SplitMixRandom random;
  std::vector<decoy::DecoyRef> candidates;
  for (std::uint64_t g = 0; g < 64; ++g) candidates.push_back({.gidx = g, .height = g});
  decoy::StaticSelector selector(candidates, random);
  std::vector<ResolvedInput> inputs{{.output = v3_output(17, 5)}};
  ASSERT_TRUE(fetch_rings(&selector, inputs, random));
  ASSERT_EQ(inputs[0].decoys.size(), decoy::kDecoysPerRing);
  for (const auto& d : inputs[0].decoys) EXPECT_NE(d.gidx, 17u);
  EXPECT_EQ(inputs[0].ring.members[inputs[0].ring.real_index], 17u);
  EXPECT_EQ(error_of(fetch_rings(nullptr, inputs, random)).message(), "nil decoy selector");
  // 62 other candidates cannot make 63 decoys.
  candidates.pop_back();
  decoy::StaticSelector short_selector(candidates, random);
  EXPECT_EQ(error_of(fetch_rings(&short_selector, inputs, random)).message(), "insufficient decoys");
}

}  // namespace
}  // namespace tarvel::wallet
