/*
 * Carries the stream helpers shared by all transports, built on the virtual write and read_some.
 */
#include "tarvel/p2p/conn.h"

namespace tarvel::p2p {

common::Status Conn::write_parts(std::span<const common::ByteSpan> parts) {
  for (const common::ByteSpan part : parts) {
    if (part.empty()) continue;
    if (auto written = write(part); !written) return written;
  }
  return {};
}

common::Status read_full(Conn& conn, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    auto n = conn.read_some(out.subspan(done));
    if (!n) {
      // Only an end after some bytes is unexpected; at zero bytes the plain EOF passes through.
      if (done > 0 && n.error().is(kEofError)) return common::fail(common::kUnexpectedEofError);
      return std::unexpected(n.error());
    }
    done += *n;
  }
  return {};
}

}  // namespace tarvel::p2p
