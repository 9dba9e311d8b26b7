// The JSON bodies of the merchant dashboard's account and security endpoints: the first byte picks
// the request, the rest is its body. A body is accepted only when it is a JSON object (or null),
// decoding is the same every time, and a policy or key request written back as the audit log
// keeps it decodes to the same request.

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "fuzz/fuzz.h"
#include "tarvel/merchant/service/account_requests.h"

namespace {

using namespace tarvel::merchant;

template <typename T>
void check_decoding(std::string_view body) {
  T first{};
  if (!decode_request(body, first)) return;
  auto document = common::json::parse(body);
  FUZZ_CHECK(document && (document->is_object() || document->is_null()));
  T again{};
  FUZZ_CHECK(decode_request(body, again).has_value());
  if constexpr (std::is_same_v<T, MerchantPolicyRequest> || std::is_same_v<T, APIKeyCreateRequest>) {
    FUZZ_CHECK(first == again);
    auto written = common::to_json(first);
    FUZZ_CHECK(written.has_value());
    T read_back{};
    FUZZ_CHECK(decode_request(*written, read_back).has_value());
    FUZZ_CHECK(read_back == first);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarvel::fuzz::FuzzInput input(data, size);
  const std::uint8_t kind = input.u8();
  const std::string_view body = tarvel::fuzz::FuzzInput::text(input.rest());
  switch (kind % 10) {
    case 0: check_decoding<BootstrapOwnerRequest>(body); break;
    case 1: check_decoding<ReverifyRequest>(body); break;
    case 2: check_decoding<StepUpRequest>(body); break;
    case 3: check_decoding<CreateUserRequest>(body); break;
    case 4: check_decoding<Setup2FARequest>(body); break;
    case 5: check_decoding<RequestEmailTokenRequest>(body); break;
    case 6: check_decoding<ConfirmEmailTokenRequest>(body); break;
    case 7: check_decoding<BeneficiaryRequest>(body); break;
    case 8: check_decoding<MerchantPolicyRequest>(body); break;
    default: check_decoding<APIKeyCreateRequest>(body); break;
  }
  return 0;
}
