#pragma once
// QR codes drawn on this machine, so that an otpauth URI (which holds a second-factor secret) or a
// payment URI never leaves it to become an image. Every symbol is of one kind, chosen for the
// companion's short texts: version 6 (41 x 41 modules), error correction L, mask 000, the payload
// in byte mode whatever its characters. A payload is at most 134 bytes; nothing larger is drawn.
//
// Thread-safe: nothing here keeps state.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/error.h"

namespace tarvel::companion {

// The most payload bytes a symbol carries: 136 data codewords less the mode and count bits.
inline constexpr std::size_t kQrMaxPayloadBytes = 134;

// The `count` error-correction codewords of `data`: the remainder of data(x) * x^count by the
// generator polynomial product (x - 2^i), i < count, over GF(256) reduced by 0x11D (the code of
// ISO/IEC 18004). REQUIRES: count <= 68.
common::Bytes qr_reed_solomon(common::ByteSpan data, std::size_t count);

// The symbol of `payload` trimmed of white space, as one line of SVG text: a white background,
// one 6-unit black square per dark module inside a 4-module quiet zone, a 294-unit view box shown
// at 246 x 246. The same payload gives the same text, byte for byte. Errors: "empty QR payload";
// "QR payload too large for CR5T19B local QR encoder: N > 134 bytes" with the trimmed length.
[[nodiscard]] common::Result<std::string> qr_code_svg(std::string_view payload);

}  // namespace tarvel::companion
