// Stored UTXO entries: an accepted entry re-encodes to an entry that reads back the same, and to
// the input's own leading bytes but for the flag byte (any value other than 1 reads as 0) and the
// bytes after it, which the reader ignores.

#include "fuzz/fuzz.h"
#include "tarvel/state/utxo/entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel::utxo;
  const common::ByteSpan bytes(data, size);
  const auto entry = decode_entry(bytes);
  if (!entry) return 0;
  const common::Bytes written = encode_entry(*entry);
  FUZZ_CHECK(tarvel::fuzz::holds(decode_entry(written), *entry));
  FUZZ_CHECK(written.size() <= size);
  FUZZ_CHECK(std::equal(written.begin(), written.end() - 1, bytes.begin()));
  FUZZ_CHECK(written.back() == (bytes[written.size() - 1] == 1 ? 1 : 0));
  return 0;
}
