/*
 * Wraps the murokcore C exports so that callers pass byte ranges and get back copied bytes beside
 * an error value. An export with one result buffer goes through call_with_buffer, which runs the
 * call, empties the buffer with a take function and then has status_of map the code; the sealing
 * call has two result buffers and does the same steps by hand. Exports without a buffer give their
 * code straight to status_of or return their word as unsigned. The state kept here is the CRS bind
 * mutex and its generation counter, which load_crs moves and crs_binding_generation reads.
 */
#include "tarvel/state/murokffi/binding.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace tarvel::murokffi {
namespace {

// Runs an export that fills one result buffer, takes the buffer over, then maps the status.
template <typename Take, typename Call>
auto call_with_buffer(std::string_view name, Take take, Call call) {
  // Zeroed first, so an export that returns without touching the buffer leaves a null pointer and
  // length 0, which the take functions turn into an empty result.
  MurokByteBuffer out{};
  const std::int32_t rc = call(&out);
  // Runs whatever rc is, because a refused call can leave a StatusMessage here that has to be
  // copied and released too. The return type of take decides the payload type of the Answer.
  auto bytes = take(out);
  return Answer<decltype(bytes)>{std::move(bytes), status_of(name, rc)};
}

// Fixes the take step to take_buffer, for results that are not secret; a secret result must use
// the three-argument form with take_secret_buffer.
template <typename Call>
Response call_with_buffer(std::string_view name, Call call) {
  return call_with_buffer(name, take_buffer, call);
}

}  // namespace

common::Status status_of(std::string_view name, std::int32_t rc) {
  if (rc == MUROK_OK) return {};
  common::Error failed(fmt::format("murok {} failed: rc={}", name, rc));
  // These say nothing of the input: the library could not run the call.
  if (rc == MUROK_MP_ERR_BACKEND_UNAVAILABLE || rc == MUROK_MP_ERR_INVALID_STATE || rc == MUROK_MP_ERR_BUSY) {
    return common::fail(common::own_failure(std::move(failed)));
  }
  // Any other non-zero code stays unmarked and so can be read as an answer about the input. A
  // further code that means the call could not run has to join the condition above.
  return common::fail(std::move(failed));
}

common::Bytes take_buffer(MurokByteBuffer& buffer) {
  common::Bytes copy;
  // The copy comes before the release because it reads the library's memory.
  if (buffer.ptr != nullptr && buffer.len != 0) {
    copy.assign(buffer.ptr, buffer.ptr + buffer.len);
    murok_free_byte_buffer(&buffer);
  }
  // Clearing the record makes a second take of it return empty instead of reading or releasing the
  // same memory again.
  buffer = MurokByteBuffer{};
  return copy;
}

common::SecretBytes take_secret_buffer(MurokByteBuffer& buffer) {
  common::SecretBytes copy;
  if (buffer.ptr != nullptr && buffer.len != 0) {
    // Copied straight into the zeroing buffer: a plain Bytes in between would leave the secret
    // behind in ordinary heap memory.
    copy = common::SecretBytes(common::ByteSpan(buffer.ptr, buffer.len));
    murok_free_byte_buffer(&buffer);
  }
  buffer = MurokByteBuffer{};
  return copy;
}

common::Status global_init() { return status_of("global_init", murok_global_init()); }

common::Status set_runtime_mode(std::uint32_t mode) {
  return status_of("set_runtime_mode", murok_set_runtime_mode(static_cast<std::int32_t>(mode)));
}

common::Status set_proof_threads(std::uint32_t threads) {
  // The clamp keeps the cast from going negative while leaving a bad count bad: 65 is just past
  // the library's limit of 64, so 65 and 2^31 both arrive as 65 and are refused, and 1 to 64 pass
  // unchanged.
  return status_of("set_proof_threads", murok_set_proof_threads(static_cast<std::int32_t>(std::min(threads, 65u))));
}

Response init(common::ByteSpan init_config) {
  return call_with_buffer("init", [&](MurokByteBuffer* out) {
    return murok_init(data_or_null(init_config), init_config.size(), out);
  });
}

namespace {

std::mutex crs_bind_mutex;  // one bind at a time, so the generation's parity says "under way"
std::atomic<std::uint64_t> crs_generation{0};

}  // namespace

Response load_crs(common::ByteSpan crs_config) {
  // Held across both increments. Two overlapping binds would otherwise take the counter from 0 to
  // 1 to 2, and the even 2 would look settled while both were still running.
  std::lock_guard bind(crs_bind_mutex);
  // Even to odd before the library's binding can change, odd to even once it has; a failed bind
  // counts too, since the library may have replaced or kept its binding.
  crs_generation.fetch_add(1, std::memory_order_acq_rel);
  Response answer = call_with_buffer("load_crs", [&](MurokByteBuffer* out) {
    return murok_load_crs(data_or_null(crs_config), crs_config.size(), out);
  });
  // Done before the answer is returned, so a first bind shows 0 before, 1 during and 2 once its
  // caller has the result.
  crs_generation.fetch_add(1, std::memory_order_acq_rel);
  return answer;
}

