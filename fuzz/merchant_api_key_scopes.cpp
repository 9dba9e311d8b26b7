// An API key's scope and address lists: two scope lists, a required scope, two address lists and a
// client address (length-prefixed parts, the client last). A list grants a scope, or admits an
// address, exactly when one of its parts does, so joining two lists with "," grants what either
// grants; "*" grants everything; and a list that ends with the client's own address admits it.

#include "common/strings.h"
#include "fuzz/fuzz.h"
#include "tarvel/merchant/api_key_policy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel::merchant;
  using tarvel::fuzz::FuzzInput;
  FuzzInput input(data, size);
  const std::string scopes_a(FuzzInput::text(input.short_part()));
  const std::string scopes_b(FuzzInput::text(input.short_part()));
  const std::string_view required = FuzzInput::text(input.short_part());
  const std::string ips_a(FuzzInput::text(input.short_part()));
  const std::string ips_b(FuzzInput::text(input.short_part()));
  const std::string client(FuzzInput::text(input.rest()));

  if (!common::trim_space(required).empty()) {
    FUZZ_CHECK(scope_allowed(scopes_a + "," + scopes_b, required) ==
               (scope_allowed(scopes_a, required) || scope_allowed(scopes_b, required)));
  }
  FUZZ_CHECK(scope_allowed(scopes_a + ",*", required));

  if (!common::trim_space(ips_a).empty() && !common::trim_space(ips_b).empty()) {
    FUZZ_CHECK(ip_allowed(ips_a + "," + ips_b, client) == (ip_allowed(ips_a, client) || ip_allowed(ips_b, client)));
  }
  if (!client.empty() && common::trim_space(client) == client && client.find(',') == std::string::npos) {
    FUZZ_CHECK(ip_allowed(ips_a + "," + client, client));
  }
  return 0;
}
