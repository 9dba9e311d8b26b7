// The "n" parameter of the dashboard's coinbase and pool listings, read from a raw query string.
// Whatever the bytes, the counts stay inside their caps and "bad n" is the only refusal.

#include "common/form_input.h"
#include "fuzz/fuzz.h"
#include "tarvel/node/dashboard/dashboard_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace dashboard = tarvel::dashboard;
  const auto n = common::query_value(tarvel::fuzz::FuzzInput::text({data, size}), "n");
  auto coinbases = dashboard::coinbase_count(n);
  if (coinbases) {
    FUZZ_CHECK(*coinbases >= 1 && *coinbases <= dashboard::kMaxCoinbaseCount);
  } else {
    FUZZ_CHECK(coinbases.error().message() == dashboard::kBadCountError);
  }
  const std::size_t listed = dashboard::mempool_listing_limit(n);
  FUZZ_CHECK(listed >= 1 && listed <= dashboard::kMaxMempoolListing);
  return 0;
}
