/*
 * Decides whether one input may spend an output, by the form of the output's script. An
 * anyone-can-spend script passes at once, and a witness key-hash script passes only through
 * records in the input's witness extension; other scripts are refused. For the witness form the
 * digest is computed once and shared by all record checks, which match the key to the output's
 * hash, charge the budget and then verify the signature. The shadow ring report is separate and
 * does not influence the verdict.
 */
#include "tarvel/state/script/verify_input.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "primitives/dilithium2.h"
#include "tarvel/protocol/wire/hybrid.h"
#include "tarvel/protocol/wire/tlv.h"
#include "tarvel/state/crypto/signature_scheme.h"
#include "tarvel/state/script/deployment.h"
#include "tarvel/state/script/sighash.h"
#include "tarvel/state/script/witness_ext.h"

namespace tarvel::script {

namespace {

namespace d2 = primitives::dilithium2;

constexpr std::size_t kKeyHashBytes = 20;
constexpr std::size_t kDilithium2WitnessBytes = d2::kPublicKeyBytes + d2::kSignatureBytes;  // 3,732

// The single opcode 0x51 pushes 1, so the script succeeds with no input data.
bool is_anyone_can_spend(common::ByteSpan script) { return script.size() == 1 && script[0] == 0x51; }

// Version 0 followed by a push of 20 bytes, 22 bytes in all.
bool is_witness_key_hash(common::ByteSpan script) {
  return script.size() == 2 + kKeyHashBytes && script[0] == 0x00 && script[1] == kKeyHashBytes;
}

// The classic 25-byte form: three leading bytes, the key hash at 3 to 22, then the two closing
// opcodes at 23 and 24.
bool is_key_hash(common::ByteSpan script) {
  return script.size() == 5 + kKeyHashBytes && script[0] == 0x76 && script[1] == 0xa9 && script[2] == kKeyHashBytes &&
         script[23] == 0x88 && script[24] == 0xac;
}

// The script code a witness key-hash spend signs: the classic key-hash script of its key hash.
std::array<std::uint8_t, 25> key_hash_script_code(common::ByteSpan key_hash) {
  std::array<std::uint8_t, 25> code = {0x76, 0xa9, std::uint8_t(kKeyHashBytes)};
  std::copy(key_hash.begin(), key_hash.end(), code.begin() + 3);
  code[23] = 0x88;
  code[24] = 0xac;
  return code;
}

// Comparing with both end iterators makes a key hash of another length a mismatch, not an overrun.
bool matches_key_hash(common::ByteSpan public_key, common::ByteSpan key_hash) {
  const hash::KeyHash computed = hash::hash160(public_key);
  return std::equal(computed.begin(), computed.end(), key_hash.begin(), key_hash.end());
}

// Verifies one signature with a registered scheme, charging its cost to the budget first.
common::Status verify_with_scheme(const crypto::SignatureScheme& scheme, const VerifyBudget& budget,
                                  common::ByteSpan public_key, const hash::Hash& digest, common::ByteSpan signature) {
  // An empty budget means no limit. A refused charge returns before the costly verification
  // starts.
  if (budget && !budget(scheme.verify_cost())) return common::fail("verify budget exceeded");
  return scheme.verify(public_key, digest, signature);
}

// Context shared by the record checks of one pay-to-witness-key-hash input.
struct WitnessSpend {
  // The references and the key hash view borrow from the caller's arguments, so a spend must not
  // outlive the call that built it. It is initialised by position, so the order of these fields
  // matters.
  const params::ChainParams& params;
  std::int64_t height;
  common::ByteSpan key_hash;
  hash::Hash digest;
  const VerifyBudget& budget;

  bool pqc_active() const { return active_at(params.deploy.pqc, height); }

  // The value is a 1,312-byte public key followed by a 2,420-byte signature. The exact size check
  // must come before the split, which needs that many bytes, and the cheap hash match comes before
  // any budget is charged.
  common::Status check_dilithium2(common::ByteSpan value) const {
    if (!pqc_active()) return common::fail("pqc not active");
    if (value.size() != kDilithium2WitnessBytes) return common::fail("bad dilithium2 witness size");
    const common::ByteSpan public_key = value.first(d2::kPublicKeyBytes);
    if (!matches_key_hash(public_key, key_hash)) return common::fail("dilithium2 pubkey hash mismatch");
    const crypto::SignatureScheme* scheme = crypto::find_scheme(crypto::kSchemeDilithium2);
    if (scheme == nullptr) return common::fail("dilithium2 scheme not available");
    return verify_with_scheme(*scheme, budget, public_key, digest, value.subspan(d2::kPublicKeyBytes));
  }

