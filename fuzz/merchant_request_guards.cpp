// The merchant API's reading of a request: the presented token from the X-API-Key and
// Authorization headers, the scope its method and path need, and the segments of its path after a
// prefix. The token is never padded with white space and is the key header's whenever that is not
// blank; the scope is one of the API's scopes; the segments joined by "/" give back the path's tail.

#include <set>
#include <string>

#include "common/strings.h"
#include "fuzz/fuzz.h"
#include "tarvel/merchant/http/guards.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel::merchant;
  using tarvel::fuzz::FuzzInput;
  FuzzInput input(data, size);
  const std::string_view key = FuzzInput::text(input.short_part());
  const std::string_view authorization = FuzzInput::text(input.short_part());
  const std::string_view method = FuzzInput::text(input.short_part());
  const std::string_view prefix = FuzzInput::text(input.short_part());
  const std::string_view path = FuzzInput::text(input.rest());

  common::http::Request request;
  request.headers.add("X-API-Key", key);
  request.headers.add("Authorization", authorization);
  const std::string token = subtle_token(request);
  FUZZ_CHECK(common::trim_space(token) == token);
  if (!common::trim_space(key).empty()) FUZZ_CHECK(token == common::trim_space(key));
  if (common::trim_space(key).empty() && !token.empty()) FUZZ_CHECK(authorization.find(token) != std::string::npos);

  static const std::set<std::string> kScopes = {"transfer.quote", "transfer.write", "transfer.read", "wallet.write",
                                                "wallet.read",    "webhook.write",  "webhook.read",  "scanner.write",
                                                "intent.write"};
  FUZZ_CHECK(kScopes.contains(required_api_scope(method, path)));

  std::string_view tail = path.starts_with(prefix) ? path.substr(prefix.size()) : path;
  while (tail.starts_with('/')) tail.remove_prefix(1);
  while (tail.ends_with('/')) tail.remove_suffix(1);
  const auto segments = split_tail(path, prefix);
  std::string joined;
  for (std::size_t i = 0; i < segments.size(); ++i) joined += (i == 0 ? "" : "/") + segments[i];
  FUZZ_CHECK(joined == tail);
  return 0;
}
