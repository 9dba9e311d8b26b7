// The bodies of the client-transfer and wallet authorization endpoints, read as the handlers read
// them (the first JSON value only), and the signed transaction a submit carries. The first byte
// picks what is read. Properties: what a body reads to, written back as JSON, reads to the same
// fields again; the relayed hex is the given hex with its blanks and line breaks dropped, and a
// base64 fallback is taken only without hex and gives lower-case hex of the decoded bytes.

#include "common/base64.h"
#include "common/hex.h"
#include "common/json_view.h"
#include "common/json_writer.h"
#include "common/strings.h"
#include "fuzz/fuzz.h"
#include "tarvel/merchant/http/client_transfer_requests.h"
#include "tarvel/merchant/routes/wallet_auth.h"

namespace {

using namespace tarvel::merchant;
namespace jv = common::json_view;

// Adds the ten fields that a submit body and a transfer record share under the same keys. The
// caller must have opened the object and must close it afterwards. The built transaction's id, fee
// and weight are left to the callers, because the two forms name them differently ("built_txid"
// against "txid").
void write_submission(common::JsonWriter& w, const ClientTransferSubmission& s) {
  w.field("wallet_id", s.wallet_id)
      .field("to_address", s.to_address)
      .field("amount", s.amount)
      .field("memo", s.memo)
      .field("fee_mode", s.fee_mode)
      .field("fee_safety", s.fee_safety)
      .field("max_auto_fee", s.max_auto_fee)
      .field("idempotency_key", s.idempotency_key)
      .field("transfer_intent_id", s.transfer_intent_id)
      .field("transfer_intent_hash", s.transfer_intent_hash);
}

// Compares more than write_submission writes: raw_tx_hex, client_signer and the built_ fields
// count too, so a caller that does not write one of them relies on both reads giving it the same
// value. A field added to the round trip has to be added here as well, or a loss of it goes
// unnoticed.
bool same_submission(const ClientTransferSubmission& a, const ClientTransferSubmission& b) {
  return a.wallet_id == b.wallet_id && a.to_address == b.to_address && a.amount == b.amount && a.memo == b.memo &&
         a.fee_mode == b.fee_mode && a.fee_safety == b.fee_safety && a.max_auto_fee == b.max_auto_fee &&
         a.idempotency_key == b.idempotency_key && a.raw_tx_hex == b.raw_tx_hex && a.built_txid == b.built_txid &&
         a.built_fee == b.built_fee && a.built_vweight == b.built_vweight && a.client_signer == b.client_signer &&
         a.transfer_intent_id == b.transfer_intent_id && a.transfer_intent_hash == b.transfer_intent_hash;
}

// `written` (a finished writer's text) read by `read` into a fresh record.
template <typename T, typename Read>
T reread(const std::string& written, Read read) {
  // Value-initialized, so a field the reader leaves alone shows up as its default and not as
  // something left over from the first read.
  T again{};
  FUZZ_CHECK(read(jv::parse(written).value(), again).has_value());
  return again;
}

// An intent body that is refused has nothing to check. An accepted one is written under the same
// five keys, read again and compared field by field.
void intent_body(std::string_view text) {
  const auto value = jv::read_first(text);
  TransferIntentRequest request;
  if (!value || !read_transfer_intent_request(*value, request)) return;
  common::JsonWriter w;
  w.begin_object()
      .field("wallet_id", request.wallet_id)
      .field("to_address", request.to_address)
      .field("amount", request.amount)
      .field("memo", request.memo)
      .field("max_auto_fee", request.max_auto_fee)
      .end_object();
  const auto written = w.finish();
  if (!written) return;  // text that JSON cannot carry
  const auto again = reread<TransferIntentRequest>(*written, read_transfer_intent_request);
  FUZZ_CHECK(again.wallet_id == request.wallet_id && again.to_address == request.to_address &&
             again.amount == request.amount && again.memo == request.memo &&
             again.max_auto_fee == request.max_auto_fee);
}

// The submission's own raw_tx_hex is never written from the submission. Since same_submission
// compares it, the second read has to arrive at it again from the fields written here.
void submit_body(std::string_view text) {
  const auto value = jv::read_first(text);
  ClientTransferSubmitRequest request;
  if (!value || !read_client_transfer_submit(*value, request)) return;
  common::JsonWriter w;
  w.begin_object()
      .field("raw_tx_hex", request.raw_tx_hex)
      .field("raw_tx_b64", request.raw_tx_b64)
      .field("client_signer", request.submission.client_signer)
      .field("built_txid", request.submission.built_txid)
      .field("built_fee", request.submission.built_fee)
      .field("built_vweight", request.submission.built_vweight)
      .field("client_signed", request.client_signed);
  // Continues the object opened above, so it must come before end_object.
  write_submission(w, request.submission);
  w.end_object();
  const auto written = w.finish();
  if (!written) return;
  const auto again = reread<ClientTransferSubmitRequest>(*written, read_client_transfer_submit);
  FUZZ_CHECK(again.raw_tx_hex == request.raw_tx_hex && again.raw_tx_b64 == request.raw_tx_b64 &&
             again.client_signed == request.client_signed && same_submission(again.submission, request.submission));
}

// A record carries the built transaction as "txid", "fee" and "vweight", which land in the same
// built_ fields that a submit body fills from longer keys.
void record_body(std::string_view text) {
  const auto value = jv::read_first(text);
  ClientTransferSubmission record;
  if (!value || !read_client_transfer_record(*value, record)) return;
  common::JsonWriter w;
  w.begin_object()
      .field("txid", record.built_txid)
      .field("fee", record.built_fee)
      .field("vweight", record.built_vweight);
  write_submission(w, record);
  w.end_object();
  const auto written = w.finish();
  if (!written) return;
  // Neither raw_tx_hex nor client_signer was written, so this holds only if both reads leave them
  // with equal values.
  FUZZ_CHECK(same_submission(reread<ClientTransferSubmission>(*written, read_client_transfer_record), record));
}

void authorize_body(std::string_view text) {
  const auto value = jv::read_first(text);
  WalletAuthAnswer answer;
  if (!value || !read_wallet_auth_answer(*value, answer)) return;
  common::JsonWriter w;
  w.begin_object()
      .field("wallet_id", answer.wallet_id)
      .field("address", answer.address)
      .field("challenge_id", answer.challenge_id)
      .field("wallet_auth_pub", answer.wallet_auth_pub)
      .field("wallet_auth_verifier", std::string(answer.wallet_auth_verifier.view()))
      .field("signature", answer.signature)
      .field("scopes", answer.scopes)
      .end_object();
  const auto written = w.finish();
  if (!written) return;
  // Filled in place instead of through reread, whose return by value needs a type that can be
  // moved or copied.
  WalletAuthAnswer again;
  FUZZ_CHECK(read_wallet_auth_answer(jv::parse(*written).value(), again).has_value());
  FUZZ_CHECK(again.wallet_id == answer.wallet_id && again.address == answer.address &&
             again.challenge_id == answer.challenge_id && again.wallet_auth_pub == answer.wallet_auth_pub &&
             again.wallet_auth_verifier.view() == answer.wallet_auth_verifier.view() &&
             again.signature == answer.signature && again.scopes == answer.scopes);
}

// The hex as the relay should see it, computed apart from the code under test.
std::string cleaned(std::string_view hex) {
  // Trimming comes before the prefix test, so " 0xab" loses its "0x" too. Only one lower-case "0x"
  // is dropped; "0Xab" stays whole.
  hex = common::trim_space(hex);
  if (hex.starts_with("0x")) hex.remove_prefix(2);
  std::string out;
  for (const char c : hex) {
    // Letter case, inner tabs and characters that are not hex digits all pass through: "0xAB c\nd"
    // becomes "ABcd".
    if (c != '\r' && c != '\n' && c != ' ') out += c;
  }
  return out;
}

// Checks the three outcomes in turn: hex taken as given, both inputs refused, and the base64
// fallback.
void raw_transaction(std::string_view hex, std::string_view base64) {
  const auto raw = submitted_raw_tx(hex, base64);
  const std::string expected = cleaned(hex);
  // Hex with anything left after cleaning must win, whatever the base64 holds and even if it is
  // not valid hex. A bare "0x" cleans to nothing and so falls through to the base64 checks.
  if (!expected.empty()) {
    FUZZ_CHECK(raw.has_value() && !raw->from_base64 && raw->hex == expected);
    return;
  }
  if (!raw) {
    // Together these two lines demand exactly one of the errors: the missing one when the base64
    // is blank, the bad base64 one when it is not.
    FUZZ_CHECK(raw.error().is(kRawTxMissingError) == common::trim_space(base64).empty());
    FUZZ_CHECK(raw.error().is(kBadRawTxBase64Error) != common::trim_space(base64).empty());
    return;
  }
  FUZZ_CHECK(raw->from_base64);
  const auto bytes = common::from_hex(raw->hex);
  // Encoding the decoded bytes again pins the exact spelling, so upper-case digits would fail
  // here. For "q80=" the hex must be "abcd".
  FUZZ_CHECK(bytes.has_value() && common::to_hex(*bytes) == raw->hex);
  FUZZ_CHECK(tarvel::fuzz::holds(common::Base64::standard().decode(common::trim_space(base64)), *bytes));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tarvel::fuzz::FuzzInput;
  FuzzInput input(data, size);
  // The remainder selects the check, so a first byte of 7 reads a record; the default case is
  // reached only by remainder 4.
  switch (input.u8() % 5) {
    case 0:
      intent_body(FuzzInput::text(input.rest()));
      break;
    case 1:
      submit_body(FuzzInput::text(input.rest()));
      break;
    case 2:
      record_body(FuzzInput::text(input.rest()));
      break;
    case 3:
      authorize_body(FuzzInput::text(input.rest()));
      break;
    default: {
      // Taken in its own statement because the order in which call arguments are evaluated is
      // unspecified, and the hex part must be consumed before rest() takes what follows.
      const std::string_view hex = FuzzInput::text(input.short_part());
      raw_transaction(hex, FuzzInput::text(input.rest()));
    }
  }
  return 0;
}
