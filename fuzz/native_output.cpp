// Stored native outputs (selector 0) and their metadata (selector 1). An accepted output is the one
// encoding of its fields, so it re-encodes to the input; accepted metadata re-encodes to the input
// but for the spent byte, which reads as spent only when it is 1.

#include "fuzz/fuzz.h"
#include "tarvel/state/chainstate/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel::chainstate;
  tarvel::fuzz::FuzzInput in(data, size);
  const std::uint8_t selector = in.u8();
  const common::ByteSpan bytes = in.rest();
  if (selector % 2 == 0) {
    const auto out = decode_native_output(bytes);
    if (!out) return 0;
    const common::Bytes written = encode_native_output(*out);
    FUZZ_CHECK(std::equal(written.begin(), written.end(), bytes.begin(), bytes.end()));
  } else {
    const auto meta = decode_out_meta(bytes);
    if (!meta) return 0;
    const common::Bytes written = encode_out_meta(*meta);
    FUZZ_CHECK(written.size() == kOutMetaSize && bytes.size() == kOutMetaSize);
    FUZZ_CHECK(std::equal(written.begin(), written.end() - 1, bytes.begin()));
    FUZZ_CHECK(written.back() == (bytes.back() == 1 ? 1 : 0));
  }
  return 0;
}
