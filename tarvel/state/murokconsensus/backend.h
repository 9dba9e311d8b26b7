#pragma once
// The consensus verifier of a version-3 Murok-native transfer's proof artifact. Before its first
// verification in a process it sets the shared library up for consensus work, once: global
// initialisation, initialisation with the fixed InitConfig, binding of the default CRS (derived from
// fixed public labels, so every node binds the same one), and runtime mode 100. The first result of
// that set-up is kept for the life of the process; a failed set-up fails every later verification
// with the same error and is never retried.
//
// verify_artifact checks the summary's shape, builds the verifier context and the request, and
// accepts only the library's "status 1, valid" answer. An artifact the library accepted is
// remembered (verified_artifacts.h), so that its next verification under the same CRS binding is
// answered without the library; verify_artifacts checks a block's artifacts on a few threads.
//
// Threading: any number of threads may verify at once; concurrent first callers wait for the one
// set-up, after which only the cache of verified artifacts (locked inside) and the thread count
// (atomic) are shared.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "common/bytes.h"
#include "common/error.h"
#include "tarvel/protocol/muroknative/artifact_summary.h"
#include "tarvel/state/murokffi/binding.h"
#include "tarvel/state/murokffi/once_status.h"
#include "tarvel/state/murokconsensus/verified_artifacts.h"

namespace tarvel::murokconsensus {

using muroknative::Hash32;
using muroknative::MurokArtifactSummary;

inline constexpr std::uint32_t kConsensusParameterSet = 19;
inline constexpr std::uint32_t kConsensusRingSize = 64;
inline constexpr std::uint32_t kNativeProofSystem = 1;
inline constexpr std::uint32_t kProductionRuntimeMode = 100;

// The InitConfig every node sends: version 1, network 1, parameter set 19, back-end hint "pqprod",
// request-size limit 32 MiB (19 bytes).
common::Bytes build_murok_consensus_init_config();

// SHA-256 of "Tarvel Murok v19-only default CRS binding v1".
Hash32 default_murok_crs_id();

// The CrsConfig: version 1, network 1, parameter set 19, seed A and seed H (SHA-256 of their fixed
// labels), and `crs_id` as a Fixed32Value (110 bytes).
common::Bytes build_murok_consensus_crs_config(const Hash32& crs_id);

// The two marker texts, the diagnostics marker and the public-input hash, each text followed by a
// zero byte (176 bytes).
common::Bytes build_cr5o_verifier_context(const Hash32& public_input_hash);

// The five shape rules, first failing wins; each text ends in the alignment marker. Pure.
[[nodiscard]] common::Status verify_cr5o_transcript_shape(const MurokArtifactSummary& summary);

// The library operations the back end uses; linked() is the binding to libmurokcore. Tests
// substitute fakes to count calls and script answers.
struct MurokConsensusLibrary {
  std::function<common::Status()> global_init;
  std::function<murokffi::Response(common::ByteSpan)> init;
  std::function<murokffi::Response(common::ByteSpan)> load_crs;
  std::function<common::Status(std::uint32_t)> set_runtime_mode;
  std::function<murokffi::Response(common::ByteSpan)> verify_transfer_tx;
  // murokffi::crs_binding_generation: moves on whenever anyone in the process binds a CRS.
  std::function<std::uint64_t()> crs_binding_generation;

  static MurokConsensusLibrary linked();
};

// The verification threads of a back end by default: the machine's cores, at most this many.
inline constexpr unsigned kMaxDefaultVerifyThreads = 8;

// One artifact of a block's row, with the summary read from it. Both outlive the call.
struct ArtifactToVerify {
  common::ByteSpan artifact;
  const MurokArtifactSummary* summary = nullptr;
};

// The first refusal of a row: its position in the row and verify_artifact's error.
struct RowRefusal {
  std::size_t position = 0;
  common::Error error;
};

class MurokConsensusBackend {
 public:
  explicit MurokConsensusBackend(MurokConsensusLibrary library,
                                 std::size_t cache_capacity = VerifiedArtifacts::kDefaultCapacity)
      : library_(std::move(library)), verified_(cache_capacity) {}

  // Runs the set-up at the first call and returns its remembered result. Errors, each marked
  // common::kOwnFailure (no artifact is at fault): the binding's "murok global_init failed: rc=..",
  // "murok consensus init failed: <cause>", "murok consensus CRS bind failed: <cause>", the
  // binding's "murok set_runtime_mode failed: rc=..".
  [[nodiscard]] common::Status ensure();

  // Set-up, shape check, then the library's verdict on `artifact`. Errors: the set-up's, the shape
  // texts (the library is not called), "murok verify_transfer_tx failed: rc=..", the response
  // reader's, "murok verifier rejected artifact: status=%d valid=%v message=%q". The set-up's, the
  // response reader's and a call the library could not run are marked common::kOwnFailure; the
  // others refuse the artifact.
  // An artifact whose request this back end saw accepted under the CRS binding in force (its
  // generation unchanged since) passes without the library.
  // REQUIRES: `summary` was read from `artifact`.
  [[nodiscard]] common::Status verify_artifact(common::ByteSpan artifact, const MurokArtifactSummary& summary);

  // verify_artifact of every entry, on up to verify_threads() threads, answering what a loop from
  // the front that stops at the first refusal answers: the refusal of the lowest position, or
  // nullopt when all pass. Entries after that position may be left unverified. The library's
  // threads for one entry's amounts come out of the same count: entries verified side by side
  // share it (common::scan_thread_allowance), so a row never runs more than verify_threads().
  [[nodiscard]] std::optional<RowRefusal> verify_artifacts(std::span<const ArtifactToVerify> row);

  // The most threads verify_artifacts uses; 0 restores the default, the machine's cores up to
  // kMaxDefaultVerifyThreads. Any thread; a row under way keeps the count it started with.
  void set_verify_threads(unsigned threads);
  [[nodiscard]] unsigned verify_threads() const { return verify_threads_.load(std::memory_order_relaxed); }

  // The artifacts remembered as verified.
  [[nodiscard]] const VerifiedArtifacts& verified() const { return verified_; }

 private:
  MurokConsensusLibrary library_;
  murokffi::OnceStatus setup_;
  // The CRS configuration the set-up binds; part of every cache key.
  const common::Bytes crs_config_ = build_murok_consensus_crs_config(default_murok_crs_id());
  VerifiedArtifacts verified_;
  std::atomic<unsigned> verify_threads_{default_verify_threads()};

  static unsigned default_verify_threads();
};

// The process's back end over the linked library.
MurokConsensusBackend& process_murok_consensus_backend();

// process_murok_consensus_backend().verify_artifact.
[[nodiscard]] common::Status verify_artifact(common::ByteSpan artifact, const MurokArtifactSummary& summary);

}  // namespace tarvel::murokconsensus
