// The version reader: only 22, 26 and 58 bytes read; each field comes from its offset when the
// payload holds it and reads as zero otherwise.

#include <algorithm>

#include "fuzz/fuzz.h"
#include "tarvel/p2p/version_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel::p2p;
  const common::ByteSpan payload(data, size);
  const auto version = read_version(payload);
  if (!version) {
    FUZZ_CHECK(size != 22 && size != 26 && size != kVersionPayloadSize);
    return 0;
  }
  const auto u32_at = [&](std::size_t at) {
    return std::uint32_t(data[at]) | std::uint32_t(data[at + 1]) << 8 | std::uint32_t(data[at + 2]) << 16 |
           std::uint32_t(data[at + 3]) << 24;
  };
  FUZZ_CHECK(version->protocol == u32_at(0));
  FUZZ_CHECK(version->chain_tag == (size >= 26 ? u32_at(22) : 0));
  if (size == kVersionPayloadSize) {
    FUZZ_CHECK(std::ranges::equal(version->genesis, payload.subspan(26)));
  } else {
    FUZZ_CHECK(version->genesis == tarvel::hash::Hash{});
  }
  return 0;
}
