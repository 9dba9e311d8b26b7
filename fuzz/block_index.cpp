// Block index records: exactly 80 bytes are accepted, and every field of them is kept, so the
// record re-encodes to the input and keeps the hash it was read under.

#include "fuzz/fuzz.h"
#include "tarvel/state/chain/block_index.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel::chain;
  Hash key;
  key.fill(0x5A);
  const auto record = decode_bi(common::ByteSpan(data, size), key);
  FUZZ_CHECK(record.has_value() == (size == kBlockIndexRecordSize));
  if (!record) return 0;
  const auto written = encode_bi(*record);
  FUZZ_CHECK(std::equal(written.begin(), written.end(), data, data + size));
  FUZZ_CHECK(record->hash == key);
  return 0;
}
