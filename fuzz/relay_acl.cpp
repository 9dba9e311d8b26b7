// Access-list files: every node id read appears in the text as its hex, and the list written back
// one id per line reads to the same set.

#include <string>

#include "common/hex.h"
#include "common/strings.h"
#include "fuzz/fuzz.h"
#include "tarvel/relay/identity.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto ids = tarvel::relay::parse_acl(text);
  if (!ids) return 0;
  const std::string lower = common::to_lower(text);
  std::string written;
  for (const auto& id : *ids) {
    const std::string hex = common::to_hex(id);
    FUZZ_CHECK(lower.find(hex) != std::string::npos);
    written += hex + "\n";
  }
  FUZZ_CHECK(tarvel::fuzz::holds(tarvel::relay::parse_acl(written), *ids));
  return 0;
}
