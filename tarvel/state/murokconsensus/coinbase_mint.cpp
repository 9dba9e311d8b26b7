/*
 * Decides whether a coinbase mint creates exactly the expected amount of the native asset, by
 * comparing fields and recomputing a hash instead of checking a proof. verify_coinbase_mint_tx_v21
 * reads the summary from the transaction and hands both to verify_coinbase_mint_artifact_v3, which
 * takes amount and asset id out of the extra public data and compares them, and the action
 * commitment, with values computed here. The other entry points admit version 3 alone and pass it
 * to the general checks. The cost model stands apart and shares no state with the mint path.
 */
#include "tarvel/state/murokconsensus/coinbase_mint.h"

#include <algorithm>
#include <string_view>

#include "primitives/digest.h"
#include "tarvel/protocol/muroknative/murok_tx.h"
#include "tarvel/protocol/muroknative/proto.h"
#include "tarvel/state/murokconsensus/backend.h"

namespace tarvel::murokconsensus {
namespace {

constexpr std::string_view kMintLabel = "TARVEL_MUROK_COINBASE_MINT_V3";
constexpr std::string_view kNativeAssetLabel = "TARVEL_NATIVE_ASSET_V1";
constexpr std::uint32_t kMLKEMNoteScheme = 1;
// The wire type is the low three bits of a field key and the field number is the rest: key 0x12 =
// 18 gives number 18 >> 3 = 2 and type 18 & 7 = 2.
constexpr std::uint8_t kWireVarint = 0, kWireBytes = 2;

// Moves `at` past the varint on success and leaves it alone on failure. REQUIRES: at <=
// data.size(), as subspan needs.
std::optional<std::uint64_t> read_varint(common::ByteSpan data, std::size_t& at) {
  auto varint = muroknative::read_proto_varint(data.subspan(at));
  if (!varint) return std::nullopt;
  at += varint->used;
  return varint->value;
}

// The cost model's verifiers: they only price work; a verification through them never succeeds.
common::Status stub_refusal() { return common::fail("stub murok verifier does not verify"); }
// Keeps a price from being zero, and keeps a negative count from turning into a huge unsigned one:
// -3 gives 1, 5 gives 5.
std::uint32_t at_least_one(int n) { return n <= 0 ? 1 : static_cast<std::uint32_t>(n); }

class StubBalance final : public BalanceVerifier {
 public:
  common::Status verify_balance_equation(const std::vector<Point>&, const std::vector<Point>&,
                                         std::uint64_t) const override {
    return stub_refusal();
  }
  std::uint32_t verify_cost(int inputs, int outputs) const override { return at_least_one(inputs + outputs); }
};

class StubRange final : public RangeProofVerifier {
 public:
  std::uint32_t verify_cost(int outputs) const override { return at_least_one(outputs); }
  common::Status verify_murok_range_balance_proof_plus(const std::vector<Point>&, common::ByteSpan) const override {
    return stub_refusal();
  }
};

class StubMembership final : public MurokMembershipProofVerifier {
 public:
  std::uint32_t verify_cost(int ring_size) const override { return at_least_one(ring_size); }
  common::Status verify_murok_membership_proof(const Hash32&, const Point&, const std::vector<ResolvedMember>&,
                                               const Point&, common::ByteSpan) const override {
    return stub_refusal();
  }
};

// Hands out references to its own members, so they are good for as long as the back end itself.
class CostModelBackend final : public Backend {
 public:
  const BalanceVerifier& balance() const override { return balance_; }
  const RangeProofVerifier& range_proof() const override { return range_; }
  const MurokMembershipProofVerifier& murok_membership_proof() const override { return membership_; }

