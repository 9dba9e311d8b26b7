// The body of a transfer quote and of a transfer creation, read as the handlers read it (the first
// JSON value only). Properties: what a body reads to, written back as JSON, reads to the same fields
// again; the request handed to the quote and the creation carries exactly the fields read; the fee
// settings made of it name a lower-case mode without blanks around it and keep a positive safety.

#include <cmath>

#include "common/json_view.h"
#include "common/json_writer.h"
#include "common/strings.h"
#include "fuzz/fuzz.h"
#include "tarvel/merchant/http/transfer_requests.h"

namespace {

using namespace tarvel::merchant;
namespace jv = common::json_view;

bool same(const CreateTransferRequest& a, const CreateTransferRequest& b) {
  return a.wallet_id == b.wallet_id && a.to_address == b.to_address && a.amount == b.amount &&
         a.fee_mode == b.fee_mode && a.manual_fee == b.manual_fee && a.fee_safety == b.fee_safety &&
         a.max_auto_fee == b.max_auto_fee && a.idempotency_key == b.idempotency_key && a.memo == b.memo;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tarvel::fuzz::FuzzInput;
  const auto value = jv::read_first(FuzzInput::text(common::ByteSpan(data, size)));
  if (!value) return 0;
  CreateTransferRequest request;
  if (!jv::decode(*value, request)) return 0;
  FUZZ_CHECK(std::isfinite(request.fee_safety));

  if (auto written = common::to_json(request)) {
    auto reparsed = jv::parse(*written);
    FUZZ_CHECK(reparsed.has_value());
    CreateTransferRequest again;
    FUZZ_CHECK(jv::decode(*reparsed, again).has_value());
    FUZZ_CHECK(same(again, request));
  }

  const TransferRequest order = request.for_merchant("mrc_fuzz");
  FUZZ_CHECK(order.merchant_id == "mrc_fuzz" && order.wallet_id == request.wallet_id &&
             order.to_address == request.to_address && order.amount == request.amount &&
             order.fee_mode == request.fee_mode && order.manual_fee == request.manual_fee &&
             order.fee_safety == request.fee_safety && order.max_auto_fee == request.max_auto_fee &&
             order.idempotency_key == request.idempotency_key && order.memo == request.memo);

  Config config;
  config.default_fee_safety = 1.25;
  const EffectiveFees fees = effective_fees(config, order);
  FUZZ_CHECK(!fees.mode.empty() && fees.mode == common::to_lower(common::trim_space(fees.mode)));
  FUZZ_CHECK(fees.safety > 0);
  return 0;
}
