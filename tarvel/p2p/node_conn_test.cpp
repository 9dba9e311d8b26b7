#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <thread>

#include "tarvel/p2p/conn_test_support.h"
#include "tarvel/p2p/node_test_support.h"
#include "tarvel/protocol/merkle/merkle.h"
#include "tarvel/protocol/pow/header.h"
#include "tarvel/state/mempool/transparent_mempool.h"

namespace tarvel::p2p {
namespace {

using common::Bytes;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::concat;
using testing::NodeHarness;

using testing::closed;
using testing::kRemote;
using testing::run_scripted;
using testing::Scripted;

TEST(VersionMessage, OwnPayloadAndReadingByLength) {
  NodeHarness h;
  const Bytes own = encode_version(h.params()).value();
  ASSERT_EQ(own.size(), 58u);
  EXPECT_EQ(common::to_hex(common::ByteSpan(own).first(26)),
            "03000000" "00000000000000000000000000000000" "1c6f" +
                common::to_hex(Bytes{std::uint8_t(chain_id_tag(h.params().chain_id)),
                                     std::uint8_t(chain_id_tag(h.params().chain_id) >> 8),
                                     std::uint8_t(chain_id_tag(h.params().chain_id) >> 16),
                                     std::uint8_t(chain_id_tag(h.params().chain_id) >> 24)}));
  EXPECT_EQ(common::to_hex(common::ByteSpan(own).subspan(26)), h.params().genesis_hash_hex);

  const hash::Hash genesis{0xAB, 0xCD};
  struct Row {
    std::size_t size;
    std::optional<PeerVersion> read;
  };
  const Row rows[] = {
      {22, PeerVersion{7, 0, {}}},
      {26, PeerVersion{7, 42, {}}},
      {58, PeerVersion{7, 42, genesis}},
      {21, std::nullopt},
      {30, std::nullopt},
      {57, std::nullopt},
      {59, std::nullopt},
  };
  for (const Row& row : rows) {
    Bytes payload = testing::version_payload(58, 7, 42, genesis);
    payload.resize(row.size, 0x55);
    const auto read = read_version(payload);
    if (row.read) {
      EXPECT_EQ(read.value(), *row.read) << row.size;
    } else {
      ASSERT_FALSE(read) << row.size;
      EXPECT_EQ(read.error().message(), "bad version len") << row.size;
    }
  }
  EXPECT_EQ(genesis_prefix(genesis), "abcd0000");
}

TEST(VersionMessage, GenesisTextOfAnotherLengthReadsAsZeros) {
  NodeHarness h;
  h.params().genesis_hash_hex = "abcd";
  EXPECT_EQ(own_genesis(h.params()).value(), hash::Hash{});
  h.params().genesis_hash_hex = "zz";
  EXPECT_FALSE(own_genesis(h.params()));
}

// Inbound, in order: version in -> version and verack out; verack in -> the handshake line,
// getheaders out, no getblocks. Outbound: version out first; the IBD line and getblocks after the
// getheaders.
TEST(Handshake, MessageOrderInboundAndOutbound) {
  NodeHarness h;
  const auto inbound = run_scripted(h.node(), h.handshake());
  EXPECT_EQ(inbound.sent_commands(), (std::vector<std::string>{"version", "verack", "getheaders"}));
  EXPECT_EQ(inbound.sent()[0].payload, encode_version(h.params()).value());
  EXPECT_EQ(h.events.with("peer handshake ok remote=198.51.100.7:28444 inbound=true").size(), 1u);
  EXPECT_TRUE(h.log.with("[IBD]").empty());
  EXPECT_EQ(h.events.all().front(), "peer accepted remote=198.51.100.7:28444 local=192.0.2.1:28444");
  EXPECT_EQ(closed(h.events), (std::pair<std::string, std::string>{"read_err:EOF", "0"}));

  NodeHarness o;
  const auto outbound = run_scripted(o.node(), o.handshake(), /*inbound=*/false);
  EXPECT_EQ(outbound.sent_commands(), (std::vector<std::string>{"version", "verack", "getheaders", "getblocks"}));
  EXPECT_EQ(o.events.all().front(), "peer outbound connected remote=198.51.100.7:28444 local=192.0.2.1:28444");
  const auto ibd = o.log.with("[IBD] handshake complete; trigger getblocks peer=198.51.100.7:28444");
  EXPECT_EQ(ibd.size(), 1u);
}

// A verack first: the later version completes the handshake without getheaders or a poller; the
// next verack runs the completion. Early getheaders are remembered, the last one wins.
TEST(Handshake, EarlyVerackAndRememberedLocators) {
  NodeHarness h(5);
  const auto hash_at = [&](int height) { return h.chain_blocks[std::size_t(height)].header.hash_le(); };
  const Bytes early_first = encode_get_headers({hash_at(1)}, {});
  const Bytes early_last = encode_get_headers({hash_at(3)}, {});
  const auto s = run_scripted(h.node(), concat({h.frame(cmd::kVerack), h.frame(cmd::kGetHeaders, early_first),
                                                h.frame(cmd::kTx, Bytes{1}), h.frame(cmd::kGetHeaders, early_last),
                                                h.frame(cmd::kVersion, h.good_version()), h.frame(cmd::kVerack)}));
  EXPECT_EQ(s.sent_commands(), (std::vector<std::string>{"version", "verack", "getheaders", "headers"}));
  const auto headers = decode_headers(s.sent(cmd::kHeaders)[0].payload).value();
  ASSERT_EQ(headers.size(), 1u) << "answered from the last early locator (height 3)";
  EXPECT_EQ(pow::HeaderV1::parse(headers[0]).hash_le(), hash_at(4));
  EXPECT_EQ(h.events.with("peer handshake ok").size(), 2u);
  EXPECT_EQ(closed(h.events).second, "0") << "a tx before the handshake costs nothing";
}

// Versions by length and content: the reason, the score and whether the host ends hard-banned.
TEST(Handshake, VersionChecks) {
  struct Row {
    std::string name;
    std::vector<Bytes> versions;  // payloads, in order
    bool trusted;
    std::string reason;
    std::string score;
    bool banned;
  };
  NodeHarness probe;
  const std::uint32_t tag = chain_id_tag(probe.params().chain_id);
  const hash::Hash genesis = *own_genesis(probe.params());
  const Bytes v30 = testing::version_payload(30, 3, tag, genesis);
  const std::vector<Row> rows = {
      {"22 bytes", {testing::version_payload(22, 3, tag, genesis)}, false, "identity_mismatch tag=00000000 genesis=00000000", "0", false},
      {"26 bytes", {testing::version_payload(26, 3, 42, genesis)}, false, "identity_mismatch tag=0000002a genesis=00000000", "0", false},
      {"other genesis", {testing::version_payload(58, 3, tag, hash::Hash{0x12, 0x34, 0x56, 0x78, 0x9A})}, false,
       fmt::format("identity_mismatch tag={:08x} genesis=12345678", tag), "0", false},
      {"30 bytes once", {v30}, false, "read_err:EOF", "50", false},
      {"30 bytes twice", {v30, v30}, false, "bad_version_payload", "100", true},
      {"30 bytes, trusted", {v30}, true, "bad_version_payload", "0", false},
      {"protocol 2", {testing::version_payload(58, 2, tag, genesis)}, false, "version_too_old proto=2", "0", false},
      {"protocol 7", {testing::version_payload(58, 7, tag, genesis)}, false, "read_err:EOF", "0", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    NodeHarness h(1, row.trusted ? std::vector<std::string>{"198.51.100.7:1"} : std::vector<std::string>{});
    Bytes input;
    for (const Bytes& v : row.versions) input = concat({input, h.frame(cmd::kVersion, v)});
    const auto s = run_scripted(h.node(), input);
    EXPECT_EQ(closed(h.events), (std::pair{row.reason, row.score}));
    EXPECT_EQ(h.node().is_hard_banned("198.51.100.7", "198.51.100"), row.banned);
    if (row.name == "protocol 7") {
      EXPECT_EQ(s.sent_commands(), (std::vector<std::string>{"version", "verack"}));
    }
  }
  NodeHarness h;
  run_scripted(h.node(), h.frame(cmd::kVersion, testing::version_payload(26, 3, 42, genesis)));
  EXPECT_EQ(h.events.with("peer handshake reject ").at(0),
            fmt::format("peer handshake reject remote=198.51.100.7:28444 inbound=true reason=identity_mismatch "
                        "tag=0000002a genesis=00000000 expected_tag={:08x} expected_genesis={} got_proto=3",
                        tag, genesis_prefix(genesis)));
}

// A TCP connection to `address` from `source`, an address of 127.0.0.0/8: a peer's end of a
// connection from a host of the test's choosing.
std::shared_ptr<Conn> dial_from(const std::string& source, std::string_view address) {
  const auto split = common::net::split_host_port(address).value();
  const auto endpoint = [](const std::string& ip, std::uint16_t port) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    EXPECT_EQ(::inet_pton(AF_INET, ip.c_str(), &in.sin_addr), 1) << ip;
    return in;
  };
  const sockaddr_in from = endpoint(source, 0);
  const sockaddr_in to = endpoint(std::string(split.host), common::net::parse_port(split.port).value());
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from), 0) << source;
  EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0) << source;
  return std::make_shared<TcpConn>(fd);
}

