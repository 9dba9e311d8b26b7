// Go duration text: a parsed duration prints to a text that parses back to the same value.

#include "common/duration.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = common::parse_duration(tarvel::fuzz::FuzzInput::text({data, size}));
  if (parsed) FUZZ_CHECK(tarvel::fuzz::holds(common::parse_duration(common::format_duration(*parsed)), *parsed));
  return 0;
}
