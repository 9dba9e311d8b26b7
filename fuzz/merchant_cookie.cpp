// The Cookie header lines of a merchant-service request (the input's lines): a cookie found holds
// only cookie value bytes; none is found when the name does not occur; and a well-formed cookie on
// a line before the others is the one found.

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "tarvel/merchant/accounts/cookies.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tarvel::merchant::first_cookie;
  const std::string_view text = tarvel::fuzz::FuzzInput::text(common::ByteSpan(data, size));
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  common::http::Headers headers;
  for (std::string_view line : lines) headers.add("Cookie", line);

  constexpr std::string_view kName = "tarvel_dashboard_session";
  const auto found = first_cookie(headers, kName);
  if (found) {
    const auto value_byte = [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; };
    FUZZ_CHECK(std::ranges::all_of(*found, value_byte));
  }
  if (text.find(kName) == std::string_view::npos) FUZZ_CHECK(!found);

  common::http::Headers first;
  first.add("Cookie", std::string(kName) + "=token");
  for (std::string_view line : lines) first.add("Cookie", line);
  FUZZ_CHECK(first_cookie(first, kName) == "token");
  return 0;
}