// Inbound connections are counted as they are accepted, before a byte is read from them: beyond 8
// of one host, or 125 in all, a connection is closed at once, also from a trusted host (loopback is
// one here); a connection that ends frees its place; outbound connections are never refused.
TEST(Entry, InboundLimitsAreCountedAtAccept) {
  NodeHarness h(1, {"127.0.0.1:1"});
  h.listen = "127.0.0.1:0";
  Node& node = h.node();
  ASSERT_TRUE(node.start());
  const std::string address = *node.listen_address();
  // A newcomer says version: admitted, it would hear the node's version; refused, it hears nothing.
  const auto refused = [&](Conn& conn) {
    (void)conn.write(h.frame(cmd::kVersion, h.good_version()));
    std::array<std::uint8_t, 1> byte{};
    return !conn.read_some(byte);
  };
  const auto reject_line = [&](const std::shared_ptr<Conn>& conn) {
    return h.events.wait_for("peer inbound reject remote=" + conn->local_address());
  };

  std::vector<std::shared_ptr<Conn>> open;
  for (int i = 0; i < 8; ++i) open.push_back(dial_from("127.0.0.1", address));
  const auto ninth = dial_from("127.0.0.1", address);
  ASSERT_TRUE(refused(*ninth));
  EXPECT_THAT(reject_line(ninth), ::testing::EndsWith(" reason=max_inbound_per_ip count=8"));

  open.front()->close();
  h.events.wait_for("peer closed ");
  open.front() = dial_from("127.0.0.1", address);
  h.events.wait_for("peer accepted remote=" + open.front()->local_address());

  for (int i = 8; i < 125; ++i) open.push_back(dial_from(fmt::format("127.0.0.{}", 2 + (i - 8) / 8), address));
  const auto beyond = dial_from("127.0.0.100", address);
  ASSERT_TRUE(refused(*beyond));
  EXPECT_THAT(reject_line(beyond), ::testing::EndsWith(" reason=max_peers current=125"));
  EXPECT_EQ(h.events.with("peer inbound reject ").size(), 2u);

  run_scripted(node, {}, /*inbound=*/false);
  EXPECT_EQ(h.events.with("peer outbound connected remote=198.51.100.7:28444").size(), 1u);
}

