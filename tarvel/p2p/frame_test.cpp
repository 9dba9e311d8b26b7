#include "tarvel/p2p/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/hex.h"
#include "tarvel/p2p/conn_test_support.h"
#include "tarvel/protocol/params/chain_params.h"
#include "tarvel/protocol/params/env_guard.h"

namespace tarvel::p2p {
namespace {

using common::Bytes;
using testing::ScriptedConn;

constexpr std::uint32_t kMagic = 0xF4D2A9C1;  // the production magic

Bytes frame_bytes(std::string_view command, const Bytes& payload, std::uint32_t magic = kMagic) {
  ScriptedConn sink;
  EXPECT_TRUE(write_frame(sink, magic, command, payload));
  return sink.written();
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

std::string read_error(const Bytes& input, std::uint32_t cap, const PayloadCapFn& cap_for = {}) {
  ScriptedConn conn(input);
  auto frame = read_frame_capped(conn, cap, cap_for);
  return frame ? "<ok>" : frame.error().message();
}

// Known answers from scripts/gen_p2p_vectors.py.
TEST(Frame, WritesAWholeFrameWithOneCall) {
  ScriptedConn empty;
  ASSERT_TRUE(write_frame(empty, kMagic, "verack", {}));
  ASSERT_EQ(empty.writes().size(), 1u);
  EXPECT_EQ(common::to_hex(empty.writes()[0]), "c1a9d2f476657261636b000000000000000000005df6e0e2");

  Bytes inv = {0x01, 0x02, 0x00, 0x00, 0x00};
  inv.resize(37, 0x11);
  ScriptedConn one;
  ASSERT_TRUE(write_frame(one, kMagic, "inv", inv));
  ASSERT_EQ(one.writes().size(), 1u);
  EXPECT_EQ(common::to_hex(one.written()),
            "c1a9d2f4696e76000000000000000000250000003806e3e901020000001111111111111111111111111111111111111111111111"
            "111111111111111111");
  // A command longer than 12 bytes is cut.
  EXPECT_EQ(common::to_hex(frame_bytes("blockmuroknative", {0x00})),
            "c1a9d2f4626c6f636b6d75726f6b6e61010000001406e05800");
  // Frames laid out for writing together are the same bytes, back to back.
  Bytes together;
  append_frame(together, kMagic, "verack", {});
  append_frame(together, kMagic, "inv", inv);
  EXPECT_EQ(together, concat({empty.written(), one.written()}));
  // A frame whose payload was written in place after room for its header, sealed, is the same bytes.
  Bytes sealed(kFrameHeaderSize, 0xEE);
  sealed.insert(sealed.end(), inv.begin(), inv.end());
  seal_frame(sealed, kMagic, "inv");
  EXPECT_EQ(sealed, one.written());
}

TEST(Frame, ReadsWhatWasWritten) {
  const Bytes payload(70'000, 0x5a);
  ScriptedConn conn(frame_bytes(cmd::kTxMurokNative, payload), /*chunk=*/4096);
  auto frame = read_frame_capped(conn, 0);
  ASSERT_TRUE(frame) << frame.error().message();
  EXPECT_EQ(frame->magic, kMagic);
  EXPECT_EQ(frame->command_text(), "txmuroknativ");
  EXPECT_EQ(frame->payload, payload);
}

TEST(Frame, CapIsCheckedBeforeAnyPayloadByte) {
  const Bytes at_cap(100, 7);
  EXPECT_EQ(read_error(frame_bytes("tx", at_cap), 100), "<ok>");
  Bytes over = frame_bytes("tx", Bytes(101, 7));
  ScriptedConn conn(over);
  auto frame = read_frame_capped(conn, 100);
  ASSERT_FALSE(frame);
  EXPECT_TRUE(frame.error().is(kPayloadTooLargeError));
  EXPECT_EQ(conn.consumed(), kFrameHeaderSize);
  // Zero means no cap.
  EXPECT_EQ(read_error(over, 0), "<ok>");
}

TEST(Frame, CapFunctionReplacesTheCapUnlessItAnswersZero) {
  const PayloadCapFn per_command = [](std::string_view command) { return max_payload_for_cmd(nullptr, command); };
  // "gettxproof" is capped at 32 bytes whatever the reader's cap.
  EXPECT_EQ(read_error(frame_bytes("gettxproof", Bytes(33)), 16'000'000, per_command), "payload too large");
  EXPECT_EQ(read_error(frame_bytes("gettxproof", Bytes(32)), 16'000'000, per_command), "<ok>");
  // "verack" and "getaddr" answer 0: the reader's cap holds, not a zero-byte cap.
  EXPECT_EQ(read_error(frame_bytes("verack", Bytes(1000)), 1000, per_command), "<ok>");
  EXPECT_EQ(read_error(frame_bytes("getaddr", Bytes(1001)), 1000, per_command), "payload too large");
  // The function sees the dispatch name, without the padding.
  std::string seen;
  (void)read_error(frame_bytes("inv", {}), 0, [&](std::string_view command) {
    seen = command;
    return 0u;
  });
  EXPECT_EQ(seen, "inv");
}

TEST(Frame, OnlyTrailingNulsAreStripped) {
  Frame frame;
  const char padded[12] = {'i', 'n', 'v'};
  std::copy_n(padded, 12, frame.command.begin());
  EXPECT_EQ(frame.command_text(), "inv");
  const char embedded[12] = {'i', 'n', '\0', 'v'};
  std::copy_n(embedded, 12, frame.command.begin());
  EXPECT_EQ(frame.command_text(), std::string_view("in\0v", 4));
  frame.command = {};
  EXPECT_EQ(frame.command_text(), "");
}

TEST(Frame, ReadErrors) {
  const Bytes good = frame_bytes("tx", Bytes(10, 1));
  EXPECT_EQ(read_error({}, 0), "EOF");
  EXPECT_EQ(read_error(Bytes(good.begin(), good.begin() + 23), 0), "unexpected EOF");
  EXPECT_EQ(read_error(Bytes(good.begin(), good.end() - 1), 0), "unexpected EOF");
  Bytes corrupt = good;
  corrupt.back() ^= 1;
  EXPECT_EQ(read_error(corrupt, 0), "checksum mismatch");
  Bytes wrong_sum = good;
  wrong_sum[20] ^= 1;
  EXPECT_EQ(read_error(wrong_sum, 0), "checksum mismatch");
  // The magic is the caller's to check.
  EXPECT_EQ(read_error(frame_bytes("tx", {}, 0x01020304), 0), "<ok>");
}

// Every frame of `stream`, then the error that ended it, as text: read one frame at a time
// (`buffered` false) or through one FrameReader.
std::vector<std::string> read_all(const Bytes& stream, std::size_t chunk, bool buffered, std::uint32_t cap = 0) {
  ScriptedConn conn(stream, chunk);
  FrameReader reader(conn);
  std::vector<std::string> seen;
  for (;;) {
    auto frame = buffered ? reader.read(cap) : read_frame_capped(conn, cap);
    if (!frame) {
      seen.push_back(frame.error().message());
      return seen;
    }
    seen.push_back(std::string(frame->command_text()) + ":" + common::to_hex(frame->payload));
  }
}

// The buffered reader keeps what it read past a frame for the frames after it, also when a
// payload is larger than its buffer and partly bypasses it, and ends a stream as the plain reader
// does: "EOF" between frames, "unexpected EOF" inside one, the frame errors unchanged.
TEST(FrameReader, ReadsWhatThePlainReaderReads) {
  Bytes large(FrameReader::kReadAhead * 2 + 5);
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = std::uint8_t(i % 251);
  const Bytes frames = concat({frame_bytes("verack", {}), frame_bytes("inv", {1, 2, 3}), frame_bytes("tx", large),
                               frame_bytes("getaddr", {}), frame_bytes("block", Bytes(300, 9))});
  Bytes corrupt = concat({frames, frame_bytes("tx", {4, 5})});
  corrupt.back() ^= 1;
  struct Row {
    std::string_view name;
    Bytes stream;
    std::string last;
  };
  const Row rows[] = {
      {"whole frames", frames, "EOF"},
      {"header cut", Bytes(frames.begin(), frames.begin() + 24 + 24 + 3 + 10), "unexpected EOF"},
      {"large payload cut", Bytes(frames.begin(), frames.begin() + 24 + 24 + 3 + 24 + FrameReader::kReadAhead + 1),
       "unexpected EOF"},
      {"checksum", corrupt, "checksum mismatch"},
  };
  for (const Row& row : rows) {
    const auto plain = read_all(row.stream, 1 << 20, false);
    ASSERT_EQ(plain.back(), row.last) << row.name;
    for (const std::size_t chunk : {std::size_t(1), std::size_t(7), std::size_t(4096), std::size_t(1) << 20}) {
      EXPECT_EQ(read_all(row.stream, chunk, true), plain) << row.name << " chunk " << chunk;
    }
  }
  const auto whole = read_all(frames, 1 << 20, true);
  ASSERT_EQ(whole.size(), 6u);
  EXPECT_EQ(whole[2], "tx:" + common::to_hex(large));
  // A length over the cap is refused before its payload is stored, as by the plain reader.
  EXPECT_EQ(read_all(frames, 1 << 20, true, 100), (std::vector<std::string>{"verack:", "inv:010203", "payload too large"}));
}

TEST(Frame, ChecksumAndChainTagKnownAnswers) {
  EXPECT_EQ(checksum4({}), 0xe2e0f65du);
  EXPECT_EQ(chain_id_tag("a"), 0xe40c292cu);
  EXPECT_EQ(chain_id_tag(""), 0x811c9dc5u);
  EXPECT_EQ(chain_id_tag(params::active(params::empty_env())->chain_id), 0xd1e550ceu);
}

TEST(Frame, PayloadCaps) {
  const params::ChainParams production = *params::active(params::empty_env());
  params::ChainParams weightless = production;
  weightless.max_block_weight = 0;
  struct Row {
    std::string_view command;
    std::uint32_t cap;
  };
  const Row rows[] = {
      {"version", 64},         {"verack", 0},           {"inv", 2'000'000},          {"getdata", 2'000'000},
      {"headers", 160'500},    {"getheaders", 4'096},   {"getblocks", 4'096},        {"tx", 1'000'000},
      {"addr", 64'000},        {"getaddr", 0},          {"gettxproof", 32},          {"txproof", 2'085},
      {"cmpctblock", 3'000'000}, {"getblocktxn", 2'000'000}, {"blocktxn", 5'000'000}, {"txmuroknativ", 4'000'000},
      {"blockmurokna", 16'000'000}, {"mystery", 64'000}, {"", 64'000},
  };
  for (const Row& row : rows) EXPECT_EQ(max_payload_for_cmd(&production, row.command), row.cap) << row.command;
  EXPECT_EQ(max_payload_for_cmd(&production, "block"), 2'000'000u);
  EXPECT_EQ(max_payload_for_cmd(nullptr, "block"), 5'000'000u);
  EXPECT_EQ(max_payload_for_cmd(&weightless, "block"), 5'000'000u);
}

}  // namespace
}  // namespace tarvel::p2p
