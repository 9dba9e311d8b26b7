#include "tarvel/companion/qr_code.h"

#include <array>
#include <cassert>

#include <fmt/format.h>

#include "common/strings.h"

namespace tarvel::companion {
namespace {

constexpr int kSize = 41;  // modules per side of version 6
constexpr std::size_t kDataCodewords = 136;
constexpr std::size_t kBlockDataCodewords = 68;
constexpr std::size_t kBlockEcCodewords = 18;
constexpr std::size_t kCodewords = 2 * (kBlockDataCodewords + kBlockEcCodewords);
// Level L with mask 000, BCH-coded and masked with 0x5412.
constexpr std::uint16_t kFormatBits = 0x77C4;
constexpr int kAlignmentCentre = 34;
constexpr int kModuleUnits = 6;
constexpr int kQuietUnits = 24;

// Multiplication in GF(256) modulo x^8 + x^4 + x^3 + x^2 + 1, bit by bit (Russian peasant).
std::uint8_t gf_multiply(std::uint8_t a, std::uint8_t b) {
  std::uint8_t product = 0;
  for (; b != 0; b >>= 1) {
    if (b & 1) product ^= a;
    a = static_cast<std::uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1D : 0));
  }
  return product;
}

// The data codewords: mode 0100, the 8-bit count, the bytes, up to four terminator bits, zero
// bits to a byte boundary, then pads 236 and 17 by turns.
std::array<std::uint8_t, kDataCodewords> data_codewords(std::string_view payload) {
  std::array<std::uint8_t, kDataCodewords> out{};
  // The mode and count take 12 bits, so every payload byte straddles two codewords: its high
  // nibble ends one, its low nibble starts the next.
  out[0] = static_cast<std::uint8_t>(0x40 | (payload.size() >> 4));
  std::size_t at = 1;
  std::uint8_t carry = static_cast<std::uint8_t>((payload.size() & 0x0F) << 4);
  for (const char c : payload) {
    const auto byte = static_cast<std::uint8_t>(c);
    out[at++] = static_cast<std::uint8_t>(carry | (byte >> 4));
    carry = static_cast<std::uint8_t>((byte & 0x0F) << 4);
  }
  // The carried low nibble and the 4-bit terminator fill one byte; a 134-byte payload ends
  // exactly there, with no room left for pads.
  out[at++] = carry;
  for (std::uint8_t pad = 236; at < kDataCodewords; pad = (pad == 236 ? 17 : 236)) out[at++] = pad;
  return out;
}

class Symbol {
 public:
  explicit Symbol(const std::array<std::uint8_t, kCodewords>& codewords) {
    draw_function_patterns();
    place(codewords);
  }

  bool dark(int row, int column) const { return dark_[row][column]; }

 private:
  void set_function(int row, int column, bool is_dark) {
    dark_[row][column] = is_dark;
    reserved_[row][column] = true;
  }

  void draw_finder(int top, int left) {
    for (int dy = -1; dy <= 7; ++dy) {
      for (int dx = -1; dx <= 7; ++dx) {
        const int row = top + dy;
        const int column = left + dx;
        if (row < 0 || row >= kSize || column < 0 || column >= kSize) continue;
        const bool inside = dy >= 0 && dy <= 6 && dx >= 0 && dx <= 6;
        const bool ring = dy == 0 || dy == 6 || dx == 0 || dx == 6;
        const bool centre = dy >= 2 && dy <= 4 && dx >= 2 && dx <= 4;
        set_function(row, column, inside && (ring || centre));
      }
    }
  }

  void draw_function_patterns() {
    draw_finder(0, 0);
    draw_finder(0, kSize - 7);
    draw_finder(kSize - 7, 0);
    for (int i = 8; i <= kSize - 9; ++i) {
      set_function(6, i, i % 2 == 0);
      set_function(i, 6, i % 2 == 0);
    }
    for (int dy = -2; dy <= 2; ++dy) {
      for (int dx = -2; dx <= 2; ++dx) {
        set_function(kAlignmentCentre + dy, kAlignmentCentre + dx, std::max(std::abs(dy), std::abs(dx)) != 1);
      }
    }
    const auto bit = [](int i) { return ((kFormatBits >> i) & 1) != 0; };
    for (int i = 0; i <= 5; ++i) set_function(i, 8, bit(i));
    set_function(7, 8, bit(6));
    set_function(8, 8, bit(7));
    set_function(8, 7, bit(8));
    for (int i = 9; i <= 14; ++i) set_function(8, 14 - i, bit(i));
    for (int i = 0; i <= 7; ++i) set_function(8, kSize - 1 - i, bit(i));
    for (int i = 8; i <= 14; ++i) set_function(kSize - 15 + i, 8, bit(i));
    set_function(kSize - 8, 8, true);  // the dark module
  }

