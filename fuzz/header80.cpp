// Headers from peers: exactly 80 bytes are accepted and re-serialise to the input.

#include "fuzz/fuzz.h"
#include "tarvel/state/chain/sync_queries.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto header = tarvel::chain::parse_header80(common::ByteSpan(data, size));
  FUZZ_CHECK(header.has_value() == (size == tarvel::pow::kHeaderSize));
  if (!header) return 0;
  const auto written = header->serialize();
  FUZZ_CHECK(std::equal(written.begin(), written.end(), data, data + size));
  return 0;
}
