// CompactSize varints and var-bytes: every value read re-encodes to exactly the bytes it was read
// from, and a refused read leaves the reader where it was.

#include "fuzz/fuzz.h"
#include "tarvel/protocol/wire/compact_size.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel::wire;
  tarvel::fuzz::FuzzInput input(data, size);
  const std::uint64_t max = std::uint64_t(1) << (input.u8() % 64);
  const common::ByteSpan bytes = input.rest();

  common::ByteReader reader(bytes);
  while (!reader.empty()) {
    const std::size_t before = reader.position();
    const auto value = read_compact_size(reader);
    if (!value) {
      FUZZ_CHECK(reader.position() == before);
      break;
    }
    common::ByteWriter again;
    write_compact_size(again, *value);
    FUZZ_CHECK(again.size() == compact_size_length(*value));
    FUZZ_CHECK(again.view() == common::Bytes(bytes.begin() + std::ptrdiff_t(before),
                                             bytes.begin() + std::ptrdiff_t(reader.position())));
  }

  common::ByteReader var_reader(bytes);
  const auto field = read_var_bytes(var_reader, max);
  if (!field) {
    FUZZ_CHECK(var_reader.position() == 0);
    return 0;
  }
  FUZZ_CHECK(field->size() <= max);
  common::ByteWriter again;
  write_var_bytes(again, *field);
  FUZZ_CHECK(again.view() == common::Bytes(bytes.begin(), bytes.begin() + std::ptrdiff_t(var_reader.position())));
  return 0;
}