// A hard-banned host is refused on entry unless it is a trusted seed's, which is let through.
TEST(Entry, HardBansAndTheTrustedBypass) {
  NodeHarness b(1, {"203.0.113.9:1"});
  b.node().record_hard_ban("198.51.100.7", "198.51.100", "test");
  b.node().record_hard_ban("203.0.113.9", "203.0.113", "test");
  run_scripted(b.node(), {});
  run_scripted(b.node(), {}, true, "203.0.113.9:5");
  EXPECT_EQ(b.events.with("peer hard-ban reject ").at(0),
            "peer hard-ban reject remote=198.51.100.7:28444 inbound=true ip=198.51.100.7 ip24=198.51.100");
  EXPECT_EQ(b.events.with("peer hard-ban bypass ").at(0),
            "peer hard-ban bypass remote=203.0.113.9:5 inbound=true ip=203.0.113.9 ip24=203.0.113 reason=trusted-seed");
  EXPECT_EQ(b.events.with("peer closed ").size(), 1u) << "a refused peer has no teardown";
  EXPECT_EQ(b.node().hard_ban_stats().rejects, 1u);
}

// Relay streams all arrive from one "host": each is its own key, so eight open ones do not refuse
// a ninth, and a ban earned by one refuses only that one.
TEST(Entry, RelayRemoteIsItsOwnHostKey) {
  NodeHarness h;
  Node& node = h.node();
  std::vector<testing::SocketPair> streams;
  std::vector<std::jthread> handlers;
  for (int i = 0; i < 8; ++i) {
    streams.push_back(testing::socket_pair());
    auto relayed = std::make_shared<testing::RenamedConn>(streams.back().near, fmt::format("relay:00000000000{}", i));
    handlers.push_back(testing::serve(node, relayed, /*inbound=*/true));
  }
  h.events.wait_for("peer accepted remote=relay:", 8);
  const Bytes bad_magic = testing::framed(h.params().magic + 1, cmd::kVerack);
  run_scripted(node, bad_magic, true, "relay:0123456789ab");
  EXPECT_EQ(closed(h.events).first, "magic_mismatch");
  run_scripted(node, {}, true, "relay:0123456789ac");
  EXPECT_EQ(h.events.with("peer accepted remote=relay:0123456789ac").size(), 1u);
  run_scripted(node, {}, true, "relay:0123456789ab");
  EXPECT_EQ(h.events.with("peer hard-ban reject remote=relay:0123456789ab").size(), 1u);
  for (auto& stream : streams) stream.far->close();
  for (auto& handler : handlers) handler.join();
}

