// Ring addresses: an accepted text is, lower-cased, exactly the address the encoder writes for the
// key it carries.

#include "common/strings.h"
#include "fuzz/fuzz.h"
#include "tarvel/protocol/addr/ring_address.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel::addr;
  static const tarvel::params::ChainParams params = tarvel::params::active();
  const std::string_view text = tarvel::fuzz::FuzzInput::text({data, size});
  const auto key = decode_ring_address(&params, text);
  if (!key) return 0;
  FUZZ_CHECK(key->size() == kMlKem768PublicKeyBytes);
  FUZZ_CHECK(encode_ring_address(&params, *key) == common::to_lower(text));
  return 0;
}
