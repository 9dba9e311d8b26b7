// Native undo records: an accepted record re-encodes to the same length and reads back as the same
// record (only a previous-spent byte other than 0 or 1 may change, to 0).

#include "fuzz/fuzz.h"
#include "tarvel/state/chainstate/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel::chainstate;
  const auto record = decode_undo_v21(common::ByteSpan(data, size));
  if (!record) return 0;
  const common::Bytes written = encode_undo_v21(*record);
  FUZZ_CHECK(tarvel::fuzz::holds(decode_undo_v21(written), *record));
  FUZZ_CHECK(written.size() == size);
  return 0;
}
