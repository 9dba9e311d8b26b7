// The single-file store's data file: the encoding is canonical, so an accepted file re-encodes to
// exactly its bytes (an empty file stands for the empty map).

#include "fuzz/fuzz.h"
#include "tarvel/state/store/filekv_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel::store;
  const auto map = decode_filekv(common::ByteSpan(data, size));
  if (!map) return 0;
  if (size == 0) {
    FUZZ_CHECK(map->empty());
    return 0;
  }
  FUZZ_CHECK(encode_filekv(*map) == common::Bytes(data, data + size));
  return 0;
}
