// The genesis description, as read from genesis.json or fetched from a genesis URL. Whatever the
// bytes, decoding either fails or gives a record that encodes to a text decoding to the same record.

#include <string>

#include "fuzz/fuzz.h"
#include "tarvel/state/chain/genesis_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tarvel::fuzz::FuzzInput::text({data, size});
  auto decoded = tarvel::chain::decode_genesis_json(text);
  if (!decoded) {
    const std::string& message = decoded.error().message();
    FUZZ_CHECK(message.starts_with("invalid json at byte ") || message.starts_with("json: cannot unmarshal "));
    return 0;
  }
  const std::string encoded = tarvel::chain::encode_genesis_json(*decoded);
  FUZZ_CHECK(!encoded.ends_with('\n'));
  FUZZ_CHECK(tarvel::fuzz::holds(tarvel::chain::decode_genesis_json(encoded), *decoded));
  return 0;
}
