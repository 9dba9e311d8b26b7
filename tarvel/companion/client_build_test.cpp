// Building a transfer from a page's request: the checks before any proof, in their order, and the
// fee attempts, with the transaction maker and its measure scripted where the case needs it.
#include "tarvel/companion/client_build.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tarvel/companion/minted_outputs_test_support.h"

namespace tarvel::companion {
namespace {

using testing::kTvl;
using testing::minted;
using testing::placed;

// The fixed wallet owns 5 TVL at index 10 and 6 TVL at index 11, among 64 distinct ring members.
ClientTransferRequest request_with(std::vector<ClientOutputRecord> ring) {
  ClientTransferRequest request;
  request.scan.outputs = std::move(ring);
  // The wallet's own outputs are ring records too, so a request built on 64 members carries 66.
  // Tests of the ring floors have to count these two.
  request.scan.outputs.push_back(placed(minted().five, 10, 2));
  request.scan.outputs.push_back(placed(minted().six, 11, 2));
  request.scan.mnemonic = common::SecretString(testing::kWalletWords);
  request.scan.total_outs = 1000;
  request.to_address = minted().foreign_address;
  request.amount = kTvl;
  return request;
}
ClientTransferRequest sound_request() { return request_with(testing::distinct_ring_members(64, 100)); }

// The fee the build starts from: a one-input quote of 1 TVL without memo.
std::uint64_t quoted_fee() { return single_input_fee_quote(std::vector<wallet::OwnedOutput>(1), kTvl, 0, "")->estimated_fee; }

// Success reads as "built", so one string comparison covers both outcomes.
std::string failure_of(const ClientTransferRequest& request, const ClientBuildTools& tools = {}) {
  auto built = build_client_transfer(request, tools);
  return built ? "built" : built.error().error.message();
}

// Each case starts from a fresh sound request and applies its own change, so the expected text
// shows which check answers first.
TEST(ClientBuild, ChecksBeforeAnyProofInOrder) {
  struct Case {
    const char* name;
    std::function<void(ClientTransferRequest&)> change;
    std::string error;
  };
  // The two balance cases differ in where they stop. At 11 TVL the outputs' sum covers the amount
  // but not the fee, so the quote's check refuses. At 6 TVL the sum is enough, but no single
  // output covers amount and fee, and the builder itself refuses.
  const Case cases[] = {
      {"amount first, even with a long memo",
       [](auto& r) {
         // Both the amount and the memo are wrong here; the amount's text must win.
         r.amount = 0;
         r.memo.assign(300, 'm');
       },
       "amount required"},
      {"memo", [](auto& r) { r.memo.assign(241, 'm'); }, "memo exceeds 240 bytes"},
      {"selected index excluded, though nothing has it",
       [](auto& r) {
         // The wallet's outputs sit at 10 and 11, so index 7 belongs to none of them; the
         // exclusion is reported before anyone looks for it.
         r.selected_gidx = 7;
         r.excluded_gidxs = {3, 7};
       },
       "buildfix14cc selected_gidx 7 was excluded after key-image conflict"},
      {"selected index names no candidate", [](auto& r) { r.selected_gidx = 12; },
       "buildfix14by no proof-spendable Murok outputs: decrypted_outputs=2; all candidate outputs failed witness "
       "commitment opening"},
      {"amount too large", [](auto& r) { r.amount = ~std::uint64_t{0} - 10; }, "amount too large"},
      {"public ring floor", [](auto& r) { r.scan.total_outs = 63; },
       "not enough public ring outputs yet: need at least 64, have 63"},
      {"fee cap", [](auto& r) { r.max_auto_fee = 1; }, fmt::format("dynamic fee {} exceeds max_auto_fee 1", quoted_fee())},
      {"balance of all candidates", [](auto& r) { r.amount = 11 * kTvl; },
       fmt::format("insufficient local balance: need={} have=1100000000", 11 * kTvl + quoted_fee())},
      {"no single output pays it", [](auto& r) { r.amount = 6 * kTvl; },
       fmt::format("insufficient funds: need={} have=0", 6 * kTvl + quoted_fee())},
      {"words of another wallet", [](auto& r) { r.scan.address = minted().foreign_address; },
       "mnemonic/address mismatch: derived address does not match wallet address"},
      {"recipient", [](auto& r) { r.to_address = "tv1nothing"; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientTransferRequest request = sound_request();
    c.change(request);
    const std::string failure = failure_of(request);
    // An empty expected text means that only the fact of a failure is checked.
    if (c.error.empty()) {
      EXPECT_NE(failure, "built");  // the address decoder's own text
    } else {
      EXPECT_EQ(failure, c.error);
    }
  }
}

// The stated total stays at 1000, so the first floor passes and the count of the records sent is
// what refuses.
TEST(ClientBuild, RingFloorsCountCanonicalRecordsAndDistinctCommitments) {
  // 61 members and the wallet's own two outputs.
  EXPECT_EQ(failure_of(request_with(testing::distinct_ring_members(61, 100))),
            "buildfix14by not enough canonical q28 ring decoys: need at least 64, have 63");
}

TEST(ClientBuild, PoolKeepsOneMemberPerCommitment) {
  // 62 members and the wallet's own two outputs: 64 canonical records, 63 commitments.
  auto ring = testing::distinct_ring_members(62, 100);
  // The repeated commitment leaves the record count at 64, so the earlier floor passes and the
  // refusal has to come from the chain view's pool.
  ring[1].commitment = ring[0].commitment;
  EXPECT_EQ(failure_of(request_with(std::move(ring))),
            "buildfix14by canonical q28 decoy pool too small after filtering: need=64 have=63");
}

// Only the making and the measuring are scripted. The build still serializes this transaction and
// hashes it for both ids, so those results come from the real code.
muroknative::MurokNativeTxV1 stand_in_tx() {
  muroknative::MurokNativeTxV1 tx;
  tx.version = 3;
  return tx;
}

// The measure asks for a constant 10 above the quote. The first attempt at the quote falls short;
// the second pays exactly the required fee, which is accepted as equal.
TEST(ClientBuild, BuildsAgainAtTheRequiredFee) {
  const std::uint64_t quoted = quoted_fee();
  std::vector<std::uint64_t> fees_asked;
  ClientBuildTools tools;
  tools.create = [&](const wallet::TxBuilder&, const wallet::SendRequest& send) {
    fees_asked.push_back(send.fee);
    return common::Result<muroknative::MurokNativeTxV1>(stand_in_tx());
  };
  tools.measure = [&](const muroknative::MurokNativeTxV1&) {
    return common::Result<TxRelayFee>(TxRelayFee{.fee = quoted + 10, .vweight = 77});
  };
  auto built = build_client_transfer(sound_request(), tools);
  ASSERT_TRUE(built) << built.error().error.message();
  EXPECT_EQ(fees_asked, (std::vector<std::uint64_t>{quoted, quoted + 10}));
  EXPECT_EQ(built->fee, quoted + 10);
  EXPECT_EQ(built->txid.size(), 64u);
  EXPECT_EQ(built->wtxid.size(), 64u);
  EXPECT_FALSE(built->raw_tx_hex.empty());

  ClientTransferRequest capped = sound_request();
  // A cap 5 above the quote lets the quote through but lies below the measured fee, so the refusal
  // comes from the check inside the attempts and not from the earlier cap check.
  capped.max_auto_fee = quoted + 5;
  auto refused = build_client_transfer(capped, tools);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error.message(),
            fmt::format("relay-feerate-aligned fee {} exceeds max_auto_fee {} (actual_vweight=77 min_relay=1000)",
                        quoted + 10, quoted + 5));
  // The failure carries the fee that was required, although the only transaction made was built at
  // the quoted one.
  EXPECT_EQ(refused.error().fee, quoted + 10);
}

TEST(ClientBuild, GivesUpAfterFiveAttempts) {
  int attempts = 0;
  std::uint64_t required = quoted_fee();
  ClientBuildTools tools;
  tools.create = [&](const wallet::TxBuilder&, const wallet::SendRequest&) {
    ++attempts;
    return common::Result<muroknative::MurokNativeTxV1>(stand_in_tx());
  };
  // The required fee grows by one at each measure and so stays one ahead: attempt k pays the quote
  // plus k − 1 and is asked for the quote plus k.
  tools.measure = [&](const muroknative::MurokNativeTxV1&) {
    return common::Result<TxRelayFee>(TxRelayFee{.fee = ++required});
  };
  auto built = build_client_transfer(sound_request(), tools);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().error.message(), "client-side fee convergence failed after relay-feerate iterations");
  EXPECT_EQ(attempts, 5);
  // The fifth attempt paid the quote plus 4. The fee asked for after it, the quote plus 5, was
  // never tried and is not reported.
  EXPECT_EQ(built.error().fee, quoted_fee() + 4);
}

// The library's failure reaches the caller in the builder's words, at the fee of that attempt.
TEST(ClientBuild, LibraryFailurePassesThroughTheBuilder) {
  ClientBuildTools tools;
  // Only the proof call is replaced and `create` stays unset, so the real builder runs up to the
  // proof and wraps the library's failure in its own words.
  tools.library.transfer_proof_gen = [](common::ByteSpan) {
    return murokffi::Response{.bytes = {}, .status = common::fail("prover refused")};
  };
  auto built = build_client_transfer(sound_request(), tools);
  ASSERT_FALSE(built);
  EXPECT_TRUE(built.error().error.message().starts_with("murok v3 wallet path is not ready for this spend: "))
      << built.error().error.message();
  EXPECT_NE(built.error().error.message().find("prover refused"), std::string::npos);
  // The builder's failure ends the build in the first attempt, without another try at a higher
  // fee, so the fee is still the quoted one.
  EXPECT_EQ(built.error().fee, quoted_fee());
}

}  // namespace
}  // namespace tarvel::companion
