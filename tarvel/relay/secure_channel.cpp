/*
 * Sets up and runs an encrypted channel over an existing connection. secure_wrap exchanges one
 * signed message in each direction under a time limit, obtains a shared secret by ML-KEM and
 * derives one key from it and both messages. SecureConn then cuts written data into sealed records
 * and opens incoming ones into a plaintext buffer that reads drain. Each direction counts its own
 * records, and the count forms the nonce, so records must be opened in the order they were sealed.
 * Both ends must build the context, digest and salt from identical bytes, or signatures or records
 * fail to verify.
 */
#include "tarvel/relay/secure_channel.h"

#include <cstring>
#include <stop_token>
#include <thread>

#include "primitives/aead.h"
#include "primitives/dilithium2.h"
#include "primitives/kdf.h"
#include "primitives/mlkem768.h"

namespace tarvel::relay {

using common::Bytes;
using common::ByteSpan;

namespace {

constexpr std::string_view kDigestLabel = "tarvel-relay-e2e-dilithium2-mlkem768-v1";
constexpr std::string_view kKeyInfo = "tarvel-relay-e2e-mlkem768-aesgcm-v1";
constexpr std::size_t kRecordHeadBytes = 4 + primitives::kAeadNonceSize;

// The four length-prefixed fields of a handshake message, in order, with their bounds.
struct FieldBound {
  std::string_view name;
  std::uint16_t limit;
};
// Same order as the fields array in read_relay_e2e_message and the put_field calls in
// make_relay_e2e_message; the names appear in the length errors.
constexpr FieldBound kFields[] = {
    {"identity pubkey", 8'192}, {"kem pubkey", 2'048}, {"kem ciphertext", 2'048}, {"signature", 8'192}};

// Role 1 with record number 2 gives 01 00 00 00 02 00 00 00 00 00 00 00. Both directions seal
// under the same key, so the role byte is what keeps their nonces apart; AES-GCM loses its
// protection if a nonce repeats under one key.
std::array<std::uint8_t, primitives::kAeadNonceSize> record_nonce(std::uint8_t role, std::uint64_t seq) {
  std::array<std::uint8_t, primitives::kAeadNonceSize> nonce{};
  nonce[0] = role;
  common::store_le64(nonce.data() + 4, seq);
  return nonce;
}

// The length is cast to u16, so a field must not exceed 65,535 bytes.
void put_field(common::ByteWriter& out, ByteSpan field) {
  out.u16le(static_cast<std::uint16_t>(field.size())).bytes(field);
}

// Closes the connection unless disarmed within the handshake's time.
class HandshakeTimer {
 public:
  // Sleeps on its own thread, because the handshake thread may be blocked in a read; closing the
  // connection is what gets it out.
  HandshakeTimer(common::net::Conn& conn, common::Clock& clock)
      : thread_([this, &conn, &clock](std::stop_token stop) {
          if (!clock.sleep(kE2EHandshakeTimeout, stop)) return;
          std::lock_guard lock(mutex_);
          if (!disarmed_) conn.close();
        }) {}
  // Taking the lock settles the race with the timeout: either the close has already finished, or
  // the thread finds disarmed_ set and leaves the connection alone. The stop request ends the
  // sleep early, and thread_, destroyed first as the last member, joins while the mutex still
  // exists.
  ~HandshakeTimer() {
    {
      std::lock_guard lock(mutex_);
      disarmed_ = true;
    }
    thread_.request_stop();
  }

