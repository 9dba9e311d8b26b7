/*
 * Follows a client-signed transfer from its approval as an intent, through the check of a
 * submission against that intent, to its ledger entry and events. The intent hash is tested on its
 * own first, against a fixed digest and a second SHA-256 implementation. The other tests run on a
 * fixture's service, store and clock: they make an intent, derive a submission that passes the
 * check, then alter it to provoke one refusal or one recorded state. Order matters in several of
 * them, because a used intent, an advanced clock or a recorded txid changes what the next call
 * answers.
 */
#include "tarvel/merchant/payments/client_transfer_intents.h"

#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "common/expected_test_support.h"
#include "tarvel/merchant/accounts/policies.h"
#include "tarvel/merchant/routes/client_transfer_test_support.h"
#include "tarvel/merchant/store/merchant_policies.h"
#include "tarvel/merchant/store/transfers.h"

namespace tarvel::merchant {
namespace {

using testing::kFeeCap;

// The eight inputs of the hash, with defaults that form the reference case. Both ours() and
// openssl_intent_hash read the same object, so a changed field reaches both digests and they can
// be compared.
struct IntentFields {
  std::string merchant = "mrc_shop";
  std::string wallet = "wal_till";
  std::string recipient = "tvlr1recipient";
  std::uint64_t amount = 1500;
  std::string memo = "rent";
  std::uint64_t fee_cap = 150'000'000;
  // Whole seconds, because the hashed text carries the expiry as Unix seconds.
  std::int64_t expiry = 1'800'000'900;
  // 48 characters, the length that a created intent's nonce is also expected to have.
  std::string nonce = std::string(24, 'a') + std::string(24, 'b');

  std::string ours() const {
    return transfer_intent_hash(merchant, wallet, recipient, amount, memo, fee_cap, common::Time::from_unix(expiry),
                                nonce);
  }
};

// The digest as a client computes it: OpenSSL's SHA-256 over the text laid out here by hand.
std::string openssl_intent_hash(const IntentFields& f) {
  // Nothing is trimmed here, unlike in transfer_intent_hash. A padded field would therefore give a
  // different digest on this side, which is why the padding test compares with the digest of the
  // unpadded fields instead.
  const std::string text = "tarvel-transfer-intent-v1|" + f.merchant + "|" + f.wallet + "|" + f.recipient + "|" +
                           std::to_string(f.amount) + "|" + f.memo + "|" + std::to_string(f.fee_cap) + "|" +
                           std::to_string(f.expiry) + "|" + f.nonce;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string hex;
  // Two digits per byte keep leading zeros: a byte of 10 becomes "0a", and the 32 bytes always
  // give 64 digits.
  for (const unsigned char byte : digest) hex += fmt::format("{:02x}", byte);
  return hex;
}

TEST(TransferIntentHash, KnownAnswerAndEveryFieldCounts) {
  const IntentFields base;
  // Computed with Python's hashlib over the same text.
  EXPECT_EQ(base.ours(), "75101605fc383d3fcac35a730e8ffe47a71ffe34e7cde8d1f4de79dd74c2f1e1");
  // Ties the hand-laid helper to the fixed digest, so that the comparisons below rest on a layout
  // already known to agree.
  EXPECT_EQ(base.ours(), openssl_intent_hash(base));

  // One change for each of the eight fields, kept small on purpose: the wallet differs only in the
  // case of one letter, the amount and the fee cap only by 1.
  const std::function<void(IntentFields&)> changes[] = {
      [](IntentFields& f) { f.merchant = "mrc_shop2"; },  [](IntentFields& f) { f.wallet = "wal_tilL"; },
      [](IntentFields& f) { f.recipient += "x"; },        [](IntentFields& f) { f.amount = 1501; },
      [](IntentFields& f) { f.memo = "rent!"; },          [](IntentFields& f) { f.fee_cap = 150'000'001; },
      [](IntentFields& f) { f.expiry += 1; },             [](IntentFields& f) { f.nonce[0] = 'b'; },
  };
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    // A fresh copy each round, so that a difference comes from one field and not from changes
    // piled up by earlier rounds.
    IntentFields changed;
    changes[i](changed);
    // The inequality shows that the field enters the hash at all; the equality after it shows that
    // it enters at the right place and in the right format.
    EXPECT_NE(changed.ours(), base.ours()) << "field " << i;
    EXPECT_EQ(changed.ours(), openssl_intent_hash(changed)) << "field " << i;
  }

