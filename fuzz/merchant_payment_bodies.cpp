// The payment bodies of the merchant API, read as the handlers read them (the first JSON value
// only): the intent creation, the scanner's output report and the address-pool request. The first
// byte picks the body. Properties: what a body reads to, written back as JSON, reads to the same
// fields again (the intent's metadata as its compacted raw text); pool entries that pass the check are
// ring addresses in lower case, one per entry, with their indexes kept.

#include "common/json_view.h"
#include "common/json_writer.h"
#include "fuzz/fuzz.h"
#include "tarvel/merchant/payments/merchant_wallets.h"
#include "tarvel/merchant/payments/payment_intents.h"
#include "tarvel/merchant/payments/scanner_reports.h"
#include "tarvel/merchant/routes/address_pool_admin.h"
#include "tarvel/protocol/addr/ring_address.h"

namespace {

using namespace tarvel::merchant;
namespace jv = common::json_view;

template <typename T>
bool read_again(const common::Result<std::string>& written, T& again) {
  if (!written) return false;  // text that JSON cannot carry
  auto value = jv::parse(*written);
  FUZZ_CHECK(value.has_value());
  FUZZ_CHECK(jv::decode(*value, again).has_value());
  return true;
}

void intent_body(jv::Value value) {
  CreatePaymentIntentRequest request;
  if (!jv::decode(value, request)) return;
  CreatePaymentIntentRequest again;
  if (!read_again(common::to_json(request), again)) return;
  FUZZ_CHECK(again.wallet_id == request.wallet_id && again.amount == request.amount &&
             again.currency == request.currency && again.order_ref == request.order_ref &&
             again.expires_in_sec == request.expires_in_sec && again.dedicated_wallet == request.dedicated_wallet);
  // Raw JSON is written compacted, as Go compacts a json.RawMessage.
  FUZZ_CHECK(again.metadata == common::to_json(common::RawJson{request.metadata.value_or("null")}).value());
}

void scanner_body(jv::Value value) {
  ScannerOutputBody report;
  if (!jv::decode(value, report)) return;
  common::JsonWriter writer;
  writer.begin_object()
      .field("receive_address", report.receive_address)
      .field("subaddress_index", report.subaddress_index)
      .field("txid", report.txid)
      .field("gidx", report.gidx)
      .field("amount", report.amount)
      .end_object();
  ScannerOutputBody again;
  if (!read_again(writer.finish(), again)) return;
  FUZZ_CHECK(again.receive_address == report.receive_address && again.subaddress_index == report.subaddress_index &&
             again.txid == report.txid && again.gidx == report.gidx && again.amount == report.amount);
}

void pool_body(jv::Value value) {
  AddressPoolBody body;
  if (!jv::decode(value, body)) return;
  auto entries = checked_pool_entries(body);
  if (!entries) return;
  FUZZ_CHECK(entries->size() == body.entries.size());
  for (std::size_t i = 0; i < entries->size(); ++i) {
    const AddressPoolEntry& entry = (*entries)[i];
    FUZZ_CHECK(entry.derived_receive_index == body.entries[i].derived_receive_index);
    FUZZ_CHECK(tarvel::addr::decode_ring_address(&merchant_chain_params(), entry.address).has_value());
    for (const char c : entry.address) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tarvel::fuzz::FuzzInput;
  FuzzInput input(data, size);
  const std::uint8_t selector = input.u8() % 3;
  const auto value = jv::read_first(FuzzInput::text(input.rest()));
  if (!value) return 0;
  switch (selector) {
    case 0: intent_body(*value); break;
    case 1: scanner_body(*value); break;
    default: pool_body(*value); break;
  }
  return 0;
}
