// The hybrid ring witness: the structure check, the member count and the key image reader agree
// on every input the structure check accepts.

#include <algorithm>

#include "fuzz/fuzz.h"
#include "tarvel/protocol/wire/compact_size.h"
#include "tarvel/protocol/wire/ring_witness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel::wire;
  const common::ByteSpan bytes(data, size);
  const auto count = ring_member_count(bytes);
  const auto key_image = extract_ring_key_image(bytes);
  if (count) FUZZ_CHECK(*count >= kMinRingMembers && *count <= kMaxRingMembers);
  if (!cheap_check_hybrid_ring(bytes)) return 0;

  FUZZ_CHECK(count.has_value() && key_image.has_value());
  const std::size_t key_image_at = 4 + compact_size_length(*count);
  FUZZ_CHECK(std::equal(key_image->begin(), key_image->end(), bytes.begin() + std::ptrdiff_t(key_image_at)));
  FUZZ_CHECK(std::any_of(key_image->begin(), key_image->end(), [](std::uint8_t b) { return b != 0; }));
  return 0;
}
