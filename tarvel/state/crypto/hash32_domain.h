#pragma once
// Domain-separated SHA-256 over a list of byte strings.

#include <span>
#include <string_view>

#include "common/bytes.h"
#include "tarvel/protocol/hash/hash.h"

namespace tarvel::crypto {

// SHA-256 (single) of "tarvel:hash32:" ‖ tag ‖ (0x00 ‖ part for every part) ‖ 0x00: n parts
// bring n + 1 zero bytes, no parts one.
hash::Hash hash32_domain(std::string_view tag, std::span<const common::ByteSpan> parts);

}  // namespace tarvel::crypto
