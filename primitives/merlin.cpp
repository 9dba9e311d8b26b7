#include "primitives/merlin.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace primitives {
namespace {

// The framing's 32-bit little-endian length. Lengths beyond it are a caller bug (transcript inputs
// are bounded protocol objects), so they stop the program instead of being silently truncated.
std::array<std::uint8_t, 4> encode_length(std::size_t size) {
  if (size > std::numeric_limits<std::uint32_t>::max()) {
    std::fprintf(stderr, "fatal: merlin transcript length %zu exceeds 32 bits\n", size);
    std::abort();
  }
  std::array<std::uint8_t, 4> out;
  common::store_le32(out.data(), std::uint32_t(size));
  return out;
}

}  // namespace

MerlinTranscript::MerlinTranscript(std::string_view label) : strobe_("Merlin v1.0") {
  append_message("dom-sep", common::as_bytes(label));
}

void MerlinTranscript::append_message(std::string_view label, common::ByteSpan message) {
  strobe_.meta_ad(common::as_bytes(label), false);
  strobe_.meta_ad(encode_length(message.size()), true);
  strobe_.ad(message, false);
}

void MerlinTranscript::append_u64(std::string_view label, std::uint64_t value) {
  std::uint8_t bytes[8];
  common::store_le64(bytes, value);
  append_message(label, bytes);
}

void MerlinTranscript::challenge_bytes(std::string_view label, std::span<std::uint8_t> out) {
  strobe_.meta_ad(common::as_bytes(label), false);
  strobe_.meta_ad(encode_length(out.size()), true);
  strobe_.prf(out, false);
}

}  // namespace primitives
