/*
 * Turns a send request into a locally verified one-input transfer. create_murok_v3_tx fills a
 * draft step by step: selection claims the input, then change and the ring are added.
 * build_wallet_transfer_artifact_v3 aligns the input's commitment with the chain's bytes, makes a
 * witness per output, writes the request and calls the prover. The artifact is then summarised,
 * wrapped and verified before anything is returned. The draft is the state these steps share, and
 * a scope guard watches its inputs so that a failed build gives its claims back.
 */
#include "tarvel/wallet/builder/tx_builder.h"

#include <algorithm>
#include <set>

#include "common/hex.h"
#include "primitives/digest.h"
#include "tarvel/protocol/muroknative/artifact_summary.h"
#include "tarvel/protocol/muroknative/murok_tx.h"
#include "tarvel/state/murokconsensus/backend.h"
#include "tarvel/state/murokprod/health.h"
#include "tarvel/wallet/builder/selection.h"
#include "tarvel/wallet/builder/transfer_request.h"
#include "tarvel/wallet/codec/note.h"
#include "tarvel/wallet/codec/witness.h"

namespace tarvel::wallet {
namespace {

// Ends both error texts that the rebind composes itself. Errors it passes on from the resolver or
// the ring-member lookup do not carry it.
constexpr std::string_view kRebindMarker = "marker=TARVEL_TRANSFER_SELECTED_GIDX_WIRE_INPUT_CR5N=1";

// Puts the detail after the sentinel's text and keeps the sentinel as the cause. For example,
// kRecipientKeyError with "output=1" reads "murok v3 recipient address requires ML-KEM public key:
// output=1".
common::Error wrapped(const common::Sentinel& base, std::string_view detail) {
  return common::Error::with_cause(fmt::format("{}: {}", base.text(), detail), base);
}

// "%w; %s" with the library's own words when it gave any, else the wrapped error alone.
common::Error with_detail(std::string_view context, const murokffi::Response& response) {
  // Call this with a failed response, since it reads status.error(). The bytes may still hold the
  // library's status and message even though the call failed.
  const std::string detail = transfer_proof_status_detail(response.bytes);
  const common::Error& cause = response.status.error();
  if (detail.empty()) return common::Error::wrap(context, cause);
  return common::Error::with_cause(fmt::format("{}: {}; {}", context, cause.message(), detail), cause);
}

// The first 8 bytes of SHA-256 as 16 hex digits: enough to tell commitments apart in an error text.
std::string short_hash8(common::ByteSpan data) {
  const Hash32 digest = primitives::sha256(data);
  return common::to_hex(common::ByteSpan(digest).first(8));
}

// Knows exactly the ring members of one artifact, so the local check's existence stage passes while
// its precheck and the library's verification run in full.
class KnownCommitments final : public murokconsensus::CommitmentResolver {
 public:
  // Flattens the rings into one set, so a hash that several rings share is held once. The hashes
  // are copied and do not depend on the summary afterwards.
  explicit KnownCommitments(const muroknative::MurokArtifactSummary& summary) {
    for (const auto& ring : summary.ring_commitment_hashes) known_.insert(ring.begin(), ring.end());
  }
  common::Result<bool> has_output_commitment_hash(const Hash32& hash) override { return known_.contains(hash); }

 private:
  std::set<Hash32> known_;
};

// Tests presence, and length for the two seeds. Whether the witness really derives the commitment
// is not decided here.
bool has_v3_witness(const OwnedOutput& o) {
  return o.murok_v3 && !o.murok_raw_commitment.empty() && !o.murok_spend_secret.empty() &&
         o.murok_same_witness_seed.size() == kWitnessSeedBytes && o.murok_masking_seed.size() == kWitnessSeedBytes;
}

// Reports the first bad position, counted from 0, and passes an empty list. It compares key length
// alone, not content.
common::Status check_output_keys(std::span<const Recipient> outputs, std::string_view position_name) {
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (outputs[i].mlkem_public_key.size() != kMlkemPublicKeyBytes) {
      return common::fail(wrapped(kRecipientKeyError, fmt::format("{}={}", position_name, i)));
    }
  }
  return {};
}

}  // namespace

