#pragma once
// Lower-case hexadecimal, with Go's encoding/hex error texts on decode.

#include <string>
#include <string_view>

#include "common/bytes.h"

namespace common {

std::string to_hex(ByteSpan data);
Result<Bytes> from_hex(std::string_view text);
// Decodes into a fixed-size buffer; the text must hold exactly out.size() bytes.
Status from_hex_into(std::string_view text, std::span<std::uint8_t> out);

}  // namespace common
