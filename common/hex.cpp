#include "common/hex.h"

#include <array>
#include <cstdint>

#include "common/unicode.h"

namespace common {
namespace {

// The digit's value, -1 for a byte that is no hex digit. A table rather than comparisons: the
// branches of a range test mispredict on every other digit of random hex.
constexpr std::array<std::int8_t, 256> kHexValues = [] {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (int d = 0; d < 10; ++d) table['0' + d] = std::int8_t(d);
  for (int d = 0; d < 6; ++d) table['a' + d] = table['A' + d] = std::int8_t(10 + d);
  return table;
}();

int hex_value(char c) { return kHexValues[static_cast<unsigned char>(c)]; }

// Go prints the byte as the rune of the same number with %#U: the character itself follows when
// that rune is printable, so Latin-1 letters such as 0xE9 show as 'é' (in UTF-8).
Error invalid_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  std::string message = fmt::format("encoding/hex: invalid byte: U+{:04X}", u);
  if (is_print(u)) {
    message += " '";
    append_utf8(message, u);
    message += "'";
  }
  return Error(std::move(message));
}

}  // namespace

void to_hex_into(ByteSpan data, std::span<char> out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0f];
  }
}

std::string to_hex(ByteSpan data) {
  std::string out(data.size() * 2, '\0');
  to_hex_into(data, out);
  return out;
}

Status from_hex_into(std::string_view text, std::span<std::uint8_t> out) {
  // The whole text is checked before `out` is touched, so a refused text leaves it as it was.
  // Go reports the first invalid byte, and an odd length only when no byte is invalid.
  for (char c : text) {
    if (hex_value(c) < 0) return fail(invalid_byte(c));
  }
  if (text.size() % 2 != 0) return fail("encoding/hex: odd length hex string");
  if (text.size() / 2 != out.size()) {
    return fail("hex length {} does not match expected {} bytes", text.size() / 2, out.size());
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = std::uint8_t(hex_value(text[2 * i]) << 4 | hex_value(text[2 * i + 1]));
  }
  return {};
}

Result<Bytes> from_hex(std::string_view text) {
  Bytes out(text.size() / 2);
  auto status = from_hex_into(text, out);
  if (!status) return std::unexpected(status.error());
  return out;
}

}  // namespace common
