/*
 * Turns 32 bytes of entropy into a full wallet configuration: mnemonic, two key pairs and address.
 * The entropy is hashed with a label per key type, and each result seeds a stream from which that
 * key is generated, so the same entropy gives the same wallet again. Fresh and restored wallets
 * both pass through create_ring_wallet_config_from_entropy. The remaining functions fill in a
 * missing ML-KEM pair or decode the stored hex with its size checked.
 */
#include "tarvel/wallet/keys/derivation.h"

#include <algorithm>
#include <cstring>

#include "common/hex.h"
#include "common/strings.h"
#include "primitives/digest.h"
#include "tarvel/protocol/addr/ring_address.h"
#include "tarvel/state/crypto/dilithium2.h"
#include "tarvel/state/murokprod/health.h"
#include "tarvel/state/stealth/mlkem.h"
#include "tarvel/wallet/keys/mnemonic.h"

namespace tarvel::wallet {
namespace {

// Separate labels keep the two key types on separate streams although both start from the same
// entropy.
constexpr std::string_view kPqcLabel = "tarvel-ringwallet-pqc-v1";
constexpr std::string_view kMlkemLabel = "tarvel-ringwallet-mlkem-seed-v1";

// SHA-256(label ‖ entropy): the seed of one key's stream.
common::Wiped<std::array<std::uint8_t, 32>> stream_seed(std::string_view label, common::ByteSpan entropy) {
  primitives::Sha256 hash;
  hash.update(common::as_bytes(label)).update(entropy);
  common::Wiped<std::array<std::uint8_t, 32>> seed = hash.finish();
  return seed;
}

// The 64 bytes d ‖ z of the ML-KEM-768 key generation: blocks 0 and 1 of the entropy's stream.
common::SecretBytes mlkem_seed(common::ByteSpan entropy) {
  DeterministicReader stream(stream_seed(kMlkemLabel, entropy));
  common::SecretBytes seed(stealth::kMLKEM768SeedBytes);
  stream.fill(seed.span());
  return seed;
}

bool blank(std::string_view text) { return common::trim_space(text).empty(); }

common::Status entropy_size(common::ByteSpan entropy) {
  if (entropy.size() != kEntropyBytes) return common::fail("wallet entropy requires 32 bytes");
  return {};
}

// Sets both ML-KEM fields from a 64-byte seed d ‖ z.
common::Status set_mlkem_from_seed(RingWalletConfig& config, common::ByteSpan seed) {
  // The fields are written only after the key generation has succeeded, so a failure leaves the
  // configuration as it was.
  auto pair = stealth::mlkem768_keypair_from_seed(seed);
  if (!pair) return common::fail(pair.error());
  config.mlkem_priv_hex = secret_hex(pair->private_key.span());
  config.mlkem_pub_hex = common::to_hex(pair->public_key);
  return {};
}

// One blank half counts as the whole pair missing. Both halves are then replaced, because a new
// public key would not match an old private one.
bool mlkem_missing(const RingWalletConfig& config) {
  return blank(secret_text(config.mlkem_priv_hex)) || blank(config.mlkem_pub_hex);
}

}  // namespace

DeterministicReader::DeterministicReader(std::span<const std::uint8_t, 32> seed) {
  std::copy(seed.begin(), seed.end(), seed_.begin());
}

void DeterministicReader::fill(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    // used_ starts at the block size, so the first read makes block 0. A first read of 40 bytes
    // takes 32 from block 0 and 8 from block 1, and the next read goes on at byte 8 of block 1. An
    // empty read changes nothing.
    if (used_ == block_.size()) {
      std::uint8_t counter[8];
      common::store_be64(counter, counter_++);
      primitives::Sha256 hash;
      hash.update(seed_).update(counter);
      block_ = hash.finish();
      used_ = 0;
    }
    const std::size_t n = std::min(out.size(), block_.size() - used_);
    std::memcpy(out.data(), block_.data() + used_, n);
    used_ += n;
    out = out.subspan(n);
  }
}

common::SecretBytes secret_hex(common::ByteSpan secret) {
  // Two digits per byte, written straight into the zeroing buffer: a 64-byte key gives 128 digits.
  // The public keys use to_hex and an ordinary string instead.
  common::SecretBytes text(secret.size() * 2);
  common::to_hex_into(secret, {reinterpret_cast<char*>(text.data()), text.size()});
  return text;
}

