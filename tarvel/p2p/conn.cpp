#include "tarvel/p2p/conn.h"

namespace tarvel::p2p {

const common::Error& eof_error() {
  static const common::Error error = common::Error::sentinel("EOF");
  return error;
}

const common::Error& closed_error() {
  static const common::Error error = common::Error::sentinel("use of closed network connection");
  return error;
}

common::Status read_full(Conn& conn, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    auto n = conn.read_some(out.subspan(done));
    if (!n) {
      if (done > 0 && n.error().is(eof_error())) return std::unexpected(common::unexpected_eof());
      return std::unexpected(n.error());
    }
    done += *n;
  }
  return {};
}

}  // namespace tarvel::p2p
