#pragma once
// Lower-case hexadecimal, with Go's encoding/hex error texts on decode.

#include <span>
#include <string>
#include <string_view>

#include "common/bytes.h"

namespace common {

std::string to_hex(ByteSpan data);
// Writes the hex of `data` into `out` (a secret's own zeroing buffer, say). REQUIRES: out.size()
// == 2 * data.size().
void to_hex_into(ByteSpan data, std::span<char> out);
Result<Bytes> from_hex(std::string_view text);
// Decodes into a fixed-size buffer; the text must hold exactly out.size() bytes.
Status from_hex_into(std::string_view text, std::span<std::uint8_t> out);

}  // namespace common