// Callers sample this before and after their work: 2 and 2 lets the result stand, 2 and 4 means a
// bind came between, and 3 and 3 means the work ran during one.
std::uint64_t crs_binding_generation() { return crs_generation.load(std::memory_order_acquire); }

Response transfer_proof_gen(common::ByteSpan request) {
  return call_with_buffer("transfer_proof_gen", [&](MurokByteBuffer* out) {
    return murok_transfer_proof_gen(data_or_null(request), request.size(), out);
  });
}

Response verify_transfer_tx(common::ByteSpan request) {
  return call_with_buffer("verify_transfer_tx", [&](MurokByteBuffer* out) {
    return murok_verify_transfer_tx(data_or_null(request), request.size(), out);
  });
}

Answer<SealedNote> encrypt_note_ml_kem_768_aead_v1(common::ByteSpan public_key, common::ByteSpan payload,
                                                   common::ByteSpan context) {
  MurokByteBuffer kem{};
  MurokByteBuffer sealed{};
  const std::int32_t rc = murok_encrypt_note_ml_kem_768_aead_v1(
      data_or_null(public_key), public_key.size(), data_or_null(payload), payload.size(), data_or_null(context),
      context.size(), &kem, &sealed);
  // Taken over in argument order, before the status is looked at.
  common::Bytes kem_ciphertext = take_buffer(kem);
  common::Bytes sealed_payload = take_buffer(sealed);
  // On failure the two parts do not hold a note, so callers must check the status before they
  // store or send them.
  return {SealedNote{std::move(kem_ciphertext), std::move(sealed_payload)},
          status_of("encrypt_note_ml_kem_768_aead_v1", rc)};
}

Answer<common::SecretBytes> decrypt_note_ml_kem_768_aead_v1(common::ByteSpan private_key,
                                                            common::ByteSpan kem_ciphertext,
                                                            common::ByteSpan sealed_payload,
                                                            common::ByteSpan context) {
  // The take function is passed explicitly so that the opened payload never sits in a plain Bytes;
  // whatever the library writes on failure takes the same path.
  return call_with_buffer("decrypt_note_ml_kem_768_aead_v1", take_secret_buffer, [&](MurokByteBuffer* out) {
    return murok_decrypt_note_ml_kem_768_aead_v1(data_or_null(private_key), private_key.size(),
                                                 data_or_null(kem_ciphertext), kem_ciphertext.size(),
                                                 data_or_null(sealed_payload), sealed_payload.size(),
                                                 data_or_null(context), context.size(), out);
  });
}

Response derive_membership_commitment_v19(common::ByteSpan same_witness_seed, common::ByteSpan spend_secret) {
  return call_with_buffer("derive_membership_commitment_v19", [&](MurokByteBuffer* out) {
    return murok_derive_membership_commitment_v19(data_or_null(same_witness_seed), same_witness_seed.size(),
                                                  data_or_null(spend_secret), spend_secret.size(), out);
  });
}

Response derive_linking_tag_v19(common::ByteSpan spend_secret) {
  return call_with_buffer("derive_linking_tag_v19", [&](MurokByteBuffer* out) {
    return murok_derive_linking_tag_v19(data_or_null(spend_secret), spend_secret.size(), out);
  });
}

common::Status validate_membership_commitment_v19(common::ByteSpan commitment) {
  return status_of("validate_membership_commitment_v19",
                   murok_validate_membership_commitment_v19(data_or_null(commitment), commitment.size()));
}

// The export's sole parameter is the result buffer, so it serves as the call itself without a
// lambda.
Response self_test() { return call_with_buffer("self_test", murok_self_test); }

std::string native_build_info() {
  const char* text = murok_native_build_info();
  // Constructing a std::string from a null pointer is undefined, hence the check. The text is
  // copied, so the caller's string does not depend on the library's pointer.
  return text == nullptr ? std::string() : std::string(text);
}

// The exports return int32_t; the words are bit sets and read as unsigned.
std::uint32_t runtime_mode() { return static_cast<std::uint32_t>(murok_get_runtime_mode()); }
std::uint32_t product_target_v19_rc1_status() {
  return static_cast<std::uint32_t>(murok_product_target_v19_rc1_status());
}
std::uint32_t product_target_v20_rc1_status() {
  return static_cast<std::uint32_t>(murok_product_target_v20_rc1_status());
}
std::uint32_t v20_hidden_mlwe_logup_surface_available() {
  return static_cast<std::uint32_t>(murok_v20_hidden_mlwe_logup_surface_available());
}
std::uint32_t v20_hidden_mlwe_logup_surface_production_available() {
  return static_cast<std::uint32_t>(murok_v20_hidden_mlwe_logup_surface_production_available());
}
std::uint32_t v20_nextgen_production_available() {
  return static_cast<std::uint32_t>(murok_v20_nextgen_production_available());
}

// The status word is read once, so both bits are judged from the same value.
bool product_target_v19_rc1_ready() { return v19_rc1_word_ready(product_target_v19_rc1_status()); }

bool product_target_v20_rc1_ready() { return v20_rc1_word_ready(product_target_v20_rc1_status()); }

}  // namespace tarvel::murokffi
