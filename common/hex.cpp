#include "common/hex.h"

#include "common/unicode.h"

namespace common {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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

std::string to_hex(ByteSpan data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(data.size() * 2, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0f];
  }
  return out;
}

Status from_hex_into(std::string_view text, std::span<std::uint8_t> out) {
  // Go reports an invalid byte before an odd length when the bad byte comes first.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = hex_value(text[i]);
    int lo = hex_value(text[i + 1]);
    if (hi < 0) return fail(invalid_byte(text[i]));
    if (lo < 0) return fail(invalid_byte(text[i + 1]));
    if (i / 2 < out.size()) out[i / 2] = std::uint8_t(hi << 4 | lo);
  }
  if (text.size() % 2 != 0) {
    if (hex_value(text.back()) < 0) return fail(invalid_byte(text.back()));
    return fail("encoding/hex: odd length hex string");
  }
  if (text.size() / 2 != out.size()) {
    return fail("hex length {} does not match expected {} bytes", text.size() / 2, out.size());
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
