#pragma once
// Records of the Murok-native (private) transaction. Version 3 carries the library's proof artifact
// and derives its inputs and outputs from it; other versions carry an explicit body.

#include <cstdint>
#include <optional>
#include <vector>

#include "common/bytes.h"
#include "tarvel/protocol/muroknative/domain_hash.h"

namespace tarvel::muroknative {

struct TxInMurokNative {
  Hash32 key_image{};                       // version 3: the nullifier of a linking tag
  std::vector<std::uint64_t> ring_refs_gidx;  // global output indexes; empty in version 3
  Hash32 pseudo_out_commit{};               // all zero in version 3

  bool operator==(const TxInMurokNative&) const = default;
};

struct TxOutMurokNative {
  Hash32 one_time_pub{};  // version 3: digest of the encrypted note
  Hash32 commitment{};    // version 3: digest of the raw output commitment
  common::Bytes ecdh_info;  // version 3: the whole encrypted output note message

  bool operator==(const TxOutMurokNative&) const = default;
};

struct PQCAuthData {
  std::uint16_t scheme_id = 0;
  common::Bytes pub_key;
  common::Bytes sig;

  bool operator==(const PQCAuthData&) const = default;
};

struct MurokNativeTxV1 {
  std::int32_t version = 0;  // 3 selects the artifact form
  std::uint32_t lock_time = 0;
  std::vector<TxInMurokNative> vin;
  std::vector<TxOutMurokNative> vout;
  std::uint64_t fee = 0;
  common::Bytes range_proof;  // version 3: the whole proof artifact
  std::vector<common::Bytes> murok_membership_proofs;
  std::optional<PQCAuthData> pqc_auth;  // absent differs from present-and-empty

  bool operator==(const MurokNativeTxV1&) const = default;
};

}  // namespace tarvel::muroknative
