// The address inspector never fails: every text gives a report and its JSON; a report that calls
// the address usable names a ring address the decoder accepts, and a refused one says why.

#include "common/strings.h"
#include "fuzz/fuzz.h"
#include "tarvel/protocol/addr/inspect.h"
#include "tarvel/protocol/addr/ring_address.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel::addr;
  static const tarvel::params::ChainParams params = tarvel::params::active();
  const std::string_view text = tarvel::fuzz::FuzzInput::text({data, size});
  const AddressInfo info = inspect_address(&params, text);
  const std::string json = address_info_json(info);
  FUZZ_CHECK(!json.empty() && json.front() == '{' && json.back() == '}');
  FUZZ_CHECK(info.ok != !info.error.empty());
  if (info.ok) FUZZ_CHECK(decode_ring_address(&params, common::trim_space(text)).has_value());
  return 0;
}
