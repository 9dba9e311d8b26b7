/*
 * Turns commands and payloads into framed bytes and back. The writers share frame_header, and both
 * ways of reading share read_frame_with, differing only in how they fill a span: read_frame_capped
 * takes exactly the bytes of its frame from the connection, while FrameReader reads ahead into a
 * buffer. A frame is returned only after its length passed the cap and its checksum matched.
 */
#include "tarvel/p2p/frame.h"

#include <algorithm>
#include <array>

#include "tarvel/protocol/hash/hash.h"
#include "tarvel/protocol/params/chain_params.h"

namespace tarvel::p2p {
namespace {

// How much payload buffer is added at a time while a frame arrives.
constexpr std::size_t kReadChunk = 1 << 20;

}  // namespace

// Drops the zero padding at the end only. The view points into this frame and must not outlive it.
std::string_view Frame::command_text() const {
  std::size_t length = command.size();
  while (length > 0 && command[length - 1] == 0) --length;
  return {reinterpret_cast<const char*>(command.data()), length};
}

std::uint32_t checksum4(common::ByteSpan payload) { return common::load_le32(hash::hash256d(payload).data()); }

namespace {

std::array<std::uint8_t, kFrameHeaderSize> frame_header(std::uint32_t magic, std::string_view command,
                                                        common::ByteSpan payload) {
  // Layout: magic at 0, command at 4, payload length at 16, checksum at 20, numbers little-endian.
  // Starting from zeros pads a short command; a longer one is cut to kCommandSize.
  std::array<std::uint8_t, kFrameHeaderSize> header{};
  common::store_le32(header.data(), magic);
  std::copy_n(command.data(), std::min(command.size(), kCommandSize), header.begin() + 4);
  common::store_le32(header.data() + 16, static_cast<std::uint32_t>(payload.size()));
  common::store_le32(header.data() + 20, checksum4(payload));
  return header;
}

}  // namespace

common::Status write_frame(Conn& conn, std::uint32_t magic, std::string_view command, common::ByteSpan payload) {
  const auto header = frame_header(magic, command, payload);
  const common::ByteSpan parts[] = {header, payload};
  return conn.write_parts(parts);
}

// REQUIRES: `payload` does not point into `out`, whose storage may move on insert.
void append_frame(common::Bytes& out, std::uint32_t magic, std::string_view command, common::ByteSpan payload) {
  const auto header = frame_header(magic, command, payload);
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), payload.begin(), payload.end());
}

// REQUIRES: `frame` starts with kFrameHeaderSize bytes left free for the header, the payload
// behind them. Filling them in place spares a copy of the payload.
void seal_frame(common::Bytes& frame, std::uint32_t magic, std::string_view command) {
  const auto header = frame_header(magic, command, common::ByteSpan(frame).subspan(kFrameHeaderSize));
  std::ranges::copy(header, frame.begin());
}

namespace {

// One frame through `read_exact`, which fills a span as read_full does.
template <typename ReadExact>
common::Result<Frame> read_frame_with(ReadExact&& read_exact, std::uint32_t max_payload, const PayloadCapFn& cap_for) {
  std::uint8_t header[kFrameHeaderSize];
  if (auto read = read_exact(std::span(header)); !read) return std::unexpected(read.error());

  Frame frame;
  frame.magic = common::load_le32(header);
  std::copy_n(header + 4, kCommandSize, frame.command.begin());
  const std::uint32_t length = common::load_le32(header + 16);
  const std::uint32_t expected_checksum = common::load_le32(header + 20);

  // A nonzero answer from cap_for replaces max_payload, be it larger or smaller; zero leaves
  // max_payload in force, and a final cap of zero sets no limit.
  std::uint32_t cap = max_payload;
  if (cap_for) {
    if (const std::uint32_t command_cap = cap_for(frame.command_text()); command_cap != 0) cap = command_cap;
  }
  if (cap != 0 && length > cap) return common::fail(kPayloadTooLargeError);

  // The buffer grows only as data arrives, so a header alone cannot claim the full length in
  // memory. A payload of 2,500,000 bytes grows to 1,048,576, then 2,097,152, then 2,500,000.
  while (frame.payload.size() < length) {
    const std::size_t from = frame.payload.size();
    frame.payload.resize(std::min<std::size_t>(length, from + kReadChunk));
    if (auto read = read_exact(std::span(frame.payload).subspan(from)); !read) return std::unexpected(read.error());
  }
  if (checksum4(frame.payload) != expected_checksum) return common::fail(kChecksumMismatchError);
  return frame;
}

}  // namespace

