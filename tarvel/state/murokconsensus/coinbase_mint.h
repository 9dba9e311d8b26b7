#pragma once
// A block's coinbase mint: the version-3 Murok-native transaction without inputs that creates the
// block reward as one hidden-amount output. The mint is not handed to the proof verifier; instead
// it must have exactly the mint shape, its public metadata must name the expected amount and the
// native asset, and its action commitment must bind both. Also here: the entry points kept for the
// older native transaction versions (they refuse every version but 3) and the verifier back-end
// interface whose cost model only reports costs. Everything is stateless and re-entrant.

#include <cstdint>
#include <optional>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "tarvel/protocol/muroknative/artifact_summary.h"
#include "tarvel/protocol/muroknative/tx_types.h"
#include "tarvel/state/murokconsensus/tx_checks.h"

namespace tarvel::murokconsensus {

using muroknative::Hash32;
using Point = Hash32;

// SHA-256 of "TARVEL_NATIVE_ASSET_V1".
Hash32 native_asset_id();

// SHA-256 of "TARVEL_MUROK_COINBASE_MINT_V3", `amount` as 8 bytes little-endian, native_asset_id().
Hash32 coinbase_mint_action_commitment(std::uint64_t amount);

// ---- the metadata reader (outside input: the mint's extra public data) ----

// One decoded protobuf field; `bytes` is a copy of a length-delimited value.
struct ProtoFieldLocal {
  std::uint64_t num = 0;
  std::uint8_t wire = 0;
  std::uint64_t u = 0;
  common::Bytes bytes;
};

// Splits a message into fields: keys and varints of at most 10 bytes (a tenth byte above 1 is
// malformed), wire types 0 and 2 only. Errors: "bad proto key", "bad proto varint",
// "bad proto bytes", "unsupported proto wire".
common::Result<std::vector<ProtoFieldLocal>> parse_proto_fields_local(common::ByteSpan message);

// Field 1 of a Fixed32Value: the first field 1 of wire type 2 with exactly 32 bytes; nullopt when
// there is none or the message does not split.
std::optional<Hash32> parse_proto_fixed32_value_local(common::ByteSpan message);

struct CoinbaseMintMetadata {
  std::uint64_t amount = 0;
  Hash32 asset_id{};
  bool operator==(const CoinbaseMintMetadata&) const = default;
};

// Field 1 the label "TARVEL_MUROK_COINBASE_MINT_V3" (any other value is ignored), field 2 the amount,
// field 3 a Fixed32Value with the asset id; the last fields 2 and 3 win. Found only when all three
// were seen; a malformed message, another wire type or a field 3 without an asset id: nullopt.
std::optional<CoinbaseMintMetadata> parse_coinbase_mint_metadata(common::ByteSpan message);

// ---- the mint checks ----

// Error of every version but 3.
inline constexpr common::Sentinel kDeprecatedVersionError{
    "deprecated privacy transaction version disabled; murok-native v3 is required"};

// The mint against its summary, first failing rule wins. Errors: the deprecated-version error,
// "bad murok coinbase mint tx cache", "murok coinbase must not carry spend inputs, rings, or linking
// tags", "murok coinbase must produce exactly one ML-KEM output", "murok coinbase output cache
// mismatch", "murok coinbase requires explicit zero fee block", "murok coinbase requires v19-only
// native lattice proof profile", "murok coinbase missing asset id", "murok coinbase asset id
// mismatch", "murok coinbase output must use ML-KEM encryption scheme", "murok coinbase missing
// compact proof, action commitment, or digest", "missing murok coinbase mint metadata", "murok
// coinbase mint amount mismatch", "murok coinbase metadata asset mismatch", "murok coinbase action
// commitment mismatch". REQUIRES: `summary` was read from the transaction's artifact.
[[nodiscard]] common::Status verify_coinbase_mint_artifact_v3(std::uint64_t expected_amount,
                                                              const muroknative::MurokNativeTxV1& tx,
                                                              const muroknative::MurokArtifactSummary& summary);

// ---- verifier back end (only its costs are used) ----

struct ResolvedMember {
  Point p{};
  Point c{};
  std::uint64_t gidx = 0;
};

class OutputResolverGidx {
 public:
  virtual ~OutputResolverGidx() = default;
  // The output under a global index and whether there is one.
  virtual common::Result<std::optional<muroknative::TxOutMurokNative>> get_output_by_gidx(std::uint64_t gidx) = 0;
};

class BalanceVerifier {
 public:
  virtual ~BalanceVerifier() = default;
  [[nodiscard]] virtual common::Status verify_balance_equation(const std::vector<Point>& inputs,
                                                               const std::vector<Point>& outputs,
                                                               std::uint64_t fee) const = 0;
  virtual std::uint32_t verify_cost(int inputs, int outputs) const = 0;
};

class RangeProofVerifier {
 public:
  virtual ~RangeProofVerifier() = default;
  virtual std::uint32_t verify_cost(int outputs) const = 0;
  [[nodiscard]] virtual common::Status verify_murok_range_balance_proof_plus(const std::vector<Point>& points,
                                                                             common::ByteSpan proof) const = 0;
};

class MurokMembershipProofVerifier {
 public:
  virtual ~MurokMembershipProofVerifier() = default;
  virtual std::uint32_t verify_cost(int ring_size) const = 0;
  [[nodiscard]] virtual common::Status verify_murok_membership_proof(const Hash32& key_image, const Point& pseudo_out,
                                                                     const std::vector<ResolvedMember>& ring,
                                                                     const Point& message,
                                                                     common::ByteSpan proof) const = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual const BalanceVerifier& balance() const = 0;
  virtual const RangeProofVerifier& range_proof() const = 0;
  virtual const MurokMembershipProofVerifier& murok_membership_proof() const = 0;
};

// The cost model: the back end the node, the chain, the gateway and the fee estimator use, which
// prices verification work and verifies nothing. Costs n (or 1 for n <= 0) for membership and range,
// inputs + outputs (or 1 when that is <= 0) for balance; its verifications refuse.
const Backend& cost_model();

// ---- entry points by transaction version ----

// Version 3: precheck_tx_v3 with the default limits (the summary is dropped). Other versions: the
// deprecated-version error.
[[nodiscard]] common::Status precheck_tx_v21(const muroknative::MurokNativeTxV1& tx);

// Other versions: the deprecated-version error. Version 3 (no caller passes one): verify_tx_v3 with
// the default limits and no commitment resolver, which refuses.
[[nodiscard]] common::Status verify_tx_v21(const muroknative::MurokNativeTxV1& tx);

// The whole mint check: version 3, no inputs and no fee ("bad murok coinbase mint shape"), the
// artifact's summary (its reader's errors), then verify_coinbase_mint_artifact_v3. The chain passes
// the block subsidy plus the fees of the block's other native transactions.
[[nodiscard]] common::Status verify_coinbase_mint_tx_v21(std::uint64_t expected_amount,
                                                         const muroknative::MurokNativeTxV1& tx);

}  // namespace tarvel::murokconsensus