 private:
  std::mutex mutex_;
  bool disarmed_ = false;  // guarded by mutex_
  std::jthread thread_;    // last: started once the members it reads exist
};

}  // namespace

// Salting with both messages ties the key to the whole exchange: if the ends saw different bytes,
// their keys differ. Message 1 is the initiator's on both sides, whichever side calls.
common::Result<common::SecretBytes> derive_channel_key(const common::SecretBytes& shared_secret, const ChannelContext& context,
                                                ByteSpan message1, ByteSpan message2) {
  const auto salt = primitives::Sha256().update(context).update(message1).update(message2).finish();
  common::SecretBytes key(primitives::kAeadKeySize);
  if (auto derived = primitives::hkdf_sha256(salt, shared_secret.span(), common::as_bytes(kKeyInfo), key.span());
      !derived) {
    return std::unexpected(derived.error());
  }
  return key;
}

// Ordered by role and not by own and peer, so both ends compute the same 68 bytes: magic at 0,
// responder at 4, initiator at 36.
ChannelContext channel_context(std::uint32_t magic, const NodeId& responder, const NodeId& initiator) {
  ChannelContext context{};
  common::store_le32(context.data(), magic);
  std::copy(responder.begin(), responder.end(), context.begin() + 4);
  std::copy(initiator.begin(), initiator.end(), context.begin() + 36);
  return context;
}

// The length before each field fixes its boundaries, so moving a byte from the end of one field to
// the start of the next changes the digest. An empty field still contributes its two zero length
// bytes.
primitives::Hash256 relay_e2e_digest(const ChannelContext& context, std::string_view tag, ByteSpan identity_key,
                                     ByteSpan kem_public_key, ByteSpan kem_ciphertext) {
  common::ByteWriter out;
  out.text(kDigestLabel).bytes(context).text(tag).u16le(kSchemeDilithium2);
  put_field(out, identity_key);
  put_field(out, kem_public_key);
  put_field(out, kem_ciphertext);
  return primitives::sha256(out.view());
}

common::Result<Bytes> make_relay_e2e_message(std::string_view tag, const ChannelContext& context,
                                             const Identity& identity, ByteSpan kem_public_key,
                                             ByteSpan kem_ciphertext) {
  auto signature = primitives::dilithium2::sign(
      identity.priv.span(), relay_e2e_digest(context, tag, identity.pub, kem_public_key, kem_ciphertext));
  if (!signature) return std::unexpected(signature.error());
  common::ByteWriter out;
  out.text(tag).u16le(kSchemeDilithium2);
  put_field(out, identity.pub);
  put_field(out, kem_public_key);
  put_field(out, kem_ciphertext);
  put_field(out, *signature);
  return out.take();
}

common::Result<RelayE2EMessage> read_relay_e2e_message(common::net::Conn& conn, std::string_view tag,
                                                       const ChannelContext& context, const NodeId& expected_sender) {
  RelayE2EMessage message;
  // raw collects the message exactly as it arrived, signature included, since the key derivation
  // hashes those bytes.
  message.raw.resize(tag.size() + 2);
  if (auto read = conn.read_full(message.raw); !read) return std::unexpected(read.error());
  if (!std::equal(tag.begin(), tag.end(), message.raw.begin())) return common::fail("relay: bad pq e2e tag");
  if (common::load_le16(message.raw.data() + tag.size()) != kSchemeDilithium2) {
    return common::fail("relay: unsupported pq e2e identity scheme");
  }
  Bytes signature;
  Bytes* const fields[] = {&message.identity_key, &message.kem_public_key, &message.kem_ciphertext, &signature};
  for (std::size_t i = 0; i < std::size(kFields); ++i) {
    std::uint8_t length_bytes[2];
    if (auto read = conn.read_full(length_bytes); !read) return std::unexpected(read.error());
    const std::uint16_t length = common::load_le16(length_bytes);
    // A u16 can claim up to 65,535 bytes, so the field's own limit is applied before the buffer
    // grows.
    if (length > kFields[i].limit) return common::fail("relay: bad pq e2e {} length", kFields[i].name);
    fields[i]->resize(length);
    if (auto read = conn.read_full(*fields[i]); !read) return std::unexpected(read.error());
    message.raw.insert(message.raw.end(), std::begin(length_bytes), std::end(length_bytes));
    message.raw.insert(message.raw.end(), fields[i]->begin(), fields[i]->end());
  }
  // The signature below is checked with the key carried in the message, which proves only that the
  // sender holds that key. This comparison is what ties the key to the expected node.
  if (message.identity_key.empty() || node_id_from_pub(message.identity_key) != expected_sender) {
    return common::fail("relay: pq e2e nodeid mismatch");
  }
  const auto digest =
      relay_e2e_digest(context, tag, message.identity_key, message.kem_public_key, message.kem_ciphertext);
  if (signature.empty() || !primitives::dilithium2::verify(message.identity_key, digest, signature)) {
    return common::fail("relay: pq e2e signature invalid");
  }
  return message;
}

common::Result<std::shared_ptr<SecureConn>> secure_wrap(std::shared_ptr<common::net::Conn> conn, bool initiator,
                                                        const Identity* identity, std::uint32_t magic,
                                                        const NodeId& own_id, const NodeId& peer_id,
                                                        common::Clock& clock, common::RandomSource& random) {
  if (identity == nullptr || identity->priv.empty()) return common::fail("relay: missing pq identity");
  // Own and peer swap places with the role, so that the responder's id comes first on both ends.
  const ChannelContext context =
      initiator ? channel_context(magic, peer_id, own_id) : channel_context(magic, own_id, peer_id);
  // Lives until the function returns and so covers every read and write of the handshake. It keeps
  // only a reference, which stays valid because conn, or the channel it is moved into, outlives
  // it.
  const HandshakeTimer timer(*conn, clock);

  common::SecretBytes shared_secret;
  Bytes message1;
  Bytes message2;
  if (initiator) {
    const auto pair = primitives::mlkem768::generate_keypair(random);
    auto hello = make_relay_e2e_message(kE2ETag, context, *identity, pair.encapsulation_key, {});
    if (!hello) return std::unexpected(hello.error());
    message1 = std::move(*hello);
    if (auto sent = conn->write_all(message1); !sent) return std::unexpected(sent.error());
    auto answer = read_relay_e2e_message(*conn, kE2ETag, context, peer_id);
    if (!answer) return std::unexpected(answer.error());
    // read_relay_e2e_message accepts empty KEM fields, since each message leaves one of them
    // empty; the field this side needs is therefore checked here.
    if (answer->kem_ciphertext.empty()) return common::fail("relay: pq e2e missing server ML-KEM ciphertext");
    auto secret = primitives::mlkem768::decapsulate(pair.decapsulation_key.span(), answer->kem_ciphertext);
    if (!secret) return std::unexpected(secret.error());
    shared_secret = std::move(*secret);
    message2 = std::move(answer->raw);
  } else {
    auto hello = read_relay_e2e_message(*conn, kE2ETag, context, peer_id);
    if (!hello) return std::unexpected(hello.error());
    if (hello->kem_public_key.empty()) return common::fail("relay: pq e2e missing client ML-KEM public key");
    auto encapsulated = primitives::mlkem768::encapsulate(hello->kem_public_key, random);
    if (!encapsulated) return std::unexpected(encapsulated.error());
    auto answer = make_relay_e2e_message(kE2ETag, context, *identity, {}, encapsulated->ciphertext);
    if (!answer) return std::unexpected(answer.error());
    // The received bytes become message 1 and the responder's own become message 2, matching the
    // initiator's order.
    message1 = std::move(hello->raw);
    message2 = std::move(*answer);
    if (auto sent = conn->write_all(message2); !sent) return std::unexpected(sent.error());
    shared_secret = std::move(encapsulated->shared_secret);
  }
  // Neither end confirms the key to the other here. A mismatch would first show when a record
  // fails to open.
  auto key = derive_channel_key(shared_secret, context, message1, message2);
  if (!key) return std::unexpected(key.error());
  return std::make_shared<SecureConn>(std::move(conn), std::move(*key), initiator ? kRoleInitiator : kRoleResponder);
}

common::Status SecureConn::write_record(ByteSpan plaintext) {
  // The number is used up even if sealing or sending fails, so no nonce is used twice. The peer
  // still expects the skipped number, so the channel cannot continue after such a failure.
  const auto nonce = record_nonce(role_, seq_write_++);
  auto sealed = primitives::aead_seal(primitives::AeadAlgorithm::kAes256Gcm,
                                      primitives::AeadKey(key_.data(), primitives::kAeadKeySize), nonce, {}, plaintext);
  if (!sealed) return std::unexpected(sealed.error());
  std::array<std::uint8_t, kRecordHeadBytes> head;
  common::store_le32(head.data(), static_cast<std::uint32_t>(sealed->size()));
  std::copy(nonce.begin(), nonce.end(), head.begin() + 4);
  const ByteSpan parts[] = {head, *sealed};
  return under_->write_all(parts);
}

common::Status SecureConn::write_all(std::span<const ByteSpan> pieces) {
  Bytes joined;
  ByteSpan data;
  if (pieces.size() == 1) {
    data = pieces[0];
  } else {
    // Pieces are joined first so that many small ones share a record; a single piece is used in
    // place without a copy.
    for (ByteSpan piece : pieces) joined.insert(joined.end(), piece.begin(), piece.end());
    data = joined;
  }
  // 70,000 bytes go out as records of 32,768, 32,768 and 4,464. An error leaves the earlier
  // records already sent.
  for (std::size_t offset = 0; offset < data.size(); offset += kE2EMaxPlaintext) {
    if (auto written = write_record(data.subspan(offset, std::min(kE2EMaxPlaintext, data.size() - offset)));
        !written) {
      return written;
    }
  }
  return {};
}

common::Status SecureConn::read_record() {
  std::array<std::uint8_t, kRecordHeadBytes> head;
  if (auto read = under_->read_full(std::span(head).first(4)); !read) return read;
  const std::uint32_t length = common::load_le32(head.data());
  // The bound is far above what write_record produces, 32,768 bytes plus a 16-byte tag, and is
  // applied before the body is allocated.
  if (length == 0 || length > kE2EMaxCiphertext) return common::fail("relay: bad e2e record");
  if (auto read = under_->read_full(std::span(head).subspan(4)); !read) return read;
  const std::uint8_t peer_role = role_ == kRoleInitiator ? kRoleResponder : kRoleInitiator;
  // The nonce is computed from this side's own count and the received one must equal it. A
  // repeated or skipped record, or one of this side's own sent back, is refused before its body is
  // read.
  const auto expected = record_nonce(peer_role, seq_read_);
  if (!std::equal(expected.begin(), expected.end(), head.begin() + 4)) return common::fail("relay: bad e2e record");
  ++seq_read_;
  Bytes sealed(length);
  if (auto read = under_->read_full(sealed); !read) return read;
  auto opened = primitives::aead_open(primitives::AeadAlgorithm::kAes256Gcm,
                                      primitives::AeadKey(key_.data(), primitives::kAeadKeySize), expected, {}, sealed);
  if (!opened) return std::unexpected(opened.error());
  // Overwrites the buffer, so this may run only once the previous plaintext is used up, as
  // read_some ensures.
  plain_ = std::move(*opened);
  plain_offset_ = 0;
  return {};
}

common::Result<std::size_t> SecureConn::read_some(std::span<std::uint8_t> out) {
  // A loop because a record holding only a tag opens to no plaintext; it is passed over, so that
  // it does not come back as a read of 0 bytes.
  while (plain_offset_ == plain_.size()) {
    if (auto read = read_record(); !read) return std::unexpected(read.error());
  }
  // Never spans records: with 10 bytes buffered, reads into a 4-byte span return 4, 4 and 2, and
  // the next call fetches a new record.
  const std::size_t n = std::min(out.size(), plain_.size() - plain_offset_);
  std::memcpy(out.data(), plain_.data() + plain_offset_, n);
  plain_offset_ += n;
  return n;
}

common::Status SecureConn::read_full(std::span<std::uint8_t> out) { return common::net::read_full_by_parts(*this, out); }

}  // namespace tarvel::relay
