#pragma once
// Conn: one byte stream to a peer, whatever carries it (a TCP socket here; relay streams and
// secure channels implement the same interface). Frames are read and written through it.
//
// Threading: one thread reads while one other writes (the node's writer of the peer, PeerOutbox)
// and any thread may close. close() wakes a reader or writer blocked in the connection, which then
// fails with kClosedError; every later call fails the same way.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/bytes.h"
#include "common/error.h"

namespace tarvel::p2p {

// Sentinels: the peer ended the stream ("EOF"), or this side closed it ("use of closed network
// connection"). A stream that ends inside a read_full fails with common::kUnexpectedEofError.
inline constexpr common::Sentinel kEofError{"EOF"};
inline constexpr common::Sentinel kClosedError{"use of closed network connection"};

class Conn {
 public:
  virtual ~Conn() = default;

  // Reads at least one byte into `out` (REQUIRES: out is not empty) and returns how many. Fails
  // with kEofError when the peer has ended the stream, kClosedError after close(), or the
  // transport's error.
  virtual common::Result<std::size_t> read_some(std::span<std::uint8_t> out) = 0;
  // Writes all of `data` in one call (the transport may still split it into several packets).
  virtual common::Status write(common::ByteSpan data) = 0;
  // Writes the parts one after another as if they were one buffer. A transport that can hand them
  // over together (a socket's gathered send) does, so a message and its header leave in one
  // packet; this default writes them one by one.
  virtual common::Status write_parts(std::span<const common::ByteSpan> parts);
  // Ends the connection; safe from any thread, any number of times.
  virtual void close() = 0;
  // Bytes the transport has taken from writes so far, counted as it takes them (a socket: by each
  // send), so that a write still blocked on a slow reader shows what went out; any thread. 0 for a
  // transport that does not count: its writes show only as they finish.
  virtual std::uint64_t bytes_accepted() const { return 0; }

  // "ip:port" ("[v6]:port") for TCP, or the transport's own name of each end.
  virtual std::string remote_address() const = 0;
  virtual std::string local_address() const = 0;
};

// Fills `out` completely. A stream that ends before the first byte fails with kEofError, one
// that ends later with common::kUnexpectedEofError; other errors pass through.
common::Status read_full(Conn& conn, std::span<std::uint8_t> out);

}  // namespace tarvel::p2p