common::Result<Frame> read_frame_capped(Conn& conn, std::uint32_t max_payload, const PayloadCapFn& cap_for) {
  return read_frame_with([&conn](std::span<std::uint8_t> out) { return read_full(conn, out); }, max_payload, cap_for);
}

// Once a reader exists, the connection must be read through it alone: bytes of later frames may
// already sit in its buffer.
FrameReader::FrameReader(Conn& conn) : conn_(conn), buffer_(kReadAhead) {}

common::Result<Frame> FrameReader::read(std::uint32_t max_payload, const PayloadCapFn& cap_for) {
  return read_frame_with([this](std::span<std::uint8_t> out) { return read_exact(out); }, max_payload, cap_for);
}

common::Status FrameReader::read_exact(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // The unread bytes are those from begin_ to end_. Refilling only when none are left lets the
    // new data overwrite the buffer from its start.
    if (begin_ == end_) {
      // What the buffer cannot hold goes straight to its place; smaller reads refill the buffer
      // with whatever has arrived, the frames after this one included.
      const bool direct = out.size() - done >= buffer_.size();
      auto n = conn_.read_some(direct ? out.subspan(done) : std::span(buffer_));
      if (!n) {
        if (done > 0 && n.error().is(kEofError)) return common::fail(common::kUnexpectedEofError);
        return std::unexpected(n.error());
      }
      if (direct) {
        done += *n;
        continue;
      }
      begin_ = 0;
      end_ = *n;
    }
    const std::size_t take = std::min(end_ - begin_, out.size() - done);
    std::copy_n(buffer_.begin() + std::ptrdiff_t(begin_), take, out.begin() + std::ptrdiff_t(done));
    begin_ += take;
    done += take;
  }
  return {};
}

// 32-bit FNV-1a: xor first, then multiply, wrapping modulo 2^32. The cast keeps a char above 0x7F
// from being sign-extended into the upper bits.
std::uint32_t chain_id_tag(std::string_view chain_id) {
  std::uint32_t hash = 0x811C9DC5u;
  for (char c : chain_id) {
    hash ^= static_cast<std::uint8_t>(c);
    hash *= 16'777'619u;
  }
  return hash;
}

std::uint32_t max_payload_for_cmd(const params::ChainParams* params, std::string_view command) {
  struct Cap {
    std::string_view command;
    std::uint32_t bytes;
  };
  static constexpr Cap kCaps[] = {
      {cmd::kVersion, 64},           {cmd::kVerack, 0},
      {cmd::kInv, 2'000'000},        {cmd::kGetData, 2'000'000},
      {cmd::kHeaders, 160'500},      {cmd::kGetHeaders, 4'096},
      {cmd::kGetBlocks, 4'096},      {cmd::kTx, 1'000'000},
      {cmd::kAddr, 64'000},          {cmd::kGetAddr, 0},
      {cmd::kGetTxProof, 32},        {cmd::kTxProof, 2'085},
      {cmd::kCmpctBlock, 3'000'000}, {cmd::kGetBlockTxn, 2'000'000},
      {cmd::kBlockTxn, 5'000'000},   {cmd::kTxMurokNative, 4'000'000},
      {cmd::kBlockMurokNative, 16'000'000},
  };
  // The block cap follows the chain: a max_block_weight of 4,000,000 allows 2,000,000 bytes.
  // Without parameters or a weight it is 5,000,000.
  if (command == cmd::kBlock) {
    if (params != nullptr && params->max_block_weight != 0) return params->max_block_weight / 2;
    return 5'000'000;
  }
  for (const Cap& cap : kCaps) {
    if (cap.command == command) return cap.bytes;
  }
  return 64'000;
}

}  // namespace tarvel::p2p
