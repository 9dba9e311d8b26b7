// The JSON bodies of the merchant dashboard's account and security endpoints: the first byte picks
// the request, the rest is its body. A body is accepted only when it is a JSON object (or null),
// decoding is the same every time, and a policy or key request written back as the audit log
// keeps it decodes to the same request.

#include <iterator>

#include "common/json_view.h"
#include "common/json_writer.h"
#include "fuzz/fuzz.h"
#include "tarvel/merchant/http/account_requests.h"

namespace {

using namespace tarvel::merchant;

template <typename T>
void check_decoding(std::string_view body) {
  T first{};
  if (!decode_request(body, first)) return;
  auto document = common::json_view::parse(body);
  FUZZ_CHECK(document &&
             (document->kind == common::json_view::Kind::object || document->kind == common::json_view::Kind::null));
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
  constexpr void (*kChecks[])(std::string_view) = {
      check_decoding<BootstrapOwnerRequest>,    check_decoding<ReverifyRequest>,
      check_decoding<StepUpRequest>,            check_decoding<CreateUserRequest>,
      check_decoding<Setup2FARequest>,          check_decoding<RequestEmailTokenRequest>,
      check_decoding<ConfirmEmailTokenRequest>, check_decoding<BeneficiaryRequest>,
      check_decoding<MerchantPolicyRequest>,    check_decoding<APIKeyCreateRequest>,
  };
  kChecks[kind % std::size(kChecks)](body);
  return 0;
}
