/*
 * Steps through the records from the front, the reader's position being the only state, until one
 * has the wanted type.
 */
#include "tarvel/state/script/witness_ext.h"

#include "tarvel/protocol/wire/compact_size.h"

namespace tarvel::script {

common::Result<std::optional<common::ByteSpan>> find_witness_ext_value(common::ByteSpan ext, std::uint16_t type) {
  static const common::Error out_of_range("witness_ext length out of range");
  common::ByteReader in(ext);
  while (!in.empty()) {
    auto record_type = in.u16le();
    if (!record_type) return common::fail("witness_ext truncated");
    // With UINT64_MAX as the limit, only the remaining bytes bound a value.
    auto value = wire::read_var_span(in, UINT64_MAX, out_of_range, out_of_range);
    if (!value) return std::unexpected(value.error());
    if (*record_type == type) return *value;
  }
  return std::nullopt;
}

}  // namespace tarvel::script
