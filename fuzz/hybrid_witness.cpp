// The hybrid entry list: an accepted list re-encodes to exactly its input, and the scan without
// copies accepts the same inputs.

#include "fuzz/fuzz.h"
#include "tarvel/protocol/wire/hybrid.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel::wire;
  const common::ByteSpan bytes(data, size);
  const auto entries = scan_hybrid(bytes, true);
  const auto scanned = scan_hybrid(bytes, false);
  FUZZ_CHECK(entries.has_value() == scanned.has_value());
  if (!entries) {
    FUZZ_CHECK(entries.error().message() == scanned.error().message());
    return 0;
  }
  FUZZ_CHECK(scanned->empty());
  common::ByteWriter again;
  write_hybrid(again, *entries);
  FUZZ_CHECK(again.view() == common::Bytes(bytes.begin(), bytes.end()));
  return 0;
}
