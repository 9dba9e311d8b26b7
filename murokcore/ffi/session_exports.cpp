// Proof sessions through the C interface: an opaque handle around a ProofSession, with the
// interface's range rule and result buffers.
#include <memory>

#include "murokcore/ffi/conventions.h"
#include "murokcore/ffi/proof_session.h"
#include "murokcore/include/murokcore.h"

// Owns its ProofSession through the pointer. murok_session_create never builds a handle around an
// empty pointer, so the other entries test only the handle before they dereference `session`.
struct MurokSession {
  std::unique_ptr<murok::ffi::ProofSession> session;
};

extern "C" {

// Answers null both for a bad range and for a session that could not be created, without telling
// which. A non-null handle belongs to the caller, who must end it with murok_session_destroy.
MUROK_EXPORT MurokSession* murok_session_create(const std::uint8_t* config, std::uint64_t config_len) {
  auto input = murok::ffi::input_range(config, config_len);
  if (!input) return nullptr;
  auto session = murok::ffi::create_proof_session(*input);
  if (!session) return nullptr;
  return new MurokSession{std::move(session)};
}

// A bad range is refused before the session sees it, so the session's state is as it was before
// the call.
MUROK_EXPORT std::int32_t murok_session_push_data(MurokSession* session, const std::uint8_t* data,
                                                  std::uint64_t len) {
  if (session == nullptr) return MUROK_MP_ERR_INVALID_ARG;
  auto input = murok::ffi::input_range(data, len);
  if (!input) return input.error();
  return session->session->push(*input);
}

MUROK_EXPORT std::uint64_t murok_session_request_len(const MurokSession* session) {
  return session == nullptr ? 0 : session->session->request_len();
}

MUROK_EXPORT std::int32_t murok_session_seal_inputs(MurokSession* session) {
  return session == nullptr ? MUROK_MP_ERR_INVALID_ARG : session->session->seal();
}

MUROK_EXPORT std::int32_t murok_session_compute_async(MurokSession* session) {
  return session == nullptr ? MUROK_MP_ERR_INVALID_ARG : session->session->compute_async();
}

MUROK_EXPORT std::int32_t murok_session_get_status(const MurokSession* session) {
  return session == nullptr ? -1 : static_cast<std::int32_t>(session->session->state());
}

// A null handle gives -1, which is also the value of MUROK_MP_ERR_INVALID_ARG, so the two read
// alike here.
MUROK_EXPORT std::int32_t murok_session_last_error(const MurokSession* session) {
  return session == nullptr ? -1 : session->session->last_error();
}

// `out` is checked before take() runs, so a call without an out record leaves the session
// untouched.
MUROK_EXPORT std::int32_t murok_session_take_artifact(MurokSession* session, MurokByteBuffer* out) {
  if (session == nullptr || out == nullptr) return MUROK_MP_ERR_INVALID_ARG;
  auto output = session->session->take();
  if (!output) return output.error();
  return murok::ffi::write_response({output->data(), output->size()}, out);
}

MUROK_EXPORT std::int32_t murok_session_reset(MurokSession* session) {
  return session == nullptr ? MUROK_MP_ERR_INVALID_ARG : session->session->reset();
}

// A null handle is a no-op, as delete is on null. Any other handle may be passed once and is
// invalid afterwards.
MUROK_EXPORT void murok_session_destroy(MurokSession* session) { delete session; }

}  // extern "C"
