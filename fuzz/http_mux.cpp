// The HTTP multiplexer's path cleaning and matching. A cleaned path begins with "/", holds no empty,
// "." or ".." segment, is its own cleaned form, and keeps the final "/" of the input; the pattern it
// matches is the longest registered one that owns it; escaping a path leaves no byte a request
// line cannot carry and decodes back to the path.

#include <string>

#include "common/http_mux.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tarvel::fuzz::FuzzInput;
  FuzzInput input(data, size);
  static const common::http::Mux mux = [] {
    common::http::Mux m;
    for (const char* pattern : {"/", "/api/", "/api/v1/", "/api/v1/wallets", "/downloads/x/", "/a"}) {
      m.handle(pattern, [](common::http::Exchange&) {});
    }
    return m;
  }();
  const std::string_view path = FuzzInput::text(input.rest());

  const std::string clean = common::http::clean_path(path);
  FUZZ_CHECK(clean.starts_with('/'));
  FUZZ_CHECK(common::http::clean_path(clean) == clean);
  FUZZ_CHECK(clean.find("//") == std::string::npos);
  FUZZ_CHECK(clean.find("/./") == std::string::npos && !clean.ends_with("/."));
  FUZZ_CHECK(clean.find("/../") == std::string::npos && !clean.ends_with("/.."));
  if (path.ends_with('/')) FUZZ_CHECK(clean.ends_with('/'));

  const std::string* pattern = mux.match(clean);
  FUZZ_CHECK(pattern != nullptr);  // "/" owns every clean path
  FUZZ_CHECK(pattern->ends_with('/') ? clean.starts_with(*pattern) : clean == *pattern);
  for (const char* longer : {"/api/v1/", "/downloads/x/"}) {
    if (clean.starts_with(longer)) FUZZ_CHECK(pattern->size() >= std::string_view(longer).size());
  }

  const std::string escaped = common::http::escape_path(path);
  for (const char c : escaped) FUZZ_CHECK(c > 0x20 && c < 0x7f && c != '?' && c != '#');
  common::http::Request request;
  request.path = escaped;
  FUZZ_CHECK(common::http::decoded_path(request) == path);
  return 0;
}
