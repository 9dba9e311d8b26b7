/*
 * Buffers a request under a size limit, runs the generator over it on one worker thread, and holds
 * the result until it is collected. The handle and the worker share a Record, whose mutex guards
 * the buffers, the state and the last error. The request flows from push through an optional seal
 * to compute_async, whose worker publishes output, state and error together under that mutex. take
 * and reset join the worker before they lock the record, because the worker needs that lock to
 * publish.
 */
#include "murokcore/ffi/proof_session.h"

#include <utility>

#include "common/secret.h"
#include "common/thread_name.h"
#include "murokcore/codec/status_message.h"
#include "murokcore/codec/transfer_request.h"
#include "murokcore/ffi/runtime_policy.h"

namespace murok::ffi {
namespace {

constexpr std::string_view kWorkerName = "murok-session-prover";
constexpr std::string_view kSealFailedText = "failed to decode or validate TransferProofGenRequest";
constexpr std::string_view kSpawnFailedText = "failed to spawn session worker";

// Empties `bytes`, zeroing them first (the wiping allocator zeroes only what it releases).
void wipe(common::WipedBytes& bytes) {
  // clear() keeps the capacity, so without this the old bytes would stay readable in the retained
  // block.
  common::secure_zero(bytes.data(), bytes.size());
  bytes.clear();
}

common::WipedBytes wiped_copy(common::ByteSpan bytes) { return common::WipedBytes(bytes.begin(), bytes.end()); }

common::WipedBytes status_output(MurokErrorCode code, std::string_view text) {
  const common::Bytes message = codec::encode_status_message_pb(codec::status_for_low_level_error(code), text);
  return wiped_copy(message);
}

// Fixes the one-argument call as the default generator; the tests call the same function with a
// slot and a random source of their own.
TransferPipelineResult generate_in_production(common::ByteSpan request) { return execute_transfer_scaffold(request); }

}  // namespace

struct ProofSession::Record {
  explicit Record(const codec::InitConfig& c) : config(c) {}

  mutable std::mutex mutex;
  const codec::InitConfig config;
  common::WipedBytes request;                  // guarded by mutex
  common::WipedBytes output;                   // guarded by mutex
  SessionState state = SessionState::kIdle;    // guarded by mutex
  MurokErrorCode last_error = MUROK_OK;        // guarded by mutex

