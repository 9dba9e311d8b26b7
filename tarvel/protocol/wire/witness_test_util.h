#pragma once
// Test builders for witness extension values.

#include <vector>

#include "common/bytes.h"
#include "tarvel/protocol/wire/compact_size.h"

namespace tarvel::wire::testing {

// A ring witness: head 00 00 00 00, `count` as varint, the key image, the members as varbytes,
// then the signature as varbytes.
inline common::Bytes ring_witness(std::uint64_t count, std::uint8_t key_image_fill,
                                  const std::vector<common::Bytes>& members, const common::Bytes& signature) {
  common::ByteWriter w(64);
  w.u32le(0);
  write_compact_size(w, count);
  w.bytes(common::Bytes(32, key_image_fill));
  for (const common::Bytes& m : members) write_var_bytes(w, m);
  write_var_bytes(w, signature);
  return w.take();
}

inline common::Bytes valid_ring() { return ring_witness(2, 0x07, {{0x01}, {0x01, 0x02}}, {0xEE}); }

}  // namespace tarvel::wire::testing