  // Pads the five text fields with spaces, tabs and line breaks, before, after or on both sides.
  // The digest must stay that of the bare texts.
  IntentFields padded;
  padded.merchant = " mrc_shop\t";
  padded.wallet = "\nwal_till";
  padded.recipient = "tvlr1recipient  ";
  padded.memo = "  rent ";
  padded.nonce = " " + padded.nonce + "\r\n";
  EXPECT_EQ(padded.ours(), base.ours());
}

class ClientTransferIntents : public testing::ClientTransferTest {};

// Made at 12:00:00, the intent is still good at 12:15:00 and expired one second later.
TEST_F(ClientTransferIntents, ValidUpToTheExpiryInstant) {
  const common::Time noon = common::Time::from_civil(2027, 1, 15, 12, 0, 0, 0);
  // Moves the clock by the difference, so that it stands exactly at noon and the expiry 900
  // seconds later is exactly 12:15:00.
  clock_.advance(noon - clock_.now());
  // The memo goes in with blanks around it. The stored memo and the hashed one must both be
  // "rent", or a client hashing the trimmed text would get another digest.
  const TransferIntent intent = make_intent(1500, "  rent  ");
  EXPECT_EQ(intent.state, "approved");
  EXPECT_EQ(intent.memo, "rent");
  EXPECT_EQ(intent.fee_cap, kFeeCap);
  EXPECT_EQ(intent.nonce.size(), 48u);
  EXPECT_EQ(intent.expires_at, common::Time::from_civil(2027, 1, 15, 12, 15, 0, 0));
  // Expiry and nonce are taken from the returned intent, since the nonce is new for each one; the
  // other fields are the values the test asked for.
  EXPECT_EQ(intent.intent_hash,
            openssl_intent_hash({.merchant = shop_.merchant.id, .wallet = wallet_.id, .recipient = "tvlr1recipient",
                                 .amount = 1500, .memo = "rent", .fee_cap = kFeeCap,
                                 .expiry = intent.expires_at.unix_seconds(), .nonce = intent.nonce}));
  // Reads the row back, since later checks work on the stored hash and expiry and not on the
  // object returned at creation.
  auto stored = get_transfer_intent(service_->store(), intent.id);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->intent_hash, intent.intent_hash);
  EXPECT_EQ((*stored)->expires_at, intent.expires_at);

  clock_.advance(std::chrono::minutes(15));
  EXPECT_TRUE(verify_client_transfer_intent(*service_, shop_.merchant.id, matching(intent)).has_value());
  clock_.advance(std::chrono::seconds(1));
  // The successful check above did not take the intent, so the same one can be checked again and
  // only the clock has changed.
  auto late = verify_client_transfer_intent(*service_, shop_.merchant.id, matching(intent));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message(), "transfer intent expired");
}

TEST_F(ClientTransferIntents, CreationRefusals) {
  // A wallet that exists but belongs to another merchant separates the ownership refusal from the
  // one for an unknown wallet.
  const testing::Registered other = register_shop("Other");
  const WalletRecord foreign = add_wallet(other.merchant);
  constexpr const char* kRequired = "wallet_id, to_address and amount required for transfer intent";
  // The blank wallet id " " counts as missing, and an amount of 0 counts as not given. Both
  // therefore end in the same message, before any wallet is looked up.
  const struct {
    TransferIntentRequest request;
    const char* error;
  } cases[] = {
      {{.wallet_id = " ", .to_address = "tvlr1recipient", .amount = 5}, kRequired},
      {{.wallet_id = wallet_.id, .to_address = "tvlr1recipient", .amount = 0}, kRequired},
      {{.wallet_id = "wal_none", .to_address = "tvlr1recipient", .amount = 5}, "wallet not found"},
      {{.wallet_id = foreign.id, .to_address = "tvlr1recipient", .amount = 5}, "wallet not owned by merchant"},
  };
  for (const auto& c : cases) {
    auto refused = create_client_transfer_intent(*service_, shop_.merchant.id, c.request);
    ASSERT_FALSE(refused.has_value()) << c.error;
    EXPECT_EQ(refused.error().message(), c.error);
  }
  // The cases above fail before the policy is consulted, so the allow-list needs a request that is
  // valid in every other respect: the shop's own wallet and a positive amount.
  auto policy = get_or_create_policy(*service_, shop_.merchant.id);
  ASSERT_TRUE(policy.has_value());
  policy->require_beneficiary_allowlist = true;
  ASSERT_TRUE(upsert_merchant_policy(service_->store(), *policy));
  auto outside = create_client_transfer_intent(*service_, shop_.merchant.id,
                                               {.wallet_id = wallet_.id, .to_address = "tvlr1recipient", .amount = 5});
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().message(), "recipient not active in beneficiary allowlist");
  // Covers all five refusals at once: none of them may leave an intent behind.
  EXPECT_EQ(count("transfer_intents"), 0);
}

