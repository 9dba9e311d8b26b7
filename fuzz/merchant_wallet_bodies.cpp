// The wallet creation and address check bodies of the merchant API, read as the handlers read them
// (the first JSON value only). The first byte picks the body. Property: what a body reads to,
// written back as JSON, reads to the same fields again; the mnemonic lands in its zeroing buffer
// whole.

#include "common/json_view.h"
#include "common/json_writer.h"
#include "common/secret_input.h"
#include "fuzz/fuzz.h"
#include "tarvel/merchant/routes/merchant_endpoints.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel::merchant;
  using tarvel::fuzz::FuzzInput;
  namespace jv = common::json_view;
  FuzzInput input(data, size);
  const bool wallet = input.flag();
  const auto value = jv::read_first(FuzzInput::text(input.rest()));
  if (!value) return 0;
  if (!wallet) {
    std::string address;
    if (!read_address_check(*value, address)) return 0;
    const std::string again_text = common::to_json(std::map<std::string, std::string>{{"address", address}}).value();
    std::string again;
    FUZZ_CHECK(read_address_check(jv::parse(again_text).value(), again).has_value() && again == address);
    return 0;
  }
  CreateWalletRequest request;
  if (!read_create_wallet_request(*value, request)) return 0;
  common::JsonWriter writer;
  writer.begin_object()
      .field("label", request.label)
      .field("address", request.address)
      .field("kind", request.kind)
      .field("mode", request.mode)
      .field("mnemonic", std::string(request.mnemonic.view()))
      .field("unlock_for_balance", request.unlock_for_balance)
      .end_object();
  const auto written = writer.finish();
  if (!written) return 0;  // text that JSON cannot carry
  CreateWalletRequest again;
  FUZZ_CHECK(read_create_wallet_request(jv::parse(*written).value(), again).has_value());
  FUZZ_CHECK(again.label == request.label && again.address == request.address && again.kind == request.kind &&
             again.mode == request.mode && again.unlock_for_balance == request.unlock_for_balance &&
             again.mnemonic == request.mnemonic);
  return 0;
}