  // Column pairs from the right edge, zigzagging up then down, column 6 skipped; each bit masked
  // where row + column is even (mask 000). The 7 remainder modules take a masked 0.
  void place(const std::array<std::uint8_t, kCodewords>& codewords) {
    std::size_t bit_index = 0;
    bool upward = true;
    for (int right = kSize - 1; right >= 1; right -= 2) {
      if (right == 6) right = 5;
      for (int step = 0; step < kSize; ++step) {
        const int row = upward ? kSize - 1 - step : step;
        for (const int column : {right, right - 1}) {
          if (reserved_[row][column]) continue;
          bool bit = false;
          if (bit_index < 8 * kCodewords) {
            bit = ((codewords[bit_index / 8] >> (7 - bit_index % 8)) & 1) != 0;
            ++bit_index;
          }
          dark_[row][column] = bit != ((row + column) % 2 == 0);
        }
      }
      upward = !upward;
    }
    assert(bit_index == 8 * kCodewords);
  }

  bool dark_[kSize][kSize]{};
  bool reserved_[kSize][kSize]{};
};

}  // namespace

common::Bytes qr_reed_solomon(common::ByteSpan data, std::size_t count) {
  // Generator coefficients from the highest degree down, the leading 1 included.
  common::Bytes generator{1};
  std::uint8_t root = 1;
  for (std::size_t i = 0; i < count; ++i) {
    generator.push_back(0);
    for (std::size_t j = generator.size() - 1; j > 0; --j) {
      generator[j] ^= gf_multiply(generator[j - 1], root);
    }
    root = gf_multiply(root, 2);
  }
  common::Bytes remainder(count, 0);
  for (const std::uint8_t byte : data) {
    if (count == 0) break;
    const std::uint8_t factor = byte ^ remainder[0];
    std::copy(remainder.begin() + 1, remainder.end(), remainder.begin());
    remainder.back() = 0;
    for (std::size_t i = 0; i < count; ++i) remainder[i] ^= gf_multiply(generator[i + 1], factor);
  }
  return remainder;
}

common::Result<std::string> qr_code_svg(std::string_view payload) {
  payload = common::trim_space(payload);
  if (payload.empty()) return common::fail("empty QR payload");
  if (payload.size() > kQrMaxPayloadBytes) {
    return common::fail("QR payload too large for CR5T19B local QR encoder: {} > {} bytes", payload.size(),
                        kQrMaxPayloadBytes);
  }
  const auto data = data_codewords(payload);
  const common::ByteSpan blocks[2] = {common::ByteSpan(data).first(kBlockDataCodewords),
                                      common::ByteSpan(data).subspan(kBlockDataCodewords)};
  const common::Bytes ec[2] = {qr_reed_solomon(blocks[0], kBlockEcCodewords),
                               qr_reed_solomon(blocks[1], kBlockEcCodewords)};
  std::array<std::uint8_t, kCodewords> interleaved{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < kBlockDataCodewords; ++i) {
    for (const auto& block : blocks) interleaved[at++] = block[i];
  }
  for (std::size_t i = 0; i < kBlockEcCodewords; ++i) {
    for (const auto& block : ec) interleaved[at++] = block[i];
  }
  const Symbol symbol(interleaved);

  std::string svg;
  svg.reserve(32 * 1024);
  svg +=
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 294 294\" width=\"246\" height=\"246\" "
      "role=\"img\" aria-label=\"Tarvel local 2FA QR\"><rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>";
  auto out = std::back_inserter(svg);
  for (int row = 0; row < kSize; ++row) {
    for (int column = 0; column < kSize; ++column) {
      if (!symbol.dark(row, column)) continue;
      fmt::format_to(out, "<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"#000\"/>",
                     kQuietUnits + kModuleUnits * column, kQuietUnits + kModuleUnits * row, kModuleUnits,
                     kModuleUnits);
    }
  }
  svg += "<desc>TARVEL_CR5T19B_LOCAL_2FA_QR_SVG=1</desc></svg>";
  return svg;
}

}  // namespace tarvel::companion
