#pragma once
// Builders for tests and benchmarks of transparent spends: Dilithium2 keys with their
// pay-to-witness-key-hash scripts, and inputs signed the way a wallet signs them.

#include <algorithm>
#include <array>
#include <cstdint>

#include "common/bytes.h"
#include "primitives/dilithium2.h"
#include "tarvel/protocol/hash/hash.h"
#include "tarvel/protocol/params/chain_params.h"
#include "tarvel/protocol/wire/tlv.h"
#include "tarvel/protocol/wire/tx.h"
#include "tarvel/state/script/sighash.h"

namespace tarvel::script::testing {

// The production parameter set, built once.
inline const params::ChainParams& mainnet() {
  static const params::ChainParams params = params::active();
  return params;
}

struct WitnessKey {
  primitives::dilithium2::KeyPair pair;
  hash::KeyHash key_hash{};
  common::Bytes script;  // 00 14 <key hash>
};

// A key from a seed filled with `fill`; the same fill always gives the same key.
inline WitnessKey witness_key(std::uint8_t fill) {
  std::array<std::uint8_t, primitives::dilithium2::kSeedBytes> seed;
  seed.fill(fill);
  WitnessKey key{primitives::dilithium2::keypair_from_seed(seed), {}, {}};
  key.key_hash = hash::hash160(key.pair.public_key);
  key.script = {0x00, 0x14};
  key.script.insert(key.script.end(), key.key_hash.begin(), key.key_hash.end());
  return key;
}

// The script code a witness key-hash spend signs: 76 a9 14 <key hash> 88 ac.
inline common::Bytes script_code(const hash::KeyHash& key_hash) {
  common::Bytes code = {0x76, 0xa9, 0x14};
  code.insert(code.end(), key_hash.begin(), key_hash.end());
  code.insert(code.end(), {0x88, 0xac});
  return code;
}

// Public key followed by the signature of `digest`: the value of a type-258 record.
inline common::Bytes dilithium2_witness(const primitives::dilithium2::KeyPair& pair, const hash::Hash& digest) {
  const auto signature = primitives::dilithium2::sign(pair.secret_key.span(), digest);
  common::Bytes value(pair.public_key.begin(), pair.public_key.end());
  value.insert(value.end(), signature->begin(), signature->end());
  return value;
}

// The digest input `index` of `tx` signs when it spends `value` locked to `key`.
inline hash::Hash spend_digest(const wire::TxV1& tx, std::size_t index, const WitnessKey& key, std::int64_t value) {
  return bip143_sighash_all(tx, index, script_code(key.key_hash), value);
}

// Gives input `index` a witness extension of one type-258 record signing its spend.
inline void sign_input(wire::TxV1& tx, std::size_t index, const WitnessKey& key, std::int64_t value) {
  common::ByteWriter ext;
  wire::write_tlv(ext, wire::kTlvPqcSignature, dilithium2_witness(key.pair, spend_digest(tx, index, key, value)));
  tx.tx_in[index].witness_ext = ext.take();
}

}  // namespace tarvel::script::testing