// Fills in the nine operations the struct declares. An empty std::function throws when called, so
// a hand-made library must supply whatever its path reaches.
MurokWalletLibrary MurokWalletLibrary::linked() {
  return {
      .require_mlkem = murokprod::require_murok_mlkem,
      .global_init = murokffi::global_init,
      .init = murokffi::init,
      .load_crs = murokffi::load_crs,
      .set_runtime_mode = murokffi::set_runtime_mode,
      .product_target_v19_status = murokffi::product_target_v19_rc1_status,
      .transfer_proof_gen = murokffi::transfer_proof_gen,
      .derive_membership_commitment = murokffi::derive_membership_commitment_v19,
      .verify_tx_v3 = murokconsensus::verify_tx_v3,
  };
}

common::Status ensure_murok_native_proof_runtime_bound(const MurokWalletLibrary& library, const Hash32& crs_id) {
  if (auto ready = library.global_init(); !ready) {
    return common::wrapf(ready.error(), "murok native proof runtime global init failed");
  }
  // init and load_crs return a response whose bytes can explain a failure, hence with_detail. The
  // global init and mode calls return a bare status and are simply wrapped.
  if (auto init = library.init(murokconsensus::build_murok_consensus_init_config()); !init.status) {
    return common::fail(with_detail("murok native proof runtime init failed", init));
  }
  if (auto crs = library.load_crs(murokconsensus::build_murok_consensus_crs_config(crs_id)); !crs.status) {
    return common::fail(with_detail("murok native proof CRS bind failed", crs));
  }
  if (auto mode = library.set_runtime_mode(kProductionRuntimeMode); !mode) {
    return common::wrapf(mode.error(), "murok native proof runtime mode failed");
  }
  // Success of the earlier calls is not enough: the backend's status word is read last, once the
  // CRS and mode are set, and must pass too.
  if (!murokffi::v19_rc1_word_ready(library.product_target_v19_status())) {
    return common::fail("murok v19-only proof backend unavailable after CRS/runtime init");
  }
  return {};
}

common::Result<common::Bytes> canonical_wire_raw_commitment_by_gidx(OutputResolverGidx* resolver, std::uint64_t gidx) {
  if (resolver == nullptr) return common::fail(kResolverMissingError);
  auto output = resolver->get_output_by_gidx(gidx);
  if (!output) return common::fail(output.error());
  // The lookup can succeed and still find no output, which is a separate case from a resolver
  // error and gets its own text.
  if (!output->has_value()) return common::fail("missing v3 ring member gidx={}", gidx);
  auto note = parse_murok_encrypted_output_note((*output)->ecdh_info);
  if (!note) {
    return common::fail(common::Error::with_cause(
        fmt::format("ring member gidx={} is not v3-native: {}", gidx, note.error().message()), note.error()));
  }
  return std::move(note->raw_commitment);
}

namespace {

// Makes the input's raw commitment the chain's bytes when its witness derives them; the library
// refuses a real input whose commitment is not byte-identical with its ring member.
common::Status rebind_real_input_to_canonical_wire_commitment(TransferDraft& draft, OutputResolverGidx* resolver,
                                                              const MurokWalletLibrary& library) {
  if (draft.inputs.size() != 1) return common::fail(kOneRealInputError);
  OwnedOutput& input = draft.inputs.front().output;
  auto canonical = canonical_wire_raw_commitment_by_gidx(resolver, input.gidx);
  if (!canonical) return common::fail(canonical.error());
  // When the stored bytes already match the chain's, nothing is derived, so the witness has not
  // been tested against the commitment at this point.
  if (*canonical == input.murok_raw_commitment) return {};
  const murokffi::Response derived =
      library.derive_membership_commitment(input.murok_same_witness_seed, input.murok_spend_secret);
  if (!derived.status) {
    return common::fail(common::Error::with_cause(
        fmt::format("CR5N selected_gidx={} cannot derive witness commitment for canonical wire rebind: {}; {}",
                    input.gidx, derived.status.error().message(), kRebindMarker),
        derived.status.error()));
  }
  // The chain's bytes are taken over only when the witness derives exactly them. The change is
  // made in the caller's draft, so it reaches the ring request and the inputs handed back with the
  // transaction.
  if (derived.bytes == *canonical) {
    input.murok_raw_commitment = std::move(*canonical);
    return {};
  }
  // The three short hashes show which value is out of step. If stored and derived agree, the owned
  // note fits its witness and the chain's commitment is the odd one.
  return common::fail(
      "CR5N selected_gidx={} witness does not open canonical wire commitment; selected_raw_commitment_hash={} "
      "selected_wire_raw_commitment_hash={} derived_commitment_hash={}; no_broadcast=true; {}",
      input.gidx, short_hash8(input.murok_raw_commitment), short_hash8(*canonical), short_hash8(derived.bytes),
      kRebindMarker);
}

}  // namespace