// The loop's refusals: what ends the connection, with which reason and score.
TEST(CommandLoop, RefusalsAndBanPoints) {
  struct Row {
    std::string name;
    std::function<Bytes(NodeHarness&)> input;  // after a completed handshake
    std::string reason;
    std::string score;
  };
  const std::vector<Row> rows = {
      {"oversize", [](NodeHarness& h) { return h.frame(cmd::kGetTxProof, Bytes(33, 1)); },
       "read_err:payload too large", "0"},
      {"foreign magic", [](NodeHarness& h) { return testing::framed(h.params().magic ^ 1, cmd::kInv); },
       "magic_mismatch", "100"},
      {"inv flood",
       [](NodeHarness& h) {
         Bytes all;
         for (int i = 0; i < 204; ++i) all = concat({all, h.frame(cmd::kInv, encode_inv({}))});
         return all;
       },
       "rate_limit_ban cmd=inv", "100"},
      // Only the answer to a compact block this node awaits is free; one naming no such block is
      // the peer's own, metered as any other message.
      {"blocktxn flood for no awaited compact block",
       [](NodeHarness& h) {
         const Bytes unasked = h.frame(cmd::kBlockTxn, encode_block_txn(hash::Hash{0x42}, {}));
         Bytes all;
         // Enough to drain the message bucket (400) and earn the four refusals, 25 points each, that
         // end the connection.
         for (int i = 0; i < 404; ++i) all = concat({all, unasked});
         return all;
       },
       "rate_limit_ban cmd=blocktxn", "100"},
      {"nine blocks", [](NodeHarness& h) {
         Bytes all;
         for (int i = 0; i < 9; ++i) all = concat({all, h.frame(cmd::kBlock, h.chain_blocks[0].serialize())});
         return all;
       }, "read_err:EOF", "0"},
      {"undecodable getblocktxn", [](NodeHarness& h) { return h.frame(cmd::kGetBlockTxn, Bytes{1}); },
       "read_err:EOF", "10"},
      {"unknown command", [](NodeHarness& h) { return h.frame(cmd::kTxProof, Bytes{}); }, "read_err:EOF", "0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    NodeHarness h;
    run_scripted(h.node(), concat({h.handshake(), row.input(h)}));
    EXPECT_EQ(closed(h.events), (std::pair{row.reason, row.score}));
  }
  NodeHarness h;
  run_scripted(h.node(), concat({h.handshake(), h.frame(cmd::kTxProof)}));
  EXPECT_EQ(h.events.with("unknown cmd").at(0), "peer 198.51.100.7:28444 unknown cmd txproof");

  NodeHarness trusted(1, {"198.51.100.7:1"});
  run_scripted(trusted.node(), testing::framed(trusted.params().magic ^ 1, cmd::kInv));
  EXPECT_EQ(closed(trusted.events), (std::pair<std::string, std::string>{"magic_mismatch", "0"}));
  EXPECT_FALSE(trusted.node().is_hard_banned("198.51.100.7", "198.51.100"));
}

// A transaction with a trailing byte costs 25 points; four of them end the connection with the
// parse reason and a hard ban, a trusted peer only sees the suppressed line.
TEST(CommandLoop, UnparsableTransactions) {
  mempool::Mempool pool;
  const Bytes tx = chain::testing::coinbase_tx(1, 7, 50).serialize(true);
  Bytes trailing = tx;
  trailing.push_back(0);
  for (const bool trusted : {false, true}) {
    NodeHarness h(1, trusted ? std::vector<std::string>{"198.51.100.7:1"} : std::vector<std::string>{});
    h.services.tx_pool = &pool;
    Bytes input = h.handshake();
    for (int i = 0; i < 4; ++i) input = concat({input, h.frame(cmd::kTx, trailing)});
    run_scripted(h.node(), input);
    EXPECT_EQ(closed(h.events), (std::pair<std::string, std::string>{"bad_block_parse", "100"}));
    EXPECT_EQ(h.node().is_hard_banned("198.51.100.7", "198.51.100"), !trusted);
    EXPECT_EQ(h.events.with("peer hard-ban suppressed remote=198.51.100.7:28444 inbound=true reason=bad_block_parse").size(),
              trusted ? 1u : 0u);
  }
}

// getblocks with a locator the node does not know: the first 500 blocks from genesis; getheaders
// from genesis on a chain of 2,001 blocks above it: the 2,000 after genesis, as many as one answer
// holds; getheaders after a known block: what follows it.
TEST(CommandLoop, ServesHeadersAndBlockPages) {
  NodeHarness h(2'002, {}, {"lsm", "fast"});
  const auto s = run_scripted(
      h.node(), concat({h.handshake(), h.frame(cmd::kGetBlocks, encode_get_headers({hash::Hash{0x99}}, {})),
                        h.frame(cmd::kGetHeaders, encode_get_headers({h.chain_blocks[0].header.hash_le()}, {})),
                        h.frame(cmd::kGetHeaders, encode_get_headers({h.chain_blocks[1'997].header.hash_le()}, {}))}));
  const auto inv = decode_inv(s.sent(cmd::kInv).at(0).payload).value();
  ASSERT_EQ(inv.size(), 500u);
  EXPECT_EQ(inv.front(), (InvVector{kInvBlock, h.chain_blocks[0].header.hash_le()}));
  EXPECT_EQ(inv.back(), (InvVector{kInvBlock, h.chain_blocks[499].header.hash_le()}));
  const auto from_genesis = decode_headers(s.sent(cmd::kHeaders).at(0).payload).value();
  ASSERT_EQ(from_genesis.size(), 2'000u);
  EXPECT_EQ(from_genesis.front(), h.chain_blocks[1].header.serialize());
  EXPECT_EQ(from_genesis.back(), h.chain_blocks[2'000].header.serialize());
  const auto headers = decode_headers(s.sent(cmd::kHeaders).at(1).payload).value();
  ASSERT_EQ(headers.size(), 4u);
  EXPECT_EQ(headers.front(), h.chain_blocks[1'998].header.serialize());
}

// The locator of a peer on a branch this node left: its newest entries are side blocks here (stored,
// not canonical). Both answers start right above its newest canonical entry, block 3: the first
// header's parent is that block, the first inv entry its child. Answered from the side block, they
// would start above height 5, where nothing links to the peer's chain.
TEST(CommandLoop, AnAnswersForkIsOnTheCanonicalChain) {
  NodeHarness h(6);
  chain::testing::ChildOptions side;
  side.tag = 7;
  const wire::BlockV1 side4 = h.factory().child(h.chain_blocks[3], side);
  const wire::BlockV1 side5 = h.factory().child(side4, side);
  for (const wire::BlockV1* block : {&side4, &side5}) ASSERT_TRUE(h.chain().store_block(*block));
  ASSERT_EQ(h.chain().read()->head().value(), h.chain_blocks[5].header.hash_le()) << "a tie keeps the head";
  std::vector<hash::Hash> locator = {side5.header.hash_le(), side4.header.hash_le()};
  for (std::size_t height = 4; height-- > 0;) locator.push_back(h.chain_blocks[height].header.hash_le());

  const auto s =
      run_scripted(h.node(), concat({h.handshake(), h.frame(cmd::kGetHeaders, encode_get_headers(locator, {})),
                                     h.frame(cmd::kGetBlocks, encode_get_headers(locator, {}))}));
  const auto hex_of = [&](std::size_t height) { return common::to_hex(h.chain_blocks[height].header.hash_le()); };
  // Each header as its parent and its own hash; each inv entry as its hash.
  std::vector<std::pair<std::string, std::string>> headers;
  const std::vector<Header80> answered = decode_headers(s.sent(cmd::kHeaders).at(0).payload).value();
  for (const Header80& bytes : answered) {
    const auto header = pow::HeaderV1::parse(bytes);
    headers.emplace_back(common::to_hex(header.prev_hash), common::to_hex(header.hash_le()));
  }
  EXPECT_EQ(headers,
            (std::vector<std::pair<std::string, std::string>>{{hex_of(3), hex_of(4)}, {hex_of(4), hex_of(5)}}));
  std::vector<std::string> inv;
  const std::vector<InvVector> items = decode_inv(s.sent(cmd::kInv).at(0).payload).value();
  for (const InvVector& item : items) {
    EXPECT_EQ(item.type, kInvBlock);
    inv.push_back(common::to_hex(item.hash));
  }
  EXPECT_EQ(inv, (std::vector<std::string>{hex_of(4), hex_of(5)}));
}

// gettxproof of the third transaction answers position 2 with that leaf's branch; getblocktxn
// answers the known ids in request order; getdata serves blocks and compact blocks.
TEST(CommandLoop, ServesProofsTransactionsAndBlocks) {
  NodeHarness h(2);
  chain::testing::ChildOptions options;
  for (std::uint32_t tag = 1; tag <= 3; ++tag) options.extra_txs.push_back(chain::testing::coinbase_tx(9, tag, 1));
  const wire::BlockV1 block = h.factory().child(h.chain_blocks[1], options);
  chain::testing::store_canonical(h.db(), block, 2);
  std::vector<hash::Hash> txids;
  for (const auto& tx : block.txs) txids.push_back(tx.txid());
  const hash::Hash block_hash = block.header.hash_le();

  const auto s = run_scripted(
      h.node(),
      concat({h.handshake(), h.frame(cmd::kGetTxProof, txids[2]), h.frame(cmd::kGetTxProof, hash::Hash{0x77}),
              h.frame(cmd::kGetBlockTxn, encode_get_block_txn(block_hash, {txids[3], hash::Hash{0x55}, txids[1]})),
              h.frame(cmd::kGetData, encode_inv({{kInvBlock, hash::Hash{0x66}}, {kInvBlock, block_hash},
                                                 {kInvCmpctBlock, block_hash}}))}));
  const auto proofs = s.sent(cmd::kTxProof);
  ASSERT_EQ(proofs.size(), 1u);
  EXPECT_EQ(proofs[0].payload, encode_tx_proof(block_hash, 2, merkle::proof(txids, 2).path));
  EXPECT_EQ(s.sent(cmd::kBlockTxn).at(0).payload,
            encode_block_txn(block_hash, {block.txs[3].serialize(true), block.txs[1].serialize(true)}));
  EXPECT_EQ(s.sent(cmd::kBlock).at(0).payload, block.serialize());
  EXPECT_EQ(s.sent(cmd::kBlock).size(), 1u) << "an unknown block is not answered";
  EXPECT_EQ(s.sent(cmd::kCmpctBlock).at(0).payload, encode_cmpct_block(block.header.serialize(), txids));
}

// The "block", "cmpctblock" and "blocktxn" frames among the bytes a node wrote.
std::size_t answers_in(common::ByteSpan written) {
  testing::ScriptedConn replay(Bytes(written.begin(), written.end()));
  std::size_t answers = 0;
  while (auto frame = read_frame_capped(replay, 0)) {
    const std::string_view command = frame->command_text();
    answers += command == cmd::kBlock || command == cmd::kCmpctBlock || command == cmd::kBlockTxn;
  }
  return answers;
}

// A peer that fetches the blocks this node offered it, in "headers" or in a page, is served
// whatever its pace, even one block per "getdata" and one "getblocktxn" per compact block (sent,
// as a peer does, once it has that compact block), far beyond the "getdata" bucket (120), its
// window (200 a minute) and the message bucket (400): the exchange is this node's doing. Asking
// for blocks not offered, or for one offer twice, is metered as before: each request past the
// bucket is refused, for 25 points, and the fourth ends the connection. (The peer sends those once
// it has every answer, so that what the node wrote before is all there when it ends.)
TEST(CommandLoop, OfferedBlocksAreServedWithoutCharge) {
  constexpr std::size_t kBlocks = 450;
  using Fetch = std::function<Bytes(NodeHarness&, const wire::BlockV1&)>;
  struct Row {
    std::string name;
    std::function<Bytes(NodeHarness&)> offer;
    Fetch fetch;          // asked for each block of heights 1..fetches in turn
    std::size_t fetches;  // then the peer ends its stream
    std::string reason;
    std::string score;
    std::size_t answers;   // "block", "cmpctblock" and "blocktxn" frames sent
    Fetch on_compact = {};  // sent about each fetched block once its compact block came
  };
  const auto by_headers = [](NodeHarness& h) {
    return h.frame(cmd::kGetHeaders, encode_get_headers({h.chain_blocks[0].header.hash_le()}, {}));
  };
  const auto by_page = [](NodeHarness& h) {
    return h.frame(cmd::kGetBlocks, encode_get_headers({hash::Hash{0x99}}, {}));
  };
  const Fetch whole = [](NodeHarness& h, const wire::BlockV1& block) {
    return h.frame(cmd::kGetData, encode_inv({{kInvBlock, block.header.hash_le()}}));
  };
  const Fetch compact = [](NodeHarness& h, const wire::BlockV1& block) {
    return h.frame(cmd::kGetData, encode_inv({{kInvCmpctBlock, block.header.hash_le()}}));
  };
  const Fetch its_transactions = [](NodeHarness& h, const wire::BlockV1& block) {
    return h.frame(cmd::kGetBlockTxn, encode_get_block_txn(block.header.hash_le(), {block.txs[0].txid()}));
  };
  const Fetch the_first = [whole](NodeHarness& h, const wire::BlockV1&) { return whole(h, h.chain_blocks[1]); };
  const Row rows[] = {
      {"compact blocks offered in headers", by_headers, compact, kBlocks, "read_err:EOF", "0", 2 * kBlocks,
       its_transactions},
      {"whole blocks offered in a page", by_page, whole, kBlocks, "read_err:EOF", "0", kBlocks},
      {"blocks never offered", [](NodeHarness&) { return Bytes{}; }, whole, 120 + 4, "rate_limit_ban cmd=getdata",
       "100", 120},
      {"one offer asked for again and again", by_headers, the_first, 1 + 120 + 4, "rate_limit_ban cmd=getdata",
       "100", 1 + 120},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    NodeHarness h(kBlocks + 1, {}, {"lsm", "fast"});
    auto peer = std::make_shared<testing::ScriptedConn>(concat({h.handshake(), row.offer(h)}));
    const testing::ScriptedConn::Ready every_answer_written = [&row](common::ByteSpan written) {
      return answers_in(written) >= row.answers;
    };
    for (std::size_t height = 1; height <= row.fetches; ++height) {
      const wire::BlockV1& block = h.chain_blocks[height];
      peer->append(row.fetch(h, block), height > row.answers ? every_answer_written : testing::ScriptedConn::Ready{});
      if (!row.on_compact) continue;
      peer->append(row.on_compact(h, block), [height](common::ByteSpan written) {
        testing::ScriptedConn replay(Bytes(written.begin(), written.end()));
        std::size_t compact = 0;
        while (auto frame = read_frame_capped(replay, 0)) compact += frame->command_text() == cmd::kCmpctBlock;
        return compact >= height;
      });
    }
    const auto s = run_scripted_peer(h.node(), peer);
    EXPECT_EQ(closed(h.events), (std::pair{row.reason, row.score}));
    EXPECT_EQ(answers_in(s.conn->written()), row.answers);
  }
}

// getaddr is answered once per 600 s; addr offers dialable entries to the book.
TEST(CommandLoop, AddressGossip) {
  NodeHarness h;
  Node& node = h.node();
  node.addr_man()->add_candidate("203.0.113.5:28444");
  const Bytes getaddr = h.frame(cmd::kGetAddr);
  const auto first = run_scripted(node, concat({h.handshake(), getaddr, getaddr}));
  const auto addrs = first.sent(cmd::kAddr);
  ASSERT_EQ(addrs.size(), 1u);
  EXPECT_EQ(decode_addr(addrs[0].payload).value(),
            (std::vector<NetAddr>{{Bytes{203, 0, 113, 5}, 28444}}));

  const auto ip6 = common::net::IpAddress::parse("2001:db8::1").value();
  const Bytes offered = encode_addr({{Bytes{203, 0, 113, 6}, 28444},
                                     {Bytes(ip6.bytes().begin(), ip6.bytes().end()), 28444},
                                     {Bytes{127, 0, 0, 1}, 28444}});
  run_scripted(node, concat({h.handshake(), h.frame(cmd::kAddr, offered)}));
  EXPECT_EQ(node.addr_stats(), (AddrStats{3, 2, 1, 1, 1}));
  EXPECT_TRUE(node.addr_man()->get_peer("[2001:db8::1]:28444"));
}

// A peer's own address request, its "addr", and floods of them: one passes on the one token its
// bucket starts with, however close behind the handshake (here at the same instant); a flood is
// refused once that is spent and ends the connection, as a flood of requests for blocks does.
TEST(CommandLoop, HonestAddressRequestsPassAndFloodsAreBanned) {
  struct Row {
    std::string name;
    std::function<Bytes(NodeHarness&)> input;  // after a completed handshake
    std::string reason;
    std::string score;
    AddrStats handled;  // what passed, as the address counters show it
  };
  const auto times = [](int count, const Bytes& frame) {
    Bytes all;
    for (int i = 0; i < count; ++i) all = concat({all, frame});
    return all;
  };
  const auto getaddr = [](NodeHarness& h) { return h.frame(cmd::kGetAddr); };
  const auto addr = [](NodeHarness& h) { return h.frame(cmd::kAddr, encode_addr({{Bytes{203, 0, 113, 9}, 28444}})); };
  const std::vector<Row> rows = {
      {"a getaddr", getaddr, "read_err:EOF", "0", {.getaddr_served = 1, .sent = 1}},
      {"an addr", addr, "read_err:EOF", "0", {.received = 1, .stored = 1}},
      {"a getaddr flood", [&](NodeHarness& h) { return times(5, getaddr(h)); }, "rate_limit_ban cmd=getaddr", "100",
       {.getaddr_served = 1, .sent = 1}},
      {"an addr flood", [&](NodeHarness& h) { return times(5, addr(h)); }, "rate_limit_ban cmd=addr", "100",
       {.received = 1, .stored = 1}},
      {"a getdata flood",
       [&](NodeHarness& h) { return times(120 + 4, h.frame(cmd::kGetData, encode_inv({{kInvBlock, hash::Hash{0x66}}}))); },
       "rate_limit_ban cmd=getdata", "100", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    NodeHarness h;
    h.node().addr_man()->add_candidate("203.0.113.5:28444");
    run_scripted(h.node(), concat({h.handshake(), row.input(h)}));
    EXPECT_EQ(closed(h.events), (std::pair{row.reason, row.score}));
    EXPECT_EQ(h.node().addr_stats(), row.handled);
  }
}

// A connection whose peer never completes the handshake closes after 60 s; one that goes silent
// after it, after 10 minutes.
TEST(Timeouts, HandshakeAndIdle) {
  NodeHarness h;
  auto pair = testing::socket_pair();
  std::jthread serve = testing::serve(h.node(), pair.near, /*inbound=*/true);
  h.clock.wait_for_sleepers(1);
  h.clock.advance(seconds(59));
  h.clock.wait_for_sleepers(1);
  EXPECT_EQ(h.node().peer_count(), 1u);
  h.clock.advance(seconds(1));
  serve.join();
  EXPECT_EQ(closed(h.events).first, "handshake_timeout");

  NodeHarness i;
  auto idle = testing::socket_pair();
  std::jthread served = testing::serve(i.node(), idle.near, /*inbound=*/true);
  ASSERT_TRUE(idle.far->write(i.handshake()));
  i.events.wait_for("peer handshake ok");
  i.clock.wait_for_sleepers(2);  // the timer and the header poller
  i.clock.advance(minutes(10));
  served.join();
  EXPECT_EQ(closed(i.events).first, "idle_timeout");
}

// Two nodes over loopback: the test dials A and hands the socket to B.
TEST(Handshake, TwoNodesOverLoopback) {
  NodeHarness a;
  a.listen = "127.0.0.1:0";
  ASSERT_TRUE(a.node().start());
  NodeHarness b;
  auto dialled = dial_tcp(*a.node().listen_address(), seconds(5)).value();
  std::jthread outbound = testing::serve(b.node(), dialled, /*inbound=*/false);
  a.events.wait_for("peer handshake ok");
  b.events.wait_for("peer handshake ok");
  EXPECT_EQ(a.events.with("peer accepted ").size(), 1u);
  EXPECT_EQ(b.events.with("peer outbound connected ").size(), 1u);
  EXPECT_TRUE(a.log.with("[IBD]").empty());
  b.log.wait_for("[IBD] handshake complete; trigger getblocks peer=");
  b.node().stop();
  outbound.join();
  a.node().stop();
}

}  // namespace
}  // namespace tarvel::p2p