  // Every entry must verify under a key of this output's key hash with a registered scheme, so
  // with Dilithium2 the only scheme, a set (two or more distinct schemes) cannot pass.
  common::Status check_hybrid(common::ByteSpan value) const {
    auto entries = wire::scan_hybrid(value, true);
    if (!entries) return std::unexpected(entries.error());
    for (const wire::HybridEntry& entry : *entries) {
      if (entry.scheme_id == crypto::kSchemeDilithium2 && !pqc_active()) return common::fail("pqc not active");
      if (!matches_key_hash(entry.pub_key, key_hash)) return common::fail("hybrid pubkey hash mismatch");
      const crypto::SignatureScheme* scheme = crypto::find_scheme(entry.scheme_id);
      if (scheme == nullptr) return common::fail("hybrid scheme not available");
      // Each entry is charged separately, so the budget can run out partway through a set; the
      // first failure ends the check.
      if (auto verified = verify_with_scheme(*scheme, budget, entry.pub_key, digest, entry.sig); !verified) {
        return verified;
      }
    }
    return {};
  }
};

// Passes when at least one record verified and none failed. An unknown type 7 record beside a good
// type 258 record passes, while the type 7 record alone ends in the refusal at the bottom, as does
// an empty extension.
common::Status verify_witness_key_hash(const WitnessSpend& spend, common::ByteSpan ext) {
  bool any_verified = false;
  if (!ext.empty()) {
    auto records = wire::decode_tlvs(ext, spend.params.max_witness_ext_bytes);
    if (!records) return std::unexpected(records.error());
    for (const wire::TLV& record : *records) {
      common::Status checked;
      switch (record.type) {
        case wire::kTlvHybridP2PKH: checked = spend.check_hybrid(record.value); break;
        case wire::kTlvPqcSignature: checked = spend.check_dilithium2(record.value); break;
        case wire::kTlvRefusedNativePath:
          // Refuses the input even if an earlier record has already verified.
          return common::fail("unsupported witness extension; use Murok-v3 native transaction path");
        // Continues the record loop, not just the switch, so a skipped type never counts as
        // verified. Ring records also land here.
        default: continue;
      }
      // One bad record fails the input, whatever the others prove.
      if (!checked) return checked;
      any_verified = true;
    }
  }
  if (any_verified) return {};
  return common::fail("transparent witness spend disabled; use Murok-v3 native transaction path");
}

}  // namespace

common::Status verify_input_with_budget(const params::ChainParams& params, std::int64_t height, const wire::TxV1& tx,
                                        std::size_t input_index, std::int64_t spent_value,
                                        common::ByteSpan spent_script, const VerifyBudget& budget) {
  // Returns before the witness, the activation heights or the budget are looked at.
  if (is_anyone_can_spend(spent_script)) return {};
  if (is_witness_key_hash(spent_script)) {
    // Skips the version and push-length bytes, leaving the 20-byte hash that the script code and
    // the key checks share.
    const common::ByteSpan key_hash = spent_script.subspan(2);
    const WitnessSpend spend{params, height, key_hash,
                             bip143_sighash_all(tx, input_index, key_hash_script_code(key_hash), spent_value), budget};
    return verify_witness_key_hash(spend, tx.tx_in[input_index].witness_ext);
  }
  // Recognised only to give a clearer error than the general one below; no signature is checked.
  if (is_key_hash(spent_script)) {
    return common::fail("transparent hash spend disabled; use Murok-v3 native transaction path");
  }
  return common::fail("unsupported script type");
}

common::Status verify_input(const params::ChainParams& params, std::int64_t height, const wire::TxV1& tx,
                            std::size_t input_index, std::int64_t spent_value, common::ByteSpan spent_script) {
  // A default-constructed budget is empty, so no cost is charged.
  return verify_input_with_budget(params, height, tx, input_index, spent_value, spent_script, VerifyBudget());
}

// Looks for a ring record and times the lookup, but verifies no ring. The outcome keeps its
// initial value when the input has no extension or no ring record; a bad index, a failed lookup or
// a ring record that is present each set an error.
ShadowRingReport shadow_verify_hybrid_ring(const wire::TxV1& tx, std::size_t input_index) {
  // The steady clock never runs backwards, so the elapsed time cannot be negative.
  const auto started = std::chrono::steady_clock::now();
  ShadowRingReport report;
  if (input_index >= tx.tx_in.size()) {
    report.outcome = common::fail("bad input index");
  } else if (const common::Bytes& ext = tx.tx_in[input_index].witness_ext; !ext.empty()) {
    auto ring = find_witness_ext_value(ext, wire::kTlvHybridRing);
    if (!ring) {
      report.outcome = std::unexpected(ring.error());
    } else if (*ring) {
      report.outcome = common::fail("shadow ring telemetry is disabled in PQ-only production");
    }
  }
  report.elapsed = std::chrono::steady_clock::now() - started;
  return report;
}

}  // namespace tarvel::script
