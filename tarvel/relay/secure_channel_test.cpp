/*
 * Checks the encrypted channel at three levels: the handshake messages, the derived key and the
 * records it carries. Whole channels run secure_wrap() at both ends of a TCP pair, while the finer
 * tests feed bytes to read_relay_e2e_message() or to a hand-keyed SecureConn over a memory
 * connection. Fixed vectors from a JSON file pin the layouts byte for byte. Refusals are compared
 * by error text, which also shows which check came first.
 */
#include "tarvel/relay/secure_channel.h"

#include <gtest/gtest.h>

#include <future>

#include "common/clock_test_support.h"
#include "common/expected_test_support.h"
#include "common/memory_conn_test_support.h"
#include "primitives/dilithium2.h"
#include "tarvel/relay/relay_test_support.h"
#include "common/testdata_dir_test_support.h"

namespace tarvel::relay {
namespace {

using common::Bytes;
using common::ByteSpan;
using namespace std::chrono_literals;

// Both ends must pass the same value, because it goes into the channel context that the handshake
// signature covers; one test signs under kMagic + 1 to show the refusal.
constexpr std::uint32_t kMagic = 4107446721;

// If the file can't be opened the text stays empty and the parse throws, so the test fails instead
// of running without vectors.
boost::json::value load_channel_vectors() {
  std::ifstream file(std::string(TESTDATA_DIR) + "/relay_channel_vectors.json");
  std::stringstream text;
  text << file.rdbuf();
  return boost::json::parse(text.str());
}

Bytes field(const boost::json::value& v, std::string_view a, std::string_view b) {
  return testing::hex_bytes(v.at(a).at(b));
}

// Turns success into "ok", so one string comparison covers both outcomes and a failed check prints
// the error's text.
std::string error_of(const auto& result) { return result ? std::string("ok") : result.error().message(); }

// `bytes` must be exactly as long as a NodeId, since the copy is bounded by the input alone.
NodeId id_of(const Bytes& bytes) {
  NodeId id;
  std::copy(bytes.begin(), bytes.end(), id.begin());
  return id;
}

// A connection's two ends, each wrapped by the channel on a thread of its own.
struct Channel {
  std::shared_ptr<SecureConn> initiator;
  std::shared_ptr<SecureConn> responder;
};

// Each handshake waits for the other end's message, so the two can't run one after the other on
// one thread. Both calls name their own id first and the peer's second, unlike channel_context(),
// which takes the responder's first.
Channel open_channel(const Identity& a, const Identity& b) {
  auto [left, right] = testing::tcp_pair();
  // `right` is copied into the task; `b` and `a` are held by reference, which is sound because
  // get() below waits for the task before this function returns.
  auto responder = std::async(std::launch::async, [&, right = right] {
    return secure_wrap(right, false, &b, kMagic, b.node_id, a.node_id);
  });
  auto initiator = secure_wrap(left, true, &a, kMagic, a.node_id, b.node_id);
  auto answered = responder.get();
  EXPECT_TRUE(initiator) << error_of(initiator);
  EXPECT_TRUE(answered) << error_of(answered);
  return {*initiator, *answered};
}

TEST(SecureChannel, LayoutsAndKeyMatchKnownAnswers) {
  const auto v = load_channel_vectors();
  const NodeId responder = id_of(testing::hex_bytes(v.at("responder")));
  const NodeId initiator = id_of(testing::hex_bytes(v.at("initiator")));
  const ChannelContext context = channel_context(kMagic, responder, initiator);
  EXPECT_EQ(Bytes(context.begin(), context.end()), testing::hex_bytes(v.at("context")));

  const Bytes identity_key = field(v, "handshake", "identity_key");
  const Bytes kem_public_key = field(v, "handshake", "kem_public_key");
  // The last argument, the KEM ciphertext, is empty: this digest covers a message that carries
  // only a public key.
  const auto digest = relay_e2e_digest(context, kE2ETag, identity_key, kem_public_key, {});
  EXPECT_EQ(Bytes(digest.begin(), digest.end()), field(v, "handshake", "digest"));
  // A message laid out by the generator passes every check up to its (made-up) signature.
  common::testing::MemoryConn message(field(v, "handshake", "message"), 7);
  // The expected id is computed from the message's own identity key, so the node id check passes
  // and the signature is what remains to fail.
  EXPECT_EQ(error_of(read_relay_e2e_message(message, kE2ETag, context, node_id_from_pub(identity_key))),
            "relay: pq e2e signature invalid");

  const common::SecretBytes secret(field(v, "key", "shared_secret"));
  auto key = derive_channel_key(secret, context, field(v, "key", "message1"), field(v, "key", "message2"));
  ASSERT_TRUE(key);
  // Compared before the key is moved into the writer below, after which it can no longer be read
  // here.
  EXPECT_EQ(Bytes(key->span().begin(), key->span().end()), field(v, "key", "key"));

  // Records of the initiator under that key, byte for byte, and read back by the responder.
  auto wire = std::make_shared<common::testing::MemoryConn>(Bytes{});
  SecureConn writer(wire, std::move(*key), kRoleInitiator);
  ASSERT_TRUE(writer.write_all(field(v, "records", "plain0")));
  ASSERT_TRUE(writer.write_all(field(v, "records", "plain1")));
  // The memory connection gathers both writes, so this also pins the second record's number and
  // its place right after the first.
  EXPECT_EQ(wire->written(), field(v, "records", "wire"));
}

TEST(SecureChannel, CarriesBytesBothWaysInBoundedRecords) {
  const Identity a = testing::test_identity(1);
  const Identity b = testing::test_identity(2);
  Channel channel = open_channel(a, b);

  Bytes big(70'000);
  // The low byte of i * 13: 0, 13, 26 and so on, with 20 * 13 = 260 wrapping to 4. The pattern
  // repeats only after 256 bytes.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 13);
  ASSERT_TRUE(channel.initiator->write_all(big));
  Bytes got(big.size());
  // The 70,000 bytes arrive as several records, which read_full() has to join again.
  ASSERT_TRUE(channel.responder->read_full(got));
  EXPECT_EQ(got, big);

  ASSERT_TRUE(channel.responder->write_all(common::as_bytes("pong")));
  Bytes pong(4);
  ASSERT_TRUE(channel.initiator->read_full(pong));
  EXPECT_EQ(pong, (Bytes{'p', 'o', 'n', 'g'}));
}

// A writer over memory, keyed by hand, for looking at the records themselves.
struct Records {
  // Shared with the writer, so a test can look at the written bytes while the writer goes on using
  // the connection.
  std::shared_ptr<common::testing::MemoryConn> wire = std::make_shared<common::testing::MemoryConn>(Bytes{});
  Bytes key = Bytes(32, 0x42);
  // Must stay declared after `wire` and `key`: members are initialized in declaration order and
  // this one is built from both.
  SecureConn writer{wire, common::SecretBytes(key), kRoleInitiator};

  // A reader of `bytes` with the same key, in `role`.
  SecureConn reader(Bytes bytes, std::uint8_t role = kRoleResponder) const {
    // Each reader gets its own copy of the key and starts afresh, so it expects record number 0
    // first.
    return SecureConn(std::make_shared<common::testing::MemoryConn>(std::move(bytes)), common::SecretBytes(key), role);
  }
};

TEST(SecureChannel, CutsWritesIntoNumberedRecords) {
  Records records;
  ASSERT_TRUE(records.writer.write_all(Bytes(70'000, 7)));
  const Bytes wire = records.wire->written();
  // Pairs of plaintext length and record number.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> seen;
  for (std::size_t at = 0; at < wire.size();) {
    // A record has a 16-byte header: length at offset 0, role at 4, number at 8, all
    // little-endian. The length counts 16 bytes more than the plaintext, so the first record says
    // 32,784 and the second starts at 16 + 32,784 = 32,800.
    const std::uint32_t length = common::load_le32(wire.data() + at);
    EXPECT_EQ(wire[at + 4], kRoleInitiator);
    seen.emplace_back(length - 16, common::load_le64(wire.data() + at + 8));
    at += 16 + length;
  }
  // 70,000 = 2 x 32,768 + 4,464, numbered from 0.
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint32_t, std::uint64_t>>{{32'768, 0}, {32'768, 1}, {4'464, 2}}));
  ASSERT_TRUE(records.writer.write_all(Bytes{}));
  // An empty write succeeds without sending a record.
  EXPECT_EQ(records.wire->written().size(), wire.size());

  // Small reads drain one record before the next is read.
  SecureConn reader = records.reader(wire);
  Bytes small(16);
  ASSERT_EQ(*reader.read_some(small), 16u);
  Bytes rest(70'000);
  // Although `rest` has room for everything, the read returns just the 32,752 bytes left of the
  // first record and doesn't go on to the second.
  ASSERT_EQ(*reader.read_some(rest), 32'768u - 16);
}

TEST(SecureChannel, RefusesReplayedReorderedAndReflectedRecords) {
  Records records;
  ASSERT_TRUE(records.writer.write_all(common::as_bytes("zero")));
  const Bytes first = records.wire->written();
  ASSERT_TRUE(records.writer.write_all(common::as_bytes("one")));
  const Bytes both = records.wire->written();
  // written() holds everything so far, so cutting off the first record leaves record number 1
  // alone.
  const Bytes second(both.begin() + static_cast<std::ptrdiff_t>(first.size()), both.end());
  auto cat = [](const Bytes& x, const Bytes& y) {
    Bytes out = x;
    out.insert(out.end(), y.begin(), y.end());
    return out;
  };
  Bytes zero_length = first;
  std::fill_n(zero_length.begin(), 4, 0);
  Bytes too_long = first;
  // Only the length field changes; the bytes behind it are still those of the short record.
  common::store_le32(too_long.data(), 4'000'001);
  Bytes tampered = first;
  // The header stays intact, so this record gets as far as decryption and fails there, with a
  // different error from the other rows.
  tampered.back() ^= 1;

  Bytes out(16);
  const struct {
    const char* name;
    Bytes wire;
    std::uint8_t role;
    std::string error;
  } rows[] = {
      {"replayed", cat(first, first), kRoleResponder, "relay: bad e2e record"},
      {"reordered", second, kRoleResponder, "relay: bad e2e record"},
      {"reflected", first, kRoleInitiator, "relay: bad e2e record"},
      {"empty", zero_length, kRoleResponder, "relay: bad e2e record"},
      {"too long", too_long, kRoleResponder, "relay: bad e2e record"},
      {"tampered", tampered, kRoleResponder, "aead: message authentication failed"},
  };
  for (const auto& row : rows) {
    SecureConn reader = records.reader(row.wire, row.role);
    auto read = reader.read_some(out);
    // The first copy is a valid record number 0 and must be accepted; it is the second copy,
    // arriving where number 1 is due, that has to fail.
    if (std::string_view(row.name) == "replayed") {
      ASSERT_TRUE(read);
      read = reader.read_some(out);
    }
    EXPECT_EQ(error_of(read), row.error) << row.name;
  }
}

// A handshake message of `identity` with hand-picked fields, signed over them.
Bytes message_of(const Identity& identity, const ChannelContext& context, ByteSpan kem_public_key, ByteSpan kem_ciphertext,
                 std::uint16_t scheme = kSchemeDilithium2) {
  Bytes message = *make_relay_e2e_message(kE2ETag, context, identity, kem_public_key, kem_ciphertext);
  // Patched in after signing, at offset 8. A scheme other than the default therefore reaches the
  // reader under a signature made before the change.
  common::store_le16(message.data() + 8, scheme);
  return message;
}

TEST(SecureChannel, RefusesBadHandshakeMessages) {
  const Identity a = testing::test_identity(1);
  const Identity b = testing::test_identity(2);
  const ChannelContext context = channel_context(kMagic, b.node_id, a.node_id);
  const Bytes kem(1'184, 3);

  // Gives each message a fresh connection; `expected` is the node id the reader insists on.
  auto read = [&](Bytes bytes, const NodeId& expected) {
    common::testing::MemoryConn conn(std::move(bytes));
    return error_of(read_relay_e2e_message(conn, kE2ETag, context, expected));
  };
  Bytes wrong_tag = message_of(a, context, kem, {});
  // This spoils the signed content too, so the expected text shows that the tag is checked before
  // the signature.
  wrong_tag[0] ^= 1;
  EXPECT_EQ(read(wrong_tag, a.node_id), "relay: bad pq e2e tag");
  EXPECT_EQ(read(message_of(a, context, kem, {}, 0x0201), a.node_id), "relay: unsupported pq e2e identity scheme");
  // Another node's key fails on the id, even with a signature that would not verify.
  Bytes forged = message_of(b, context, kem, {});
  forged.back() ^= 1;
  // The same bytes are read twice with different expected ids: the id check answers first, and the
  // signature matters only once the id fits.
  EXPECT_EQ(read(forged, a.node_id), "relay: pq e2e nodeid mismatch");
  EXPECT_EQ(read(forged, b.node_id), "relay: pq e2e signature invalid");
  // Signed under another context (another magic): refused by the signature.
  EXPECT_EQ(read(message_of(a, channel_context(kMagic + 1, b.node_id, a.node_id), kem, {}), a.node_id),
            "relay: pq e2e signature invalid");
  // Signed properly over the long field, so the length is all that's wrong here and in the next
  // case.
  EXPECT_EQ(read(message_of(a, context, Bytes(2'049, 1), {}), a.node_id), "relay: bad pq e2e kem pubkey length");
  EXPECT_EQ(read(message_of(a, context, {}, Bytes(2'049, 1)), a.node_id), "relay: bad pq e2e kem ciphertext length");
  EXPECT_EQ(read(message_of(a, context, kem, {}), a.node_id), "ok");

  // A 1,000-byte KEM key passes the reader and fails in the KEM.
  auto [left, right] = testing::tcp_pair();
  ASSERT_TRUE(left->write_all(message_of(a, context, Bytes(1'000, 1), {})));
  // The error's text comes from the KEM, so the test asks only for a failure.
  EXPECT_NE(error_of(secure_wrap(right, false, &b, kMagic, b.node_id, a.node_id)), "ok");
  // No KEM key at all.
  ASSERT_TRUE(left->write_all(message_of(a, context, {}, {})));
  // The same pair serves again, which relies on the failed handshake above having taken exactly
  // its own message off the stream.
  EXPECT_EQ(error_of(secure_wrap(right, false, &b, kMagic, b.node_id, a.node_id)),
            "relay: pq e2e missing client ML-KEM public key");
  // Nothing was written for this case, so the missing identity has to be noticed before the
  // responder waits for a message.
  EXPECT_EQ(error_of(secure_wrap(right, false, nullptr, kMagic, b.node_id, a.node_id)), "relay: missing pq identity");
}

// `left` stays open and silent throughout, so the failure can come only from the time limit, which
// a fake clock drives without real waiting.
TEST(SecureChannel, ASilentPeerFailsAtTheTimeLimit) {
  const Identity a = testing::test_identity(1);
  const Identity b = testing::test_identity(2);
  common::FakeClock clock(common::Time::from_unix(1'700'000'000));
  auto [left, right] = testing::tcp_pair();
  auto responder = std::async(std::launch::async, [&, right = right] {
    return secure_wrap(right, false, &b, kMagic, b.node_id, a.node_id, clock);
  });
  // The clock may move only once the responder sleeps on it; advanced earlier, the time would pass
  // before the limit began to count.
  clock.wait_for_sleepers(1);
  clock.advance(kE2EHandshakeTimeout - 1ms);
  EXPECT_EQ(responder.wait_for(0s), std::future_status::timeout);
  clock.advance(1ms);
  // The time limit shows up as the closed-connection error, not as a timeout of its own.
  EXPECT_TRUE(common::testing::error_of(responder.get()).is(common::net::kClosedConnectionError));
}

}  // namespace
}  // namespace tarvel::relay
