#pragma once
// A ring wallet's identity: the Dilithium2 and ML-KEM-768 key pairs derived from its 32 bytes of
// entropy, and the ring address that carries the ML-KEM-768 public key. `RingWalletConfig` is also
// the content of `ringwallet.json` (wallet_file.h reads and writes it).
//
// Derivation, in this order: mnemonic of the entropy; Dilithium2 from the first 32 bytes of the
// stream seeded with SHA-256("tarvel-ringwallet-pqc-v1" ‖ entropy); ML-KEM-768 from the first 64
// bytes (d ‖ z) of the stream seeded with SHA-256("tarvel-ringwallet-mlkem-seed-v1" ‖ entropy).
// The stream is SHA-256(seed ‖ k as 8 bytes big-endian) for k = 0, 1, ... Changing a label
// changes every wallet ever derived.
//
// Private keys and the mnemonic live in zeroing buffers. Functions are re-entrant; the ML-KEM
// operations go through the shared library, whose one-time set-up they trigger.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "common/bytes.h"
#include "common/error.h"
#include "common/random.h"
#include "common/secret.h"
#include "tarvel/protocol/params/chain_params.h"

namespace tarvel::wallet {

class SecretProtection;

// The fields of `ringwallet.json`, in file order. Empty text means absent.
struct RingWalletConfig {
  std::string address;                // ring address of mlkem_pub_hex
  common::SecretBytes pqc_priv_hex;   // Dilithium2 private key, 2528 bytes, lower-case hex
  std::string pqc_pub_hex;            // Dilithium2 public key, 1312 bytes, lower-case hex
  common::SecretBytes mlkem_priv_hex;  // ML-KEM-768 decapsulation key (seed d ‖ z), 64 bytes, hex
  std::string mlkem_pub_hex;          // ML-KEM-768 encapsulation key, 1184 bytes, lower-case hex
  common::SecretBytes mnemonic;       // the 24 words
  std::string db_path;                // the wallet database

  // How the secret fields are protected at rest: set when the configuration was loaded from or
  // saved to a file, empty for a configuration only made in memory. Shared, never changed.
  std::shared_ptr<const SecretProtection> protection;
};

// A byte stream of SHA-256 blocks: block k = SHA-256(seed ‖ k, 8 bytes big-endian). Used for one
// key generation each. Not thread-safe.
class DeterministicReader final : public common::RandomSource {
 public:
  explicit DeterministicReader(std::span<const std::uint8_t, 32> seed);
  void fill(std::span<std::uint8_t> out) override;

 private:
  common::Wiped<std::array<std::uint8_t, 32>> seed_;
  common::Wiped<std::array<std::uint8_t, 32>> block_;
  std::uint64_t counter_ = 0;
  std::size_t used_ = 32;  // bytes of block_ handed out
};

// Mnemonic, both key pairs and address of `entropy`; db_path empty. Errors: "nil params", "wallet
// entropy requires 32 bytes", and those of the key generation and the address codec.
[[nodiscard]] common::Result<RingWalletConfig> create_ring_wallet_config_from_entropy(
    const params::ChainParams* params, common::ByteSpan entropy);

// A new configuration from 32 bytes of `random`; nothing is written.
[[nodiscard]] common::Result<RingWalletConfig> generate_ring_wallet_config(
    const params::ChainParams* params, common::RandomSource& random = common::os_random());

// The configuration of a mnemonic (errors of mnemonic_to_entropy, then as above).
[[nodiscard]] common::Result<RingWalletConfig> ring_wallet_config_from_mnemonic(const params::ChainParams* params,
                                                                               std::string_view mnemonic);

// When either ML-KEM field is blank after trimming, sets both to the pair derived from `entropy`.
// Errors: "nil ring wallet config", "wallet entropy requires 32 bytes", the library's.
[[nodiscard]] common::Status ensure_wallet_mlkem_from_entropy(RingWalletConfig* config, common::ByteSpan entropy);

// The same with a fresh pair from `random`, after the once-per-process ML-KEM check of the library.
[[nodiscard]] common::Status ensure_wallet_mlkem(RingWalletConfig* config,
                                                 common::RandomSource& random = common::os_random());

// The 1184-byte key of mlkem_pub_hex. Errors: "wallet ML-KEM public key missing" (blank), "bad
// wallet ML-KEM public key" (not hex or not 1184 bytes).
[[nodiscard]] common::Result<common::Bytes> wallet_mlkem_pub_bytes(const RingWalletConfig& config);

// The 64-byte key seed of mlkem_priv_hex, which the scanner decrypts with. Error: "wallet ML-KEM
// private key missing or unreadable" (not 128 hex digits after trimming).
[[nodiscard]] common::Result<common::WipedBytes> wallet_mlkem_private_key(const RingWalletConfig& config);

// A configuration holding only the two key pairs of `entropy` (no mnemonic, address or database
// path). Errors: "wallet entropy requires 32 bytes", the library's.
[[nodiscard]] common::Result<RingWalletConfig> derive_wallet_keys(common::ByteSpan entropy);

// Lower-case hex of a secret, in a zeroing buffer.
common::SecretBytes secret_hex(common::ByteSpan secret);

}  // namespace tarvel::wallet