// The checks run in their order and the first failure wins; the fee cap is the service default
// (150,000,000) of an intent that asked for none.
TEST_F(ClientTransferIntents, ChecksInOrderFirstFailureWins) {
  // One intent serves all the cases, because the check never marks it as used.
  const TransferIntent intent = make_intent();
  constexpr const char* kIdsRequired = "transfer_intent_id and transfer_intent_hash required";
  constexpr const char* kMismatch = "transfer submit payload does not match preapproved intent";
  const struct {
    const char* name;
    std::function<void(ClientTransferSubmission&)> change;
    const char* error;  // "" when the submission passes
    // The merchant that asks; empty stands for the intent's own shop.
    std::string merchant = "";
  } cases[] = {
      {"matching, blanks aside",
       [](auto& s) {
         s.memo = "  rent\t";
         s.to_address = " " + s.to_address;
       },
       ""},
      {"no intent id", [](auto& s) { s.transfer_intent_id = "  "; }, kIdsRequired},
      {"no hash", [](auto& s) { s.transfer_intent_hash.clear(); }, kIdsRequired},
      {"unknown intent", [](auto& s) { s.transfer_intent_id = "txint_none"; }, "transfer intent not found"},
      {"another merchant's", [](auto&) {}, "transfer intent not found", "mrc_other"},
      {"hash before payload",
       [](auto& s) {
         // Flipping the lowest bit of the last character keeps the length at 64 but changes the
         // hash. The amount is wrong as well, so a check that looked at the payload first would
         // give the other message.
         s.transfer_intent_hash.back() ^= 1;
         s.amount += 1;
       },
       "transfer intent hash mismatch"},
      {"hash cut short", [](auto& s) { s.transfer_intent_hash.pop_back(); }, "transfer intent hash mismatch"},
      {"other amount", [](auto& s) { s.amount += 1; }, kMismatch},
      {"other memo", [](auto& s) { s.memo = "rent 2"; }, kMismatch},
      {"other wallet", [](auto& s) { s.wallet_id += "x"; }, kMismatch},
      {"cap asked above",
       [](auto& s) {
         // Both fees are one above the cap, at 150,000,001. Only the message about the requested
         // maximum may appear, which shows that it is tested before the built fee.
         s.max_auto_fee = kFeeCap + 1;
         s.built_fee = kFeeCap + 1;
       },
       "transfer fee cap exceeds preapproved intent"},
      {"cap asked at",
       [](auto& s) {
         // Fees equal to the cap pass: only a fee above it is refused.
         s.max_auto_fee = kFeeCap;
         s.built_fee = kFeeCap;
       },
       ""},
      {"default cap", [](auto& s) { s.max_auto_fee = 0; }, ""},
      {"built fee above", [](auto& s) { s.built_fee = kFeeCap + 1; }, "built fee exceeds preapproved intent fee cap"},
  };
  for (const auto& c : cases) {
    // Each case starts again from a submission that passes, so its own change is the only reason
    // for a refusal.
    ClientTransferSubmission submission = matching(intent);
    c.change(submission);
    auto checked = verify_client_transfer_intent(*service_, c.merchant.empty() ? shop_.merchant.id : c.merchant,
                                                 submission);
    if (*c.error == '\0') {
      // The error is read only when the expectation fails, that is, when the result really holds
      // one.
      EXPECT_TRUE(checked.has_value()) << c.name << ": " << checked.error().message();
    } else {
      ASSERT_FALSE(checked.has_value()) << c.name;
      EXPECT_EQ(checked.error().message(), c.error) << c.name;
    }
  }

  // A cap of 0 checks no fee.
  start(config_with_cap(0));
  const TransferIntent uncapped = make_intent();
  ASSERT_EQ(uncapped.fee_cap, 0u);
  ClientTransferSubmission dear = matching(uncapped);
  // A fee of 900,000,000,000 passes against a cap of 0, so 0 means that there is no limit, not
  // that the limit is zero.
  dear.max_auto_fee = 900'000'000'000;
  dear.built_fee = 900'000'000'000;
  EXPECT_TRUE(verify_client_transfer_intent(*service_, shop_.merchant.id, dear).has_value());
}

