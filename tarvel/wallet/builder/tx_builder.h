#pragma once
// The ring wallet's send builder: turns a SendRequest into a version-3 Murok-native transfer that
// has passed the local consensus check. One build: recipient keys checked, one input chosen and
// claimed, change or padding added, a ring of 64 fetched, the library's proof runtime set up in
// full, the proof request written and sent, the artifact read back, wrapped and verified.
//
// Claims: the chosen input is frozen in the store during selection. Every failure after that
// releases it again (when the store offers FrozenRelease), exactly once; a success leaves it frozen
// and hands it back with the transaction, so the send tracks exactly what its build claimed.
//
// Threading: a TxBuilder holds no mutable state of its own; two builds may run at once when the
// store, selector and resolver allow it (the frozen flag keeps them off each other's inputs). Each
// build repeats the runtime set-up, which the library accepts.

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "common/random.h"
#include "tarvel/protocol/muroknative/tx_types.h"
#include "tarvel/state/murokconsensus/coinbase_mint.h"
#include "tarvel/state/murokconsensus/tx_checks.h"
#include "tarvel/state/murokffi/binding.h"
#include "tarvel/wallet/builder/send_types.h"

namespace tarvel::wallet {

using muroknative::MurokNativeTxV1;
using murokconsensus::OutputResolverGidx;

inline constexpr common::Sentinel kResolverMissingError{"ring member resolver is required"};
inline constexpr common::Sentinel kRecipientKeyError{"murok v3 recipient address requires ML-KEM public key"};
inline constexpr common::Sentinel kWitnessMissingError{
    "murok v3 spend requires an owned v3 note witness and raw Murok commitment"};
inline constexpr common::Sentinel kWalletPathError{"murok v3 wallet path is not ready for this spend"};

inline constexpr std::uint32_t kProductionRuntimeMode = 100;

// The library operations a build uses; linked() reaches libmurokcore through the binding. Tests
// replace single operations to script failures.
struct MurokWalletLibrary {
  std::function<common::Status()> require_mlkem{};
  std::function<common::Status()> global_init{};
  std::function<murokffi::Response(common::ByteSpan)> init{};
  std::function<murokffi::Response(common::ByteSpan)> load_crs{};
  std::function<common::Status(std::uint32_t)> set_runtime_mode{};
  std::function<std::uint32_t()> product_target_v19_status{};  // must pass murokffi::v19_rc1_word_ready
  std::function<murokffi::Response(common::ByteSpan)> transfer_proof_gen{};
  // (same-witness seed, spend secret) -> the Commitment message of the ring leaf.
  std::function<murokffi::Response(common::ByteSpan, common::ByteSpan)> derive_membership_commitment{};
  std::function<common::Status(murokconsensus::CommitmentResolver*, murokconsensus::ConsensusLimits,
                               const MurokNativeTxV1&)>
      verify_tx_v3{};

  static MurokWalletLibrary linked();
};

// Global init, init, CRS binding, runtime mode 100 and the product-target check, in full on every
// call. Errors: "murok native proof runtime global init failed: %w", "murok native proof runtime
// init failed: %w[; detail]", "murok native proof CRS bind failed: %w[; detail]", "murok native
// proof runtime mode failed: %w", "murok v19-only proof backend unavailable after CRS/runtime init".
[[nodiscard]] common::Status ensure_murok_native_proof_runtime_bound(const MurokWalletLibrary& library,
                                                                     const Hash32& crs_id);

// The chain's bytes of the commitment of ring member `gidx` (field 2 of its note). Errors: the
// resolver-missing error, the resolver's, "missing v3 ring member gidx=%d", "ring member gidx=%d is
// not v3-native: %w".
[[nodiscard]] common::Result<common::Bytes> canonical_wire_raw_commitment_by_gidx(OutputResolverGidx* resolver,
                                                                                  std::uint64_t gidx);

// A built transfer and the owned outputs its build claimed (frozen) to spend, in selection order.
struct BuiltPrivacyTx {
  MurokNativeTxV1 tx;
  std::vector<OwnedOutput> inputs;
};

class TxBuilder {
 public:
  // Not owned; each must outlive the builder. A missing store, selector or resolver fails builds
  // with its own error.
  WalletStore* output_store = nullptr;
  decoy::Selector* decoy_selector = nullptr;
  OutputResolverGidx* resolver = nullptr;
  MurokWalletLibrary library = MurokWalletLibrary::linked();
  common::RandomSource* random = &common::os_random();  // selection draws, rings and witnesses

  // Sets the single-input version-3 flags on a copy of the request and builds. Error: "nil send
  // request"; otherwise create_murok_v3_tx's.
  [[nodiscard]] common::Result<BuiltPrivacyTx> create_privacy_tx(const SendRequest* request) const;

  // The build described above. Errors, in the order they are checked: "nil send request", the
  // ML-KEM self-check's, the resolver-missing error, "<recipient key>: recipient=%d" (before any
  // selection), selection's, "<one input>: got=%d", change's, "<recipient key>: output=%d", ring
  // fetching's, "<wallet path>: <cause>" for the request, runtime, proof call and response, the
  // summary reader's, verify_tx_v3's.
  [[nodiscard]] common::Result<BuiltPrivacyTx> create_murok_v3_tx(const SendRequest* request) const;

  // The artifact for a draft with one input, its ring and its outputs (checks, rebind, request,
  // runtime set-up, proof call, response). May replace the input's raw commitment in `draft` by the
  // chain's bytes. Errors as listed in create_murok_v3_tx, without the wallet-path prefix.
  [[nodiscard]] common::Result<common::Bytes> build_wallet_transfer_artifact_v3(TransferDraft& draft) const;
};

}  // namespace tarvel::wallet
