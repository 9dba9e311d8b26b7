/*
 * Implements the checked reads of the byte cursor. The fixed-width reads, the copy and the skip
 * all go through the one method that tests the length and moves the position, so a short input
 * fails the same way in each.
 */
#include "common/bytes.h"

namespace common {

Result<ByteSpan> ByteReader::bytes(std::size_t n) {
  // Compares with what remains instead of adding n to the position, a sum that a huge n could
  // overflow.
  if (n > remaining()) return fail(kUnexpectedEofError);
  ByteSpan out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

Status ByteReader::read_into(std::span<std::uint8_t> out) {
  auto run = bytes(out.size());
  if (!run) return std::unexpected(run.error());
  std::memcpy(out.data(), run->data(), out.size());
  return {};
}

Status ByteReader::skip(std::size_t n) {
  auto run = bytes(n);
  if (!run) return std::unexpected(run.error());
  return {};
}

namespace {
// N must equal the width load reads. The null call sits inside decltype, so it names the result
// type without running.
template <std::size_t N, typename Load>
auto read_fixed(ByteReader& reader, Load load) -> Result<decltype(load(nullptr))> {
  auto run = reader.bytes(N);
  if (!run) return std::unexpected(run.error());
  return load(run->data());
}
}  // namespace

Result<std::uint8_t> ByteReader::u8() {
  return read_fixed<1>(*this, [](const std::uint8_t* p) { return *p; });
}
Result<std::uint16_t> ByteReader::u16le() { return read_fixed<2>(*this, load_le16); }
Result<std::uint32_t> ByteReader::u32le() { return read_fixed<4>(*this, load_le32); }
Result<std::uint64_t> ByteReader::u64le() { return read_fixed<8>(*this, load_le64); }
Result<std::uint16_t> ByteReader::u16be() { return read_fixed<2>(*this, load_be16); }
Result<std::uint32_t> ByteReader::u32be() { return read_fixed<4>(*this, load_be32); }
Result<std::uint64_t> ByteReader::u64be() { return read_fixed<8>(*this, load_be64); }

}  // namespace common
