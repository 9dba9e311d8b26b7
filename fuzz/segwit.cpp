// Segwit version 0 addresses under the chain's human-readable part: an accepted text is,
// lower-cased, exactly the Bech32 text of version 0 and its 20-byte program.

#include "common/strings.h"
#include "fuzz/fuzz.h"
#include "tarvel/protocol/addr/address_test_support.h"
#include "tarvel/protocol/addr/segwit.h"
#include "tarvel/protocol/params/chain_params.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel::addr;
  static const std::string hrp = tarvel::params::active().bech32_hrp;
  const std::string_view text = tarvel::fuzz::FuzzInput::text({data, size});
  const auto program = decode_segwit_v0(hrp, text);
  if (program) FUZZ_CHECK(testing::segwit_text(hrp, 0, *program) == common::to_lower(text));
  return 0;
}
