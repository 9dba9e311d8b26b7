// The readers of the wallet's shortfall and fee-cap texts: whatever a text holds,
// each reader either finds nothing or numbers that the written layout gives back unchanged.

#include <fmt/format.h>

#include "fuzz/fuzz.h"
#include "tarvel/wallet/fee/fee_texts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel::wallet;
  const std::string_view text = tarvel::fuzz::FuzzInput::text({data, size});
  if (const auto found = parse_need_have(text)) {
    const auto again = parse_need_have(fmt::format("need={} have={}", found->need, found->have));
    FUZZ_CHECK(again && again->need == found->need && again->have == found->have);
    FUZZ_CHECK(text.find("need=") != std::string_view::npos);
  }
  if (const auto found = parse_auto_fee_exceeded(text)) {
    const auto again = parse_auto_fee_exceeded(auto_fee_exceeds_cap(found->fee, found->cap).message());
    FUZZ_CHECK(again && again->fee == found->fee && again->cap == found->cap);
  }
  (void)parse_u64(text);
  return 0;
}