// A used intent is refused, but the record endpoint's check accepts one that no transfer references
// yet, or whose transfer has the submission's txid.
TEST_F(ClientTransferIntents, UsedIntentsAndTheirRecords) {
  const TransferIntent intent = make_intent();
  ClientTransferSubmission submission = matching(intent);
  submission.built_txid = std::string(64, 'c');
  // Marks the intent as used without recording a transfer, the state left when the node accepted a
  // transaction but its ledger entry failed. Comparing the result with true makes a store error
  // fail the test too.
  ASSERT_EQ(mark_transfer_intent_used(service_->store(), intent.id, clock_.now()), true);
  auto used = verify_client_transfer_intent(*service_, shop_.merchant.id, submission);
  ASSERT_FALSE(used.has_value());
  EXPECT_TRUE(used.error().is(kTransferIntentUnusable));
  // The same submission passes once the caller accepts recordable intents, because no transfer
  // refers to this one yet.
  EXPECT_TRUE(verify_client_transfer_intent(*service_, shop_.merchant.id, submission, TakenIntents::recordable));

  // The values are JSON text, so a string carries its own quotes while true does not. The answer
  // names no txid, so the transfer is recorded under the built one, 64 times 'c'.
  const wallet::BroadcastStatus answer{{"accepted", {"true"}}, {"location", {R"("mempool_v21")"}}};
  ASSERT_TRUE(record_client_signed_transfer_submit(*service_, shop_.merchant.id, answer, submission));
  EXPECT_TRUE(verify_client_transfer_intent(*service_, shop_.merchant.id, submission, TakenIntents::recordable));
  // Another txid on an intent whose transfer already exists would be a second payment under one
  // approval, so even the recordable check refuses it.
  submission.built_txid = std::string(64, 'd');
  auto other = verify_client_transfer_intent(*service_, shop_.merchant.id, submission, TakenIntents::recordable);
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(other.error().is(kTransferIntentUnusable));
}

// An answer with no location that the node accepted: "pending", its last status "accepted", the
// creation then the state reported; the same txid again returns that transfer and reports nothing.
TEST_F(ClientTransferIntents, RecordsAnAcceptedAnswerOnce) {
  const TransferIntent intent = make_intent();
  ClientTransferSubmission submission = matching(intent);
  // Blanks around the recipient pass the check but must not reach the ledger, as the two address
  // expectations below show.
  submission.to_address = "  tvlr1recipient ";
  // The built fee of 999 must give way to the answer's 1234. The built weight of 4096 must be
  // kept, because the answer's weight is 0 and only a positive one counts.
  submission.built_fee = 999;
  submission.built_vweight = 4096;
  const std::string txid(64, 'e');
  const wallet::BroadcastStatus answer{{"accepted", {"true"}},
                                       {"location", {R"("")"}},
                                       {"txid", {"\"" + txid + "\""}},
                                       {"fee", {"1234"}},
                                       {"vweight", {"0"}}};
  auto first = record_client_signed_transfer_submit(*service_, shop_.merchant.id, answer, submission);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->state, "pending");
  EXPECT_EQ(first->last_status, "accepted");
  EXPECT_EQ(first->txid, txid);
  EXPECT_EQ(first->to_address, "tvlr1recipient");
  EXPECT_EQ(first->client_asserted_to_address, "tvlr1recipient");
  EXPECT_EQ(first->client_asserted_amount, 1500u);
  EXPECT_EQ(first->fee, 1234u);
  EXPECT_EQ(first->vweight, 4096u);
  EXPECT_EQ(first->fee_mode, "auto");
  EXPECT_EQ(first->fee_safety, 1.25);
  EXPECT_EQ(first->max_auto_fee, kFeeCap);
  // Without a key from the client, the key is derived from the txid, so repeating the same
  // transaction leads to the same key.
  EXPECT_EQ(first->idempotency_key, "client-submit:" + txid);
  EXPECT_EQ(first->privacy_tx_intent_binding, "server_preapproved_intent_only");
  // The transaction hides recipient and amount, so the ledger must not present the client's word
  // for them as verified.
  EXPECT_FALSE(first->chain_verified_recipient_amount);
  EXPECT_EQ(first->transfer_intent_id, intent.id);
  EXPECT_TRUE(first->raw_tx_hex.empty());
  EXPECT_EQ(event_types(first->id), (std::vector<std::string>{"transfer.created", "transfer.pending"}));

  // The repeat is recognised by its txid: it returns the same id, leaves one row in the table and
  // adds nothing to the two events.
  auto again = record_client_signed_transfer_submit(*service_, shop_.merchant.id, answer, submission);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(count("transfers"), 1);
  EXPECT_EQ(event_types(first->id).size(), 2u);
}

