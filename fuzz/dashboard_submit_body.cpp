// The body of the dashboard's raw transaction submit: hex text or a JSON object holding it. Whatever
// the bytes, decoding gives one transaction whose bytes were the whole input, or one of its three
// error texts.

#include <string>

#include "common/hex.h"
#include "fuzz/fuzz.h"
#include "tarvel/node/dashboard/dashboard_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace dashboard = tarvel::dashboard;
  auto tx = dashboard::decode_submit_body(std::string(tarvel::fuzz::FuzzInput::text({data, size})));
  if (!tx) {
    const std::string& message = tx.error().message();
    FUZZ_CHECK(message == dashboard::kEmptyBodyError || message == dashboard::kBadHexError ||
               message == dashboard::kBadTxError);
    return 0;
  }
  // The bare hex of what was read decodes to the same transaction.
  const common::Bytes bytes = tx->serialize(true);
  auto again = dashboard::decode_submit_body(common::to_hex(bytes));
  FUZZ_CHECK(again.has_value() && again->serialize(true) == bytes);
  return 0;
}
