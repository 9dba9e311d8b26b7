// A stored preparation workflow: the reader never crashes, and what it accepts is written back in
// the one canonical form, which reads back to the same record (the same text again), so a workflow
// survives any number of passes that read and rewrite it.

#include <cmath>

#include "fuzz/fuzz.h"
#include "tarvel/merchant/payments/preparation_workflow.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tarvel::merchant::encode_preparation_workflow;
  using tarvel::merchant::unmarshal_preparation_workflow;
  const auto read = unmarshal_preparation_workflow(tarvel::fuzz::FuzzInput::text({data, size}));
  if (!read) {
    FUZZ_CHECK(!read.error().message().empty());
    return 0;
  }
  const auto written = encode_preparation_workflow(*read);
  if (!written) {
    // Only a fee safety the writer cannot represent is refused.
    FUZZ_CHECK(!std::isfinite(read->fee_safety));
    return 0;
  }
  const auto again = unmarshal_preparation_workflow(*written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(tarvel::fuzz::holds(encode_preparation_workflow(*again), *written));
  return 0;
}
