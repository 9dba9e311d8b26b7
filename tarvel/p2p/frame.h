#pragma once
// The peer-to-peer frame: a 24-byte header (all integers little-endian) and the payload.
//
//   offset  size  field
//        0     4  magic     the chain's magic; checked by the caller, not by the reader
//        4    12  command   ASCII, NUL-padded; a longer name is cut to 12 bytes when written
//       16     4  length    payload length in bytes
//       20     4  checksum  the first 4 bytes of SHA-256(SHA-256(payload)), also for an empty one
//       24     n  payload
//
// Reading checks the payload cap before a payload byte is read, so a hostile length costs nothing.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "common/bytes.h"
#include "common/error.h"
#include "tarvel/p2p/conn.h"

namespace tarvel::params {
struct ChainParams;
}

namespace tarvel::p2p {

inline constexpr std::size_t kFrameHeaderSize = 24;
inline constexpr std::size_t kCommandSize = 12;

// Command names. The two ring commands fill the 12-byte field exactly.
namespace cmd {
inline constexpr std::string_view kVersion = "version";
inline constexpr std::string_view kVerack = "verack";
inline constexpr std::string_view kInv = "inv";
inline constexpr std::string_view kGetData = "getdata";
inline constexpr std::string_view kHeaders = "headers";
inline constexpr std::string_view kGetHeaders = "getheaders";
inline constexpr std::string_view kGetBlocks = "getblocks";
inline constexpr std::string_view kTx = "tx";
inline constexpr std::string_view kBlock = "block";
inline constexpr std::string_view kAddr = "addr";
inline constexpr std::string_view kGetAddr = "getaddr";
inline constexpr std::string_view kGetTxProof = "gettxproof";
inline constexpr std::string_view kTxProof = "txproof";
inline constexpr std::string_view kCmpctBlock = "cmpctblock";
inline constexpr std::string_view kGetBlockTxn = "getblocktxn";
inline constexpr std::string_view kBlockTxn = "blocktxn";
inline constexpr std::string_view kTxMurokNative = "txmuroknativ";
inline constexpr std::string_view kBlockMurokNative = "blockmurokna";
}  // namespace cmd

struct Frame {
  std::uint32_t magic = 0;
  std::array<std::uint8_t, kCommandSize> command{};
  common::Bytes payload;

  // The name used for dispatch: the command bytes without their trailing NULs (an embedded NUL
  // and what follows it stay).
  std::string_view command_text() const;
};

// Sentinels of the frame reader.
inline constexpr common::Sentinel kPayloadTooLargeError{"payload too large"};
inline constexpr common::Sentinel kChecksumMismatchError{"checksum mismatch"};

// Writes the header and the payload with one gathered write (Conn::write_parts): over TCP the frame
// leaves as one packet and wakes its reader once, where two writes would cost the sender two
// system calls and the reader two wake-ups. Takes no lock: the node queues whole frames for a
// peer's one writer instead (write_peer). REQUIRES: payload.size() < 2^32.
common::Status write_frame(Conn& conn, std::uint32_t magic, std::string_view command, common::ByteSpan payload);

// Appends the frame write_frame would write to `out`, for frames written together.
// REQUIRES: payload.size() < 2^32.
void append_frame(common::Bytes& out, std::uint32_t magic, std::string_view command, common::ByteSpan payload);

// Writes the header of the frame whose payload follows kFrameHeaderSize bytes at the front of
// `frame`, over those bytes: for a payload written straight into the frame's own buffer, so that a
// large one is never copied. REQUIRES: frame.size() >= kFrameHeaderSize; the payload < 2^32 bytes.
void seal_frame(common::Bytes& frame, std::uint32_t magic, std::string_view command);

// Maps a command name to its payload cap; 0 keeps the reader's own cap.
using PayloadCapFn = std::function<std::uint32_t(std::string_view command)>;

// Reads one frame. The cap is `max_payload`, replaced by the answer of `cap_for` (when given) for
// the frame's command unless that answer is 0; a cap of 0 means no cap. Errors: the connection's
// (a short header or payload: kEofError or common::kUnexpectedEofError), "payload too large" before
// any payload byte is read (the stream is then out of step; callers end the connection), and
// "checksum mismatch". The payload buffer grows with the bytes that arrive, so a peer that
// announces a large payload and stalls holds little memory.
common::Result<Frame> read_frame_capped(Conn& conn, std::uint32_t max_payload, const PayloadCapFn& cap_for = {});

// Reads the frames of one connection through a buffer of its own, so that frames arriving back to
// back cost one read call between them rather than two each. The frames and errors are those of
// read_frame_capped; bytes read past the current frame wait in the buffer for the next call, so one
// reader serves the connection for its whole life and nothing else reads from it. A refused length
// is still refused before its payload is stored: at most the buffer's 64 KiB has been read ahead.
// Threading: one thread at a time (the connection's reader).
class FrameReader {
 public:
  static constexpr std::size_t kReadAhead = 64 * 1024;

  explicit FrameReader(Conn& conn);
  common::Result<Frame> read(std::uint32_t max_payload, const PayloadCapFn& cap_for = {});

 private:
  // Fills `out` as read_full does, from the buffer first.
  common::Status read_exact(std::span<std::uint8_t> out);

  Conn& conn_;
  common::Bytes buffer_;
  std::size_t begin_ = 0;  // the unread bytes are buffer_[begin_, end_)
  std::size_t end_ = 0;
};

// The first 4 bytes of SHA-256(SHA-256(payload)) as a little-endian u32 (stored little-endian at
// offset 20 they reproduce the digest bytes).
std::uint32_t checksum4(common::ByteSpan payload);

// 32-bit FNV-1a of the chain id's bytes (offset basis 0x811C9DC5, prime 16,777,619), carried in the
// version handshake so peers of other chains part at once.
std::uint32_t chain_id_tag(std::string_view chain_id);

// The largest payload the command loop accepts for `command`: "version" 64, "inv" and "getdata"
// 2,000,000, "headers" 160,500, "getheaders" and "getblocks" 4,096, "tx" 1,000,000, "block"
// MaxBlockWeight / 2 (5,000,000 without parameters or with a weight of 0), "addr" 64,000,
// "gettxproof" 32, "txproof" 2,085, "cmpctblock" 3,000,000, "getblocktxn" 2,000,000, "blocktxn"
// 5,000,000, "txmuroknativ" 4,000,000, "blockmurokna" 16,000,000; "verack" and "getaddr" 0 (the
// reader's default cap); any other command 64,000.
std::uint32_t max_payload_for_cmd(const params::ChainParams* params, std::string_view command);

}  // namespace tarvel::p2p
