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
#include <cstdint>
#include <functional>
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
const common::Error& payload_too_large_error();  // "payload too large"
const common::Error& checksum_mismatch_error();  // "checksum mismatch"

// Writes the header with one write call and then, when there is a payload, the payload with a
// second. Takes no lock: tasks sharing a connection serialise whole frames (the node's writePeer).
// REQUIRES: payload.size() < 2^32.
common::Status write_frame(Conn& conn, std::uint32_t magic, std::string_view command, common::ByteSpan payload);

// Maps a command name to its payload cap; 0 keeps the reader's own cap.
using PayloadCapFn = std::function<std::uint32_t(std::string_view command)>;

// Reads one frame. The cap is `max_payload`, replaced by the answer of `cap_for` (when given) for
// the frame's command unless that answer is 0; a cap of 0 means no cap. Errors: the connection's
// (a short header or payload: eof_error() or common::unexpected_eof()), "payload too large" before
// any payload byte is read (the stream is then out of step; callers end the connection), and
// "checksum mismatch". The payload buffer grows with the bytes that arrive, so a peer that
// announces a large payload and stalls holds little memory.
common::Result<Frame> read_frame_capped(Conn& conn, std::uint32_t max_payload, const PayloadCapFn& cap_for = {});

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