common::Result<common::Bytes> TxBuilder::build_wallet_transfer_artifact_v3(TransferDraft& draft) const {
  if (draft.inputs.size() != 1) return common::fail(kOneRealInputError);
  // This is a reference into the draft, not a copy: the rebind below may replace the raw
  // commitment, and the request must be written from the new bytes.
  const ResolvedInput& input = draft.inputs.front();
  if (!has_v3_witness(input.output)) return common::fail(kWitnessMissingError);
  if (input.ring.members.size() != kMurokRingSize) return common::fail(wrapped(kWalletPathError, "missing 64-member ring"));
  if (auto rebound = rebind_real_input_to_canonical_wire_commitment(draft, resolver, library); !rebound) {
    return common::fail(rebound.error());
  }
  // create_murok_v3_tx has checked these keys already, but this method is public and can be given
  // a draft from elsewhere.
  if (auto keys = check_output_keys(draft.outputs, "output"); !keys) return common::fail(keys.error());

  std::vector<common::Bytes> ring;
  ring.reserve(kMurokRingSize);
  // Commitments are gathered in ring order, so real_index keeps pointing at the real member. That
  // member comes from the same lookup as the rebind, which keeps the two byte-identical.
  for (std::uint64_t member : input.ring.members) {
    auto commitment = canonical_wire_raw_commitment_by_gidx(resolver, member);
    if (!commitment) return common::fail(commitment.error());
    ring.push_back(std::move(*commitment));
  }
  const Hash32 asset_id = transfer_asset_id(input.output);
  std::vector<common::WipedBytes> destinations;
  destinations.reserve(draft.outputs.size());
  for (const Recipient& output : draft.outputs) {
    MurokV3Witness witness = new_murok_v3_witness(*random);
    // The commitment is derived before the secrets are moved into the destination. Mind the order:
    // this call takes the seed first, while DestinationSecrets starts with the spend secret. The
    // two seeds share a type, so swapping them would still compile.
    murokffi::Response m = library.derive_membership_commitment(witness.same_witness_seed, witness.spend_secret);
    if (!m.status) return common::wrapf(m.status.error(), "derive output membership commitment");
    auto destination = build_transfer_destination(
        output, asset_id,
        {std::move(witness.spend_secret), std::move(witness.same_witness_seed), std::move(witness.masking_seed),
         std::move(m.bytes)});
    if (!destination) return common::fail(destination.error());
    destinations.push_back(std::move(*destination));
  }
  // The parts only point at the input, ring and destinations, which therefore have to stay alive
  // until the request is written.
  const common::WipedBytes request = write_transfer_proof_gen_request(
      {.input = &input, .ring_commitments = ring, .destinations = destinations, .fee = draft.fee,
       .output_count = draft.outputs.size()});

  if (auto bound = ensure_murok_native_proof_runtime_bound(library, murokconsensus::default_murok_crs_id()); !bound) {
    return common::fail(bound.error());
  }
  murokffi::Response response = library.transfer_proof_gen(request);
  if (!response.status) {
    // With a detail, the error gains the "rejected before artifact" prefix and the library's
    // words. Without one, the library's error is passed on unchanged.
    if (const std::string detail = transfer_proof_status_detail(response.bytes); !detail.empty()) {
      return common::fail(common::Error::with_cause(
          fmt::format("murok native proof rejected before artifact: {}; {}", response.status.error().message(), detail),
          response.status.error()));
    }
    return common::fail(response.status.error());
  }
  // A call that succeeded can still carry a refusal inside its response, so the embedded status is
  // judged separately here.
  auto artifact = parse_transfer_proof_gen_response(response.bytes);
  if (!artifact) return common::fail(artifact.error());
  if (artifact->empty()) return common::fail(wrapped(kWalletPathError, "empty artifact"));
  return artifact;
}

