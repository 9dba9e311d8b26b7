// Base58 and Base58Check: an accepted text is exactly what the tests' independent encoder
// (repeated division of the big-endian number) writes for the decoded bytes, and the checked
// form's parts add up to the decoded length. Texts longer than a ring address are skipped, as
// every caller bounds them before this quadratic decoder runs.

#include "fuzz/fuzz.h"
#include "tarvel/protocol/addr/address_test_support.h"
#include "tarvel/protocol/addr/base58.h"
#include "tarvel/protocol/addr/ring_address.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel::addr;
  if (size > kRingAddressLength) return 0;
  const std::string_view text = tarvel::fuzz::FuzzInput::text({data, size});
  const auto decoded = decode_base58(text);
  if (!decoded) return 0;
  FUZZ_CHECK(testing::encode_base58(*decoded) == text);

  const auto checked = decode_base58_check(text);
  if (checked) FUZZ_CHECK(testing::encode_base58_check(checked->version, checked->payload) == text);
  return 0;
}