common::Result<RingWalletConfig> derive_wallet_keys(common::ByteSpan entropy) {
  if (auto ok = entropy_size(entropy); !ok) return common::fail(ok.error());
  RingWalletConfig keys;
  DeterministicReader pqc_stream(stream_seed(kPqcLabel, entropy));
  const auto pair = crypto::dilithium2_keygen_deterministic(pqc_stream);
  keys.pqc_priv_hex = secret_hex(pair.secret_key.span());
  keys.pqc_pub_hex = common::to_hex(pair.public_key);
  // The temporary seed lives until the call has returned, so the span into it stays valid for the
  // key generation.
  if (auto ok = set_mlkem_from_seed(keys, mlkem_seed(entropy).span()); !ok) return common::fail(ok.error());
  return keys;
}

common::Result<RingWalletConfig> create_ring_wallet_config_from_entropy(const params::ChainParams* params,
                                                                        common::ByteSpan entropy) {
  if (params == nullptr) return common::fail("nil params");
  // Checked before the mnemonic is made, so a wrong size always gives this message.
  // derive_wallet_keys checks again because it can also be called on its own.
  if (auto ok = entropy_size(entropy); !ok) return common::fail(ok.error());
  auto words = entropy_to_mnemonic(entropy);
  if (!words) return common::fail(words.error());
  auto config = derive_wallet_keys(entropy);
  if (!config) return config;
  config->mnemonic = std::move(*words);
  // The address is encoded from the key read back out of mlkem_pub_hex, which ties it to the text
  // that is stored.
  auto public_key = wallet_mlkem_pub_bytes(*config);
  if (!public_key) return common::fail(public_key.error());
  auto address = addr::encode_ring_address(params, *public_key);
  if (!address) return common::fail(address.error());
  config->address = std::move(*address);
  return config;
}

common::Result<RingWalletConfig> generate_ring_wallet_config(const params::ChainParams* params,
                                                             common::RandomSource& random) {
  // Tested here as well as in the callee, so that no random bytes are drawn for a call that must
  // fail.
  if (params == nullptr) return common::fail("nil params");
  Entropy entropy;
  random.fill(entropy);
  return create_ring_wallet_config_from_entropy(params, entropy);
}

common::Result<RingWalletConfig> ring_wallet_config_from_mnemonic(const params::ChainParams* params,
                                                                  std::string_view mnemonic) {
  // Tested first, so missing params are reported even when the mnemonic is bad too.
  if (params == nullptr) return common::fail("nil params");
  auto entropy = mnemonic_to_entropy(mnemonic);
  if (!entropy) return common::fail(entropy.error());
  return create_ring_wallet_config_from_entropy(params, *entropy);
}

common::Status ensure_wallet_mlkem_from_entropy(RingWalletConfig* config, common::ByteSpan entropy) {
  if (config == nullptr) return common::fail("nil ring wallet config");
  if (auto ok = entropy_size(entropy); !ok) return ok;
  // Comes after the size check: entropy of the wrong length is an error even if both keys are
  // present.
  if (!mlkem_missing(*config)) return {};
  return set_mlkem_from_seed(*config, mlkem_seed(entropy).span());
}

common::Status ensure_wallet_mlkem(RingWalletConfig* config, common::RandomSource& random) {
  if (config == nullptr) return common::fail("nil ring wallet config");
  // Runs before the look at the fields, so a failed library check is returned even when nothing is
  // missing.
  if (auto ready = murokprod::require_murok_mlkem(); !ready) return ready;
  if (!mlkem_missing(*config)) return {};
  // This seed does not come from the wallet's entropy, so restoring from the mnemonic will not
  // bring this pair back.
  common::SecretBytes seed(stealth::kMLKEM768SeedBytes);
  random.fill(seed.span());
  return set_mlkem_from_seed(*config, seed.span());
}

common::Result<common::Bytes> wallet_mlkem_pub_bytes(const RingWalletConfig& config) {
  const std::string_view text = common::trim_space(config.mlkem_pub_hex);
  if (text.empty()) return common::fail("wallet ML-KEM public key missing");
  auto key = common::from_hex(text);
  // Broken hex and a wrong length share one error; a good key is 2368 digits for 1184 bytes.
  if (!key || key->size() != stealth::kMLKEM768PublicKeyBytes) return common::fail("bad wallet ML-KEM public key");
  return key;
}

common::Result<common::WipedBytes> wallet_mlkem_private_key(const RingWalletConfig& config) {
  const std::string_view hex = common::trim_space(secret_text(config.mlkem_priv_hex));
  common::WipedBytes key(stealth::kMLKEM768PrivateKeyBytes);
  // The length is compared first, so decoding runs only on text that fills the key exactly. Blank
  // text fails the same comparison.
  if (hex.size() != 2 * key.size() || !common::from_hex_into(hex, key)) {
    return common::fail("wallet ML-KEM private key missing or unreadable");
  }
  return key;
}

}  // namespace tarvel::wallet
