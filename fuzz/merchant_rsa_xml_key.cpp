// An RSA public key in XML (the input): a key that parses has a modulus of at least 128 bytes and an
// exponent of at least 3 that a signed 64-bit integer holds; a refusal is one of the four texts.

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

#include "fuzz/fuzz.h"
#include "tarvel/merchant/chainview/vorn_heartbeat.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel::merchant;
  auto key = parse_rsa_xml_public_key(tarvel::fuzz::FuzzInput::text(common::ByteSpan(data, size)));
  if (!key) {
    constexpr std::array<std::string_view, 4> kRefusals = {"bad rsa public key xml", "bad rsa modulus",
                                                           "bad rsa exponent", "weak rsa exponent"};
    FUZZ_CHECK(std::ranges::find(kRefusals, key.error().message()) != kRefusals.end());
    return 0;
  }
  FUZZ_CHECK(key->modulus.size() >= 128);
  FUZZ_CHECK(key->exponent >= 3);
  FUZZ_CHECK(key->exponent <= std::uint64_t(std::numeric_limits<std::int64_t>::max()));
  return 0;
}