TEST_F(ClientTransferIntents, StartingStateFollowsTheNodesLocation) {
  // A known location decides the state whatever "accepted" says: "chain_muroknative" is confirmed
  // with accepted false. Without one, as with "not_found" or an empty location, accepted gives
  // "pending" and anything else "sending". The last status is the location if there is one, else
  // the node's state, so "chain" wins over "confirmed". A "sending" transfer is announced as
  // "transfer.pending".
  const struct {
    const char* location;
    const char* node_state;
    const char* accepted;
    const char* state;
    const char* last_status;
    const char* event;
  } cases[] = {
      {"chain", "confirmed", "true", "confirmed", "chain",
       "transfer.confirmed"},
      {"chain_muroknative", "", "false", "confirmed", "chain_muroknative",
       "transfer.confirmed"},
      {"mempool_v21", "", "true", "pending", "mempool_v21", "transfer.pending"},
      {"rejected", "", "false", "failed", "rejected", "transfer.failed"},
      {"not_found", "", "true", "pending", "not_found", "transfer.pending"},
      {"", "queued", "false", "sending", "queued", "transfer.pending"},
      {"", "", "false", "sending", "", "transfer.pending"},
  };
  char mark = 'a';
  for (const auto& c : cases) {
    // One intent per transaction: an intent records one transaction only.
    ClientTransferSubmission submission = matching(make_intent());
    // Each case needs its own txid, because recording is idempotent by txid and a repeated one
    // would return an earlier case's transfer.
    submission.built_txid = std::string(64, mark++);
    // Carries no txid, so the built one must end up on the transfer.
    const wallet::BroadcastStatus answer{{"accepted", {c.accepted}},
                                         {"location", {fmt::format("\"{}\"", c.location)}},
                                         {"state", {fmt::format("\"{}\"", c.node_state)}},
                                         {"reason", {R"("why")"}}};
    auto transfer = record_client_signed_transfer_submit(*service_, shop_.merchant.id, answer, submission);
    ASSERT_TRUE(transfer.has_value()) << c.location << ": " << transfer.error().message();
    EXPECT_EQ(transfer->txid, submission.built_txid);
    EXPECT_EQ(transfer->state, c.state) << c.location;
    EXPECT_EQ(transfer->last_status, c.last_status) << c.location;
    EXPECT_EQ(transfer->last_error, "why");
    // The confirmation time is set exactly when the state is "confirmed"; for the other states it
    // stays zero.
    EXPECT_EQ(transfer->confirmed_at.is_zero(), std::string_view(c.state) != "confirmed") << c.location;
    // Compares the stored row as well, so that the returned object cannot differ from what was
    // written.
    auto stored = get_transfer(service_->store(), transfer->id);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->state, c.state) << c.location;
    EXPECT_EQ(event_types(transfer->id), (std::vector<std::string>{"transfer.created", c.event})) << c.location;
  }

  // Neither the answer nor the submission names a transaction here, so there is nothing to record
  // the transfer under.
  ClientTransferSubmission no_txid = matching(make_intent());
  auto refused = record_client_signed_transfer_submit(*service_, shop_.merchant.id, {}, no_txid);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "accepted client-signed transfer did not return txid");
  // The txid is still missing, yet the wallet's message is expected: the wallet id is checked
  // first.
  no_txid.wallet_id = " ";
  EXPECT_EQ(common::testing::error_of(record_client_signed_transfer_submit(*service_, shop_.merchant.id, {}, no_txid))
                .message(),
            "wallet_id required to record client-signed transfer");
}

}  // namespace
}  // namespace tarvel::merchant
