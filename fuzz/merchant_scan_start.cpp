// The public output feed's "start" query parameter. Properties: a start that reads back is the
// decimal text of itself, so the query "start=<it>" reads to it again; its aligned window begins at a
// multiple of 2048 at most 2047 below it.

#include <string>

#include "fuzz/fuzz.h"
#include "tarvel/merchant/routes/client_scan_feed.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel::merchant;
  const std::string_view query = tarvel::fuzz::FuzzInput::text(common::ByteSpan(data, size));
  const std::uint64_t start = requested_scan_start(query);
  FUZZ_CHECK(requested_scan_start("start=" + std::to_string(start)) == start);
  const std::uint64_t aligned = aligned_scan_start(start);
  FUZZ_CHECK(aligned % kScanWindow == 0 && aligned <= start && start - aligned < kScanWindow);
  return 0;
}