  // REQUIRES: mutex held.
  void replace_output(common::WipedBytes bytes) {
    wipe(output);
    output = std::move(bytes);
  }
};

ProofSession::ProofSession(const codec::InitConfig& config, SessionGenerator generate)
    : record_(std::make_shared<Record>(config)),
      generate_(generate ? std::move(generate) : SessionGenerator(generate_in_production)) {}

ProofSession::~ProofSession() { join_and_clear(); }

void ProofSession::join_worker() {
  // Does nothing when no worker was started or it has been joined already, so repeated take or
  // reset calls are fine.
  if (worker_.joinable()) worker_.join();
}

void ProofSession::join_and_clear() {
  std::lock_guard worker_lock(worker_mutex_);
  // Must come before the record's lock: a worker waiting to publish would otherwise never finish,
  // and the join would never return.
  join_worker();
  std::lock_guard lock(record_->mutex);
  wipe(record_->request);
  wipe(record_->output);
  record_->state = SessionState::kIdle;
  record_->last_error = MUROK_OK;
}

MurokErrorCode ProofSession::push(common::ByteSpan bytes) {
  std::lock_guard lock(record_->mutex);
  Record& r = *record_;
  // A refusal for state leaves last_error as it was; only the limit refusal below records its
  // code.
  if (r.state != SessionState::kIdle && r.state != SessionState::kReceiving) return MUROK_MP_ERR_INVALID_STATE;
  // Compared as "what may still come", so the sum cannot overflow.
  if (r.request.size() > r.config.max_request_bytes || bytes.size() > r.config.max_request_bytes - r.request.size()) {
    r.last_error = MUROK_MP_ERR_LIMIT_EXCEEDED;
    return MUROK_MP_ERR_LIMIT_EXCEEDED;
  }
  // An empty push gets here too and moves Idle to Receiving, which is why seal checks for an empty
  // request separately.
  r.state = SessionState::kReceiving;
  r.request.insert(r.request.end(), bytes.begin(), bytes.end());
  return MUROK_OK;
}

std::uint64_t ProofSession::request_len() const {
  std::lock_guard lock(record_->mutex);
  return record_->request.size();
}

MurokErrorCode ProofSession::seal() {
  std::lock_guard lock(record_->mutex);
  Record& r = *record_;
  // Sealing twice succeeds without decoding again; push is refused once sealed, so the checked
  // bytes cannot have changed.
  if (r.state == SessionState::kSealed) return MUROK_OK;
  if (r.state != SessionState::kReceiving || r.request.empty()) return MUROK_MP_ERR_INVALID_STATE;
  // The decoded request is dropped: the worker decodes again from the bytes.
  const auto decoded = codec::decode_transfer_proof_request({r.request.data(), r.request.size()});
  if (!decoded) {
    // The request stays buffered in Failed until take, reset or the destructor wipes it.
    r.state = SessionState::kFailed;
    r.last_error = decoded.error();
    r.replace_output(status_output(decoded.error(), kSealFailedText));
    return decoded.error();
  }
  r.state = SessionState::kSealed;
  r.last_error = MUROK_OK;
  return MUROK_OK;
}

MurokErrorCode ProofSession::compute_async() {
  std::lock_guard worker_lock(worker_mutex_);
  // Tested before the state, so a finished worker that nobody has joined yields BUSY, not
  // INVALID_STATE.
  if (worker_.joinable()) return MUROK_MP_ERR_BUSY;
  {
    // The scope ends before the thread starts because the spawn-failure path locks this same
    // non-recursive mutex again.
    std::lock_guard lock(record_->mutex);
    Record& r = *record_;
    if (r.state != SessionState::kReceiving && r.state != SessionState::kSealed) return MUROK_MP_ERR_INVALID_STATE;
    // Set before the start: a fast worker may publish Done at once, and a later write here would
    // overwrite it.
    r.state = SessionState::kComputing;
    r.last_error = MUROK_OK;
    wipe(r.output);
  }
  // The worker holds its own reference, so the record outlives it whatever the handle does.
  auto started = common::LargeStackThread::start(
      common::stack_bytes_from_environment(kMinThreadStackVariable, 0), [record = record_, generate = generate_] {
        common::set_current_thread_name(kWorkerName);
        common::WipedBytes request;
        {
          std::lock_guard lock(record->mutex);
          // A private copy lets generate run without the lock, while request_len still reports the
          // full length.
          request = record->request;
        }
        TransferPipelineResult result = generate({request.data(), request.size()});
        wipe(request);
        std::lock_guard lock(record->mutex);
        record->replace_output(wiped_copy(result.response));
        // The response arrives in ordinary storage, which is not zeroed on release, so it is
        // cleared by hand once copied.
        common::secure_zero(result.response.data(), result.response.size());
        record->state = result.state == PipelineState::kDone ? SessionState::kDone : SessionState::kFailed;
        record->last_error = result.code;
      });
  if (!started) {
    std::lock_guard lock(record_->mutex);
    record_->state = SessionState::kFailed;
    record_->last_error = MUROK_MP_ERR_BACKEND_UNAVAILABLE;
    record_->replace_output(status_output(MUROK_MP_ERR_BACKEND_UNAVAILABLE, kSpawnFailedText));
    return MUROK_MP_ERR_BACKEND_UNAVAILABLE;
  }
  // The worker may have finished by now, so the record is left alone here; worker_mutex_ is still
  // held, so no take can miss the handle.
  worker_ = std::move(*started);
  return MUROK_OK;
}

SessionState ProofSession::state() const {
  std::lock_guard lock(record_->mutex);
  return record_->state;
}

MurokErrorCode ProofSession::last_error() const {
  std::lock_guard lock(record_->mutex);
  return record_->last_error;
}

Expected<common::WipedBytes> ProofSession::take() {
  std::lock_guard worker_lock(worker_mutex_);
  join_worker();
  std::lock_guard lock(record_->mutex);
  Record& r = *record_;
  // Checked after the join, so a call made while Computing sees the Done or Failed that the worker
  // left.
  if (r.state != SessionState::kDone && r.state != SessionState::kFailed) {
    return std::unexpected(MUROK_MP_ERR_INVALID_STATE);
  }
  common::WipedBytes output = std::exchange(r.output, {});
  wipe(r.request);
  r.state = SessionState::kIdle;
  // The error code is gone after a take; a caller that wants it reads last_error() first.
  r.last_error = MUROK_OK;
  return output;
}

MurokErrorCode ProofSession::reset() {
  {
    std::lock_guard lock(record_->mutex);
    // Refuses instead of waiting. This lock is released before join_and_clear, which takes
    // worker_mutex_ first and then this one again.
    if (record_->state == SessionState::kComputing) return MUROK_MP_ERR_BUSY;
  }
  join_and_clear();
  return MUROK_OK;
}

std::unique_ptr<ProofSession> create_proof_session(common::ByteSpan init_config, SessionGenerator generate) {
  const auto config = codec::decode_init_config(init_config);
  // The || stops at a decoding failure, so the policy only sees a decoded config.
  if (!config || apply_runtime_mode_from_config(*config) != MUROK_OK) return nullptr;
  return std::make_unique<ProofSession>(*config, std::move(generate));
}

}  // namespace murok::ffi
