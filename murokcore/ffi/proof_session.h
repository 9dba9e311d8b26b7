#pragma once
// A proof session: a host pushes a TransferProofGenRequest in as many pieces as it likes, may have
// it checked, has it built on a worker thread of the library, polls, and takes the result. The
// build is the one murok_transfer_proof_gen runs (transfer_generation.h); the session adds the
// buffering, the size limit of its InitConfig, the state machine and the worker.
//
//   Idle --push--> Receiving --seal--> Sealed
//   Receiving, Sealed --compute--> Computing --worker ends--> Done | Failed
//   Receiving --seal fails--> Failed;  Done, Failed --take--> Idle;  any but Computing --reset--> Idle
//
// Threading: every method may be called from any thread. Two locks: `worker_mutex_` guards the
// worker slot and is taken before the record's lock, never after it; the worker itself takes only
// the record's lock, and it computes holding none, so status queries answer while it runs. Joining
// (take, reset, the destructor) holds the worker lock while it waits. Request and output bytes are
// wiped whenever they are discarded.
//
// The worker's stack is at least kMinThreadStackVariable's value in bytes when the host sets it
// (the prover recurses deeply), else the platform's default.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "common/bytes.h"
#include "common/large_stack_thread.h"
#include "common/secret.h"
#include "murokcore/codec/config_messages.h"
#include "murokcore/error/status.h"
#include "murokcore/ffi/transfer_generation.h"

namespace murok::ffi {

// The environment variable a host sets to the least stack, in bytes, of the library's worker threads.
inline constexpr const char* kMinThreadStackVariable = "MUROK_MIN_THREAD_STACK_BYTES";

enum class SessionState : std::uint32_t { kIdle = 0, kReceiving = 1, kSealed = 2, kComputing = 3, kDone = 4, kFailed = 5 };

// What the worker runs on the buffered request. Production: execute_transfer_scaffold with the
// process's CRS binding and OS randomness; tests pass a deterministic or a gated one.
using SessionGenerator = std::function<TransferPipelineResult(common::ByteSpan request)>;

class ProofSession {
 public:
  // REQUIRES: `config` decoded and accepted by the runtime policy (create_proof_session does both).
  explicit ProofSession(const codec::InitConfig& config, SessionGenerator generate = {});
  // Waits for a running worker, then wipes both buffers.
  ~ProofSession();
  ProofSession(const ProofSession&) = delete;
  ProofSession& operator=(const ProofSession&) = delete;

  // Appends request bytes in Idle or Receiving (-10 otherwise). Beyond max_request_bytes in all:
  // -5, also kept as the last error, nothing appended and the state unchanged.
  [[nodiscard]] MurokErrorCode push(common::ByteSpan bytes);
  std::uint64_t request_len() const;
  // Decodes and checks the buffered bytes as a TransferProofGenRequest: Receiving with bytes ->
  // Sealed (0), or Failed with the decoder's code and its status message as the output. Sealed: 0.
  // Any other state, or nothing buffered: -10.
  [[nodiscard]] MurokErrorCode seal();
  // Starts the worker from Receiving or Sealed (-10 otherwise; -12 while a worker has not been
  // joined, even a finished one). A worker that cannot start: Failed, -3.
  [[nodiscard]] MurokErrorCode compute_async();
  SessionState state() const;
  MurokErrorCode last_error() const;
  // Waits for the worker, then in Done or Failed hands over the output (the response, or the
  // failure's status message) and returns to Idle with the request wiped; -10 in other states.
  // The answer is the output in both states: callers tell them apart by state() first.
  [[nodiscard]] Expected<common::WipedBytes> take();
  // -12 while computing; otherwise joins a finished worker, wipes both buffers, Idle, 0.
  [[nodiscard]] MurokErrorCode reset();

 private:
  struct Record;

  void join_worker();  // REQUIRES: worker_mutex_ held
  // Waits for a worker, then wipes both buffers: Idle, last error 0. Takes both locks in order.
  void join_and_clear();

  std::shared_ptr<Record> record_;  // shared with the worker while one runs
  SessionGenerator generate_;
  std::mutex worker_mutex_;
  common::LargeStackThread worker_;  // guarded by worker_mutex_; joinable from start until joined
};

// A session for the InitConfig bytes (empty: the defaults), or nullptr when they do not decode or
// the runtime policy refuses them.
std::unique_ptr<ProofSession> create_proof_session(common::ByteSpan init_config, SessionGenerator generate = {});

}  // namespace murok::ffi
