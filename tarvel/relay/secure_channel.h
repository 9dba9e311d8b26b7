#pragma once
// The end-to-end channel between two nodes whose connection runs through a gateway: the gateway
// copies the bytes but can neither read nor alter them unnoticed. A two-message handshake
// authenticates both nodes by their Dilithium2 relay identities and agrees on a key by ML-KEM-768;
// afterwards every byte travels in AES-256-GCM records. The initiator opened the relayed stream;
// the responder is the node the gateway opened it on.
//
// Channel context (68 bytes): magic u32 LE | responder's node id | initiator's node id.
//
// Handshake message, integers little-endian:
//   tag "TarvelPQ" 8 | scheme u16 (0x0102)
//   identity key length u16 (<= 8,192) | identity key      the sender's Dilithium2 public key
//   KEM key length u16 (<= 2,048)      | KEM key           message 1: ML-KEM-768 encapsulation key; 2: empty
//   KEM ciphertext length u16 (<= 2,048) | ciphertext      message 1: empty; 2: ML-KEM-768 ciphertext
//   signature length u16 (<= 8,192)   | signature         Dilithium2 over the handshake digest
// Handshake digest: SHA-256 of "tarvel-relay-e2e-dilithium2-mlkem768-v1" | context | tag | scheme
// u16 | each of identity key, KEM key, KEM ciphertext as u16 length and bytes.
// Key: HKDF-SHA256(shared secret, salt SHA-256(context | message 1 | message 2 as sent),
// info "tarvel-relay-e2e-mlkem768-aesgcm-v1", 32 bytes).
//
// Record: ciphertext length u32 LE (1..4,000,000) | nonce 12 | AES-256-GCM ciphertext and tag (no
// associated data) of at most 32,768 plaintext bytes. Nonce: the sender's role (1 initiator, 0
// responder) | 3 zero bytes | the sender's record number u64 LE, from 0 in each direction. The
// receiver accepts only the next number of the peer's role, so replayed, reordered and reflected
// records are refused.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "common/bytes.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/net.h"
#include "common/random.h"
#include "common/secret.h"
#include "primitives/digest.h"
#include "tarvel/relay/identity.h"

namespace tarvel::relay {

inline constexpr std::string_view kE2ETag = "TarvelPQ";
inline constexpr std::size_t kE2EMaxPlaintext = 32'768;
inline constexpr std::size_t kE2EMaxCiphertext = 4'000'000;
inline constexpr common::Duration kE2EHandshakeTimeout = std::chrono::seconds(5);

inline constexpr std::uint8_t kRoleResponder = 0;
inline constexpr std::uint8_t kRoleInitiator = 1;

using ChannelContext = std::array<std::uint8_t, 68>;
ChannelContext channel_context(std::uint32_t magic, const NodeId& responder, const NodeId& initiator);

primitives::Hash256 relay_e2e_digest(const ChannelContext& context, std::string_view tag, common::ByteSpan identity_key,
                                     common::ByteSpan kem_public_key, common::ByteSpan kem_ciphertext);

// The channel's AES-256 key: HKDF-SHA256 of the shared secret, salted with SHA-256 of the context
// and both messages as they crossed the wire. Errors: the key derivation's.
common::Result<common::SecretBytes> derive_channel_key(const common::SecretBytes& shared_secret,
                                                       const ChannelContext& context, common::ByteSpan message1,
                                                       common::ByteSpan message2);

// The signed handshake message of `identity`. Errors: the signer's (a private key that does not
// unpack).
common::Result<common::Bytes> make_relay_e2e_message(std::string_view tag, const ChannelContext& context,
                                                     const Identity& identity, common::ByteSpan kem_public_key,
                                                     common::ByteSpan kem_ciphertext);

struct RelayE2EMessage {
  common::Bytes identity_key;
  common::Bytes kem_public_key;
  common::Bytes kem_ciphertext;
  common::Bytes raw;  // the whole message as read
};

// Reads one handshake message and checks, in order: "relay: bad pq e2e tag", "relay: unsupported
// pq e2e identity scheme", each field's length ("relay: bad pq e2e identity pubkey length", "...
// kem pubkey length", "... kem ciphertext length", "... signature length"; a field is refused
// before its bytes are read), "relay: pq e2e nodeid mismatch" (empty key, or one of another node
// than `expected_sender`; checked before the signature), "relay: pq e2e signature invalid". Short
// reads return the connection's error.
common::Result<RelayE2EMessage> read_relay_e2e_message(common::net::Conn& conn, std::string_view tag,
                                                       const ChannelContext& context, const NodeId& expected_sender);

// A connection whose bytes travel in sealed records over `under`, which it owns.
//
// Threading: one reader and one writer at a time, as common::net::Conn; close() from any thread.
class SecureConn final : public common::net::Conn {
 public:
  // REQUIRES: key.size() == 32.
  SecureConn(std::shared_ptr<common::net::Conn> under, common::SecretBytes key, std::uint8_t role)
      : under_(std::move(under)), key_(std::move(key)), role_(role) {}

  // Buffered plaintext first; otherwise one record is read. Errors: "relay: bad e2e record" (a
  // length outside 1..4,000,000, or a nonce other than the peer's next), the cipher's
  // authentication error, the connection's error. After an error the channel is unusable.
  common::Result<std::size_t> read_some(std::span<std::uint8_t> out) override;
  common::Status read_full(std::span<std::uint8_t> out) override;
  // Sends records of at most 32,768 plaintext bytes; nothing for no bytes.
  common::Status write_all(std::span<const common::ByteSpan> pieces) override;
  using common::net::Conn::write_all;
  void close() override { under_->close(); }
  std::string remote_address() const override { return under_->remote_address(); }
  std::string local_address() const override { return under_->local_address(); }

 private:
  common::Status write_record(common::ByteSpan plaintext);
  common::Status read_record();

  const std::shared_ptr<common::net::Conn> under_;
  const common::SecretBytes key_;
  const std::uint8_t role_;
  std::uint64_t seq_write_ = 0;  // writer only
  std::uint64_t seq_read_ = 0;   // reader only
  common::SecretBytes plain_;    // reader only: the last record's plaintext
  std::size_t plain_offset_ = 0;  // reader only: bytes of plain_ handed over
};

// Runs the handshake on `conn` as initiator or responder and returns the channel over it. The
// handshake ends within 5 s on `clock`: past that `conn` is closed and the handshake fails with
// its error. A failed handshake leaves `conn` to the caller. Errors: "relay: missing pq identity",
// read_relay_e2e_message's, "relay: pq e2e missing client ML-KEM public key" (responder), "relay:
// pq e2e missing server ML-KEM ciphertext" (initiator), the ML-KEM errors, the connection's.
common::Result<std::shared_ptr<SecureConn>> secure_wrap(std::shared_ptr<common::net::Conn> conn, bool initiator,
                                                        const Identity* identity, std::uint32_t magic,
                                                        const NodeId& own_id, const NodeId& peer_id,
                                                        common::Clock& clock = common::real_clock(),
                                                        common::RandomSource& random = common::os_random());

}  // namespace tarvel::relay