 private:
  StubBalance balance_;
  StubRange range_;
  StubMembership membership_;
};

}  // namespace

Hash32 native_asset_id() { return primitives::sha256(common::as_bytes(kNativeAssetLabel)); }

Hash32 coinbase_mint_action_commitment(std::uint64_t amount) {
  // 29 label bytes, 8 for the amount and 32 for the asset id make 69. Each part has a fixed
  // length, so no separators are needed to keep different inputs apart.
  common::ByteWriter preimage(69);
  preimage.text(kMintLabel).u64le(amount).bytes(native_asset_id());
  return primitives::sha256(preimage.view());
}

common::Result<std::vector<ProtoFieldLocal>> parse_proto_fields_local(common::ByteSpan message) {
  std::vector<ProtoFieldLocal> fields;
  std::size_t at = 0;
  // An empty message skips the loop and yields an empty list, not an error.
  while (at < message.size()) {
    const auto key = read_varint(message, at);
    if (!key) return common::fail("bad proto key");
    ProtoFieldLocal field;
    field.num = *key >> 3;
    field.wire = static_cast<std::uint8_t>(*key & 7);
    if (field.wire == kWireVarint) {
      const auto value = read_varint(message, at);
      if (!value) return common::fail("bad proto varint");
      field.u = *value;
    } else if (field.wire == kWireBytes) {
      const auto length = read_varint(message, at);
      // Compared with what is left, not as at + length, which could overflow for a huge length.
      // With 10 bytes and at = 2, a length of 9 is over the remaining 8 and fails.
      if (!length || *length > message.size() - at) return common::fail("bad proto bytes");
      const auto value = message.subspan(at, static_cast<std::size_t>(*length));
      // Copied so that the fields do not depend on the message staying alive.
      field.bytes.assign(value.begin(), value.end());
      at += value.size();
    } else {
      // Other wire types are not skipped: one such field makes the whole message fail, even if its
      // number is of no interest.
      return common::fail("unsupported proto wire");
    }
    fields.push_back(std::move(field));
  }
  return fields;
}

std::optional<Hash32> parse_proto_fixed32_value_local(common::ByteSpan message) {
  const auto fields = parse_proto_fields_local(message);
  if (!fields) return std::nullopt;
  for (const ProtoFieldLocal& f : *fields) {
    // A field 1 of another size is passed over and the search goes on. The size test also keeps
    // the copy within the 32 bytes of `value`.
    if (f.num == 1 && f.wire == kWireBytes && f.bytes.size() == 32) {
      Hash32 value;
      std::ranges::copy(f.bytes, value.begin());
      return value;
    }
  }
  return std::nullopt;
}

std::optional<CoinbaseMintMetadata> parse_coinbase_mint_metadata(common::ByteSpan message) {
  const auto fields = parse_proto_fields_local(message);
  if (!fields) return std::nullopt;
  CoinbaseMintMetadata metadata;
  // Separate flags are needed because an amount of 0 is a value like any other and cannot stand
  // for a missing field.
  bool label_seen = false, amount_seen = false, asset_seen = false;
  for (const ProtoFieldLocal& f : *fields) {
    if (f.wire == kWireVarint && f.num == 2) {
      // A repeated field overwrites the earlier one: amounts 5 and then 7 give 7.
      metadata.amount = f.u;
      amount_seen = true;
    } else if (f.wire == kWireBytes && f.num == 1) {
      // Once the label has matched, a later field 1 with other content does not undo it.
      label_seen = label_seen || std::ranges::equal(f.bytes, common::as_bytes(kMintLabel));
    } else if (f.wire == kWireBytes && f.num == 3) {
      const auto asset = parse_proto_fixed32_value_local(f.bytes);
      // One malformed asset id fails the whole metadata, even when another field 3 is well formed.
      if (!asset) return std::nullopt;
      metadata.asset_id = *asset;
      asset_seen = true;
    }
  }
  if (!label_seen || !amount_seen || !asset_seen) return std::nullopt;
  return metadata;
}

common::Status verify_coinbase_mint_artifact_v3(std::uint64_t expected_amount, const muroknative::MurokNativeTxV1& tx,
                                                const muroknative::MurokArtifactSummary& s) {
  if (tx.version != 3) return common::fail(kDeprecatedVersionError);
  if (!tx.vin.empty() || tx.fee != 0) return common::fail("bad murok coinbase mint tx cache");
  if (s.input_count != 0 || !s.input_rings_raw.empty() || !s.linking_tags_raw.empty() || !s.nullifiers.empty()) {
    return common::fail("murok coinbase must not carry spend inputs, rings, or linking tags");
  }
  // All three counts must be 1 before the next check may index vout[0] and outputs[0].
  if (s.output_count != 1 || s.outputs.size() != 1 || tx.vout.size() != 1) {
    return common::fail("murok coinbase must produce exactly one ML-KEM output");
  }
  // The transaction repeats the output that its artifact describes; both copies must agree, or
  // readers of one would see a different output from readers of the other.
  if (tx.vout[0].commitment != s.outputs[0].commitment || tx.vout[0].one_time_pub != s.outputs[0].one_time_pub) {
    return common::fail("murok coinbase output cache mismatch");
  }
  // A fee of 0 alone could also mean that no fee block was there, so its presence is asked for
  // separately.
  if (s.fee != 0 || !s.has_fee_block || s.fee_block_amount != 0) {
    return common::fail("murok coinbase requires explicit zero fee block");
  }
  if (s.proof_system != kNativeProofSystem || s.parameter_set != kConsensusParameterSet) {
    return common::fail("murok coinbase requires v19-only native lattice proof profile");
  }
  if (!s.has_header_digest9) return common::fail("murok coinbase missing asset id");
  const Hash32 native_asset = native_asset_id();
  if (s.header_digest9 != native_asset) return common::fail("murok coinbase asset id mismatch");
  if (s.output_schemes.size() != 1 || s.output_schemes[0] != kMLKEMNoteScheme) {
    return common::fail("murok coinbase output must use ML-KEM encryption scheme");
  }
  if (s.compact_proof.empty() || s.action_commitment.size() != 32 || common::is_all_zero(s.artifact_digest)) {
    return common::fail("murok coinbase missing compact proof, action commitment, or digest");
  }
  const auto metadata = parse_coinbase_mint_metadata(s.extra_public_data);
  if (!metadata) return common::fail("missing murok coinbase mint metadata");
  if (metadata->amount != expected_amount) return common::fail("murok coinbase mint amount mismatch");
  if (metadata->asset_id != native_asset) return common::fail("murok coinbase metadata asset mismatch");
  // Recomputed from the expected amount, not from the metadata. Since the metadata has just been
  // matched with the same amount and asset, the commitment then binds what the metadata says.
  if (!std::ranges::equal(s.action_commitment, coinbase_mint_action_commitment(expected_amount))) {
    return common::fail("murok coinbase action commitment mismatch");
  }
  return {};
}

const Backend& cost_model() {
  // Built once on first use, which the language makes thread-safe, and shared by all callers for
  // the life of the process.
  static const CostModelBackend backend;
  return backend;
}

common::Status precheck_tx_v21(const muroknative::MurokNativeTxV1& tx) {
  if (tx.version != 3) return common::fail(kDeprecatedVersionError);
  auto summary = precheck_tx_v3(kDefaultConsensusLimits, tx);
  // Only the error is passed on; the summary itself is of no use to callers of this entry point.
  if (!summary) return common::fail(summary.error());
  return {};
}

common::Status verify_tx_v21(const muroknative::MurokNativeTxV1& tx) {
  if (tx.version != 3) return common::fail(kDeprecatedVersionError);
  return verify_tx_v3(nullptr, kDefaultConsensusLimits, tx);
}

common::Status verify_coinbase_mint_tx_v21(std::uint64_t expected_amount, const muroknative::MurokNativeTxV1& tx) {
  if (tx.version != 3) return common::fail(kDeprecatedVersionError);
  // Tested before the artifact is parsed, so a transaction with inputs or a fee is refused without
  // that work. The artifact check repeats the rule with another text for those who call it
  // directly; that text cannot come up through this path.
  if (!tx.vin.empty() || tx.fee != 0) return common::fail("bad murok coinbase mint shape");
  auto summary = muroknative::murok_summary(tx);
  if (!summary) return common::fail(summary.error());
  return verify_coinbase_mint_artifact_v3(expected_amount, tx, *summary);
}

}  // namespace tarvel::murokconsensus