common::Result<BuiltPrivacyTx> TxBuilder::create_privacy_tx(const SendRequest* request) const {
  if (request == nullptr) return common::fail("nil send request");
  // The flags are set on a copy, leaving the caller's request as it was.
  SendRequest v3 = *request;
  v3.use_murok_v3 = true;
  v3.single_input = true;
  return create_murok_v3_tx(&v3);
}

// Does not set the version-3 and single-input flags itself. A selection that ends with any other
// number of inputs is caught by the count check below.
common::Result<BuiltPrivacyTx> TxBuilder::create_murok_v3_tx(const SendRequest* request) const {
  if (request == nullptr) return common::fail("nil send request");
  if (auto mlkem = library.require_mlkem(); !mlkem) return common::fail(mlkem.error());
  if (resolver == nullptr) return common::fail(kResolverMissingError);
  if (auto keys = check_output_keys(request->recipients, "recipient"); !keys) return common::fail(keys.error());

  TransferDraft draft;
  draft.outputs = request->recipients;
  draft.fee = request->fee;
  // Every failing return releases the inputs selection claimed (those in draft.inputs), once, in
  // selection order; selection itself may fail after claiming some.
  bool succeeded = false;
  // Declared after the draft, so it is destroyed first and its reference to draft.inputs is still
  // valid. It must also stand before select_coins, which can fail with claims already made.
  struct ReleaseOnFailure {
    WalletStore* store;
    const std::vector<ResolvedInput>& claimed;
    const bool& succeeded;
    ~ReleaseOnFailure() {
      // A null store, or one without FrozenRelease, gives a null pointer here and nothing is
      // released. The result of a release is ignored, so the build's own error is what the caller
      // sees.
      auto* release = dynamic_cast<FrozenRelease*>(store);
      if (succeeded || release == nullptr) return;
      for (const ResolvedInput& input : claimed) (void)release->release_own_claim(input.output.gidx);
    }
  } release_on_failure{output_store, draft.inputs, succeeded};
  if (auto selected = select_coins(output_store, draft, *request, *random); !selected)
    return common::fail(selected.error());

  if (draft.inputs.size() != 1) {
    return common::fail(wrapped(kOneRealInputError, fmt::format("got={}", draft.inputs.size())));
  }
  if (auto change = add_change_output(draft, *request); !change) return common::fail(change.error());
  // Repeated because add_change_output may have added outputs that the first check, made on the
  // request's recipients, did not see.
  if (auto keys = check_output_keys(draft.outputs, "output"); !keys) return common::fail(keys.error());
  if (auto rings = fetch_rings(decoy_selector, draft.inputs, *random); !rings) return common::fail(rings.error());

  auto artifact = build_wallet_transfer_artifact_v3(draft);
  // Only the message of the inner error is kept; the cause becomes kWalletPathError. If the inner
  // error was that one too, its text appears twice.
  if (!artifact) return common::fail(wrapped(kWalletPathError, artifact.error().message()));
  // The summary has to be read before the next step moves the artifact bytes into the transaction.
  // It is used once more for the known commitments.
  auto summary = muroknative::parse_murok_artifact_summary(*artifact);
  if (!summary) return common::fail(summary.error());

  MurokNativeTxV1 tx = muroknative::wrap_murok_artifact(std::move(*artifact), *summary, 0);

  KnownCommitments known(*summary);
  if (auto verified = library.verify_tx_v3(&known, murokconsensus::kDefaultConsensusLimits, tx); !verified) {
    return common::fail(verified.error());
  }
  BuiltPrivacyTx built{.tx = std::move(tx), .inputs = {}};
  for (const ResolvedInput& input : draft.inputs) built.inputs.push_back(input.output);
  // Set last, just before the return: the guard then leaves the inputs frozen, while an exception
  // in the lines above would still release them.
  succeeded = true;
  return built;
}

}  // namespace tarvel::wallet
