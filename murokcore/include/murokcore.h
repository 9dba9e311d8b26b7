/*
 * murokcore: lattice commitments, zero-knowledge transfer proofs and note encryption, behind a
 * flat C interface. This header declares exactly what libmurokcore.so exports, and is valid C and
 * C++.
 *
 * Contract for every murok_* function unless its own comment says otherwise:
 *  - Results: a MurokErrorCode (int32_t); MUROK_OK (0) is success, every failure is negative.
 *    Running out of memory ends the process; nothing else leaves through the interface.
 *  - Inputs are byte ranges given as (pointer, uint64_t length), the length after the pointer.
 *    The empty range is (NULL, 0); with length 0 the pointer is not read. A range longer than
 *    MUROK_MAX_INPUT_BYTES (64 MiB), or a non-zero length with a NULL pointer or a range that
 *    passes the top of the address space, is refused with MUROK_MP_ERR_INVALID_ARG before any
 *    byte is read.
 *  - Results come back in a MurokByteBuffer record that the caller provides (the last argument,
 *    nullable) and the library fills: with the result on success, with an encoded StatusMessage
 *    (see below) on failure. The buffer is allocated to exactly `len` bytes (NULL when empty) and
 *    belongs to the library until the caller hands it back once with murok_free_byte_buffer, on
 *    success and on failure alike; the library zeroes the bytes before freeing them. With a NULL
 *    record pointer the result is computed and discarded and the call returns
 *    MUROK_MP_ERR_INVALID_ARG even when the operation succeeded (its lasting effects stand); a
 *    failure returns its own code.
 *  - A StatusMessage is a protobuf message: field 1 (varint) one of the MUROK_STATUS_* values,
 *    field 2 (bytes) a UTF-8 text for people and logs, left out when empty. Callers act on the
 *    returned code, not on the text.
 *  - Threads: every call is synchronous on the calling thread, and every function may be called
 *    from any number of threads at once. Shared state (the bound CRS) is locked inside the library.
 */
#ifndef MUROKCORE_H
#define MUROKCORE_H

#include <stddef.h>
#include <stdint.h>

#if defined(MUROK_BUILDING_LIBRARY)
#define MUROK_EXPORT __attribute__((visibility("default")))
#else
#define MUROK_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- status codes -------------------------------------------------------------------------- */

/* Results are carried as MurokErrorCode; the enumeration only names the values. */
typedef int32_t MurokErrorCode;
enum MurokErrorCodeValue {
  MUROK_OK = 0,
  MUROK_MP_ERR_INVALID_ARG = -1,         /* NULL or malformed pointer, wrong length, empty input */
  MUROK_MP_ERR_INVALID_PROOF = -2,       /* a proof or relation check failed */
  MUROK_MP_ERR_BACKEND_UNAVAILABLE = -3, /* a proof worker thread could not start */
  MUROK_MP_ERR_DOMAIN = -4,              /* a value outside its allowed set */
  MUROK_MP_ERR_LIMIT_EXCEEDED = -5,      /* input above a size limit, or a caller buffer too small */
  MUROK_MP_ERR_INVALID_STATE = -10,      /* a proof session is not in a state that allows the call */
  MUROK_MP_ERR_DECODE_FAILED = -11,      /* malformed protobuf input */
  MUROK_MP_ERR_BUSY = -12,               /* a proof session is computing or already has a worker */
  MUROK_MP_ERR_SECURITY_POLICY = -13,    /* the production policy refuses the request */
  /* -20 to -31 are named and reserved: no operation returns them. */
  MUROK_MP_ERR_ARTIFACT_VERSION_UNSUPPORTED = -20,
  MUROK_MP_ERR_CODEC_MAGIC_MISMATCH = -21,
  MUROK_MP_ERR_UNIFIED_POLICY_MISMATCH = -22,
  MUROK_MP_ERR_UNIFIED_RELATION_MISMATCH = -23,
  MUROK_MP_ERR_PROFILE_DIGEST_MISMATCH = -24,
  MUROK_MP_ERR_V14_LANE_COUNT_MISMATCH = -25,
  MUROK_MP_ERR_V14_LANE_DIGEST_MISMATCH = -26,
  MUROK_MP_ERR_V14_WRAPPER_DIGEST_MISMATCH = -27,
  MUROK_MP_ERR_LIMB_ALIAS_REJECTED = -28,
  MUROK_MP_ERR_CARRY_CONSERVATION_FAILED = -29,
  MUROK_MP_ERR_TOPOLOGY_DIGEST_MISMATCH = -30,
  MUROK_MP_ERR_NOTE_CONSISTENCY_FAILED = -31
};

/* Status values of a StatusMessage (and of the transfer responses). */
#define MUROK_STATUS_OK 1u
#define MUROK_STATUS_INVALID_ARGUMENT 10u   /* codes -1, -5, -10, -11, -12, -20..-31, others */
#define MUROK_STATUS_DOMAIN 13u             /* code -4 */
#define MUROK_STATUS_INVALID_PROOF 15u      /* code -2 */
#define MUROK_STATUS_SECURITY_POLICY 18u    /* code -13 */
#define MUROK_STATUS_BACKEND_UNAVAILABLE 50u /* code -3 */
#define MUROK_STATUS_PRODUCTION_NOTES_REQUIRED 53u

/* ---- sizes and constants ------------------------------------------------------------------- */

#define MUROK_MAX_INPUT_BYTES 67108864u /* 64 MiB: the longest byte range any export reads */
#define MUROK_MAX_V6_REQUEST_BYTES 4194304u /* 4 MiB: the request limit of the two *_v6 transfer entries */

/* The ring Z_q[X]/(X^256 + 1). A reduced coefficient is at most q - 1 = 0xA000000 < 2^28. */
#define MUROK_MODULUS_Q 167772161u
#define MUROK_POLY_COEFFICIENTS 256u
/* Canonical polynomial: form flag (0 coefficient, 1 NTT form), three zero bytes, 256 u32 LE. */
#define MUROK_POLY_CANONICAL_BYTES 1028u
/* Q28 polynomial: form flag, three zero bytes, 256 coefficients of 28 bits in one LE bit stream. */
#define MUROK_POLY_Q28_BYTES 900u
#define MUROK_POLY_Q28_HEADER_BYTES 4u
/* Coefficient encoding: 256 u32 LE, no form flag. */
#define MUROK_POLY_COEFFS_BYTES 1024u

#define MUROK_RING_SIZE 64u /* members of the ring a private input hides among */

#define MUROK_ML_KEM_768_PUBLIC_KEY_BYTES 1184u
#define MUROK_ML_KEM_768_SECRET_KEY_BYTES 64u /* the seed form d || z */
#define MUROK_ML_KEM_768_CIPHERTEXT_BYTES 1088u
#define MUROK_ML_KEM_768_SHARED_SECRET_BYTES 32u

#define MUROK_RUNTIME_MODE_PQPROD 100 /* the only runtime mode: the production back end */

/*
 * Coefficient `index` (0..255) of a Q28 polynomial body: stream bit k is bit (k mod 8) of body
 * byte k / 8, and coefficient i occupies stream bits 28i to 28i + 27, least significant first.
 * `body` points at the 896 bytes after the 4-byte header. Reads only bytes 3.5i to 3.5i + 3.5.
 * Not an export: compiled into the caller.
 */
static inline uint32_t murok_q28_coefficient(const uint8_t* body, size_t index) {
  const size_t bit = index * 28u;
  const uint8_t* p = body + bit / 8u;
  const uint32_t word = (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
  return (word >> (bit % 8u)) & 0x0FFFFFFFu;
}

/* ---- buffers and names --------------------------------------------------------------------- */

/* A result that the library allocated: `len` bytes at `ptr` (NULL exactly when `len` is 0). */
typedef struct MurokByteBuffer {
  uint8_t* ptr;
  uint64_t len;
} MurokByteBuffer;

/* Zeroes and frees a buffer the library handed out; does nothing for ptr NULL or len 0 (or a NULL
 * `buffer`), and leaves the record itself unchanged. Releasing a buffer twice is not allowed. */
MUROK_EXPORT void murok_free_byte_buffer(MurokByteBuffer* buffer);

/* murok_free_byte_buffer for the two values passed separately. */
MUROK_EXPORT void murok_free_buffer(uint8_t* ptr, uint64_t len);

/* 0 when the record is NULL with length 0, or non-NULL with a range that does not wrap; -1 for
 * non-NULL with length 0, NULL with a non-zero length, a wrapping range, or a NULL `buffer`. */
MUROK_EXPORT int32_t murok_ffi_output_buffer_shape_status(const MurokByteBuffer* buffer);

/* The static, zero-terminated name of a code ("MUROK_MP_ERR_DOMAIN"); "MUROK_MP_ERR_UNKNOWN" for
 * unassigned, positive and out-of-range codes. Never NULL. */
MUROK_EXPORT const char* murok_error_code_name_v16(int32_t code);
/* The same function under its later name; returns the same pointers. */
MUROK_EXPORT const char* murok_error_code_name_v17(int32_t code);

/* The version of this C interface: always 1. */
MUROK_EXPORT int32_t murok_api_version(void);

/* ---- initialisation, runtime mode and CRS binding ------------------------------------------ */

/* Always MUROK_OK; keeps no state. May be called any number of times, in any order. */
MUROK_EXPORT int32_t murok_global_init(void);

/*
 * Reads an InitConfig message (empty: the defaults) and checks its back-end hint: only the
 * production hints ("prod", "pqprod", "mainnet", "production", any ASCII case, surrounding white
 * space ignored) or an empty hint are accepted. Keeps no state. Returns MUROK_OK; -1 for a bad
 * range; the decoder's code (-4, -11); -13 for a development, test or research back end; -4 for an
 * unknown hint. `out` (nullable) receives the StatusMessage.
 */
MUROK_EXPORT int32_t murok_init(const uint8_t* config, uint64_t config_len, MurokByteBuffer* out);

/* MUROK_OK for MUROK_RUNTIME_MODE_PQPROD, -13 for every other mode; nothing is stored. */
MUROK_EXPORT int32_t murok_set_runtime_mode(int32_t mode);

/* Always MUROK_RUNTIME_MODE_PQPROD. */
MUROK_EXPORT int32_t murok_get_runtime_mode(void);

/*
 * Reads a CrsConfig message and binds the CRS it names (network, parameter set, the 32-byte CRS id
 * and the BLAKE3 digest of the whole message) for the whole process, replacing an earlier binding;
 * a failed call leaves the earlier binding in place. Returns MUROK_OK; -1 for a bad or empty range;
 * the decoder's code (-4, -11); -4 when no CRS id is given. `out` (nullable) receives the
 * StatusMessage; with a NULL `out` a valid configuration is still bound and -1 returned.
 */
MUROK_EXPORT int32_t murok_load_crs(const uint8_t* config, uint64_t config_len, MurokByteBuffer* out);

/* Constant readiness words: 0xCB0000 (bits 16, 17, 19, 22, 23) and 0xF7 (bits 0-2, 4-7). */
MUROK_EXPORT int32_t murok_product_target_v19_rc1_status(void);
MUROK_EXPORT int32_t murok_product_target_v20_rc1_status(void);

/* ---- private transfers ---------------------------------------------------------------------- */

/*
 * Builds a private transfer from a TransferProofGenRequest: one input hidden in a ring of 64, its
 * outputs sealed to their ML-KEM-768 keys, the native transfer proof, all in one TransferTxArtifact.
 * Requires the bound CRS (murok_load_crs): the request must name its CRS id, network and parameter
 * set, require ML-KEM notes, carry every spend witness, and charge the fee to the spent asset.
 * On success `out` receives a TransferProofGenResponse (field 1 status 1, field 2 "native v6
 * transfer artifact generated", field 10 the artifact) and the call returns MUROK_OK; on failure a
 * StatusMessage whose text names the failing stage: "failed to decode or validate
 * TransferProofGenRequest" (the decoder's code), "amount conservation failed: per-asset inputs must
 * equal outputs plus FeeBlock/fee" (-2), "3-limb carry equations failed", "unsupported Murok
 * lattice proof system" (-4), "original pqprod policy rejected the transfer request" (-4, -13, -1),
 * "failed to build original Murok pqprod native-lattice artifact" (-2 for a spend secret that is
 * not the ring member at its index, and the codes of the build). A bad range gives status 10
 * "request pointer is null" and -1. Exception to the general rule: with a NULL `out` the result is
 * discarded and the operation's own code (MUROK_OK on success) is returned.
 */
MUROK_EXPORT int32_t murok_transfer_proof_gen(const uint8_t* request, uint64_t request_len, MurokByteBuffer* out);

/*
 * murok_transfer_proof_gen into a caller buffer. -1 for a NULL `context` (not otherwise used), a zero
 * `request_len` or a NULL `len_out`, with nothing written; -5 above MUROK_MAX_V6_REQUEST_BYTES; -1
 * for a NULL `request` or a wrapping range. Otherwise *len_out receives the length of the response
 * (or, on failure, of the StatusMessage, which is not copied) and a failure returns its code; on
 * success a NULL `dst` or a `capacity` below *len_out gives -5 with `dst` untouched, else the
 * response is copied and MUROK_OK returned.
 */
MUROK_EXPORT int32_t murok_transfer_proof_gen_v6(void* context, const uint8_t* request, uint64_t request_len,
                                                 uint8_t* dst, uint64_t capacity, uint64_t* len_out);

/*
 * Verifies the TransferTxArtifact inside a VerifyTransferTxRequest against the bound CRS. Returns
 * MUROK_OK only for a valid artifact; `out` receives a VerifyTransferResponse (field 1 status,
 * field 2 text, field 3 valid flag), status 1 and "artifact is valid under the wired Murok-native
 * transfer verifier" when valid. Refusals in the order they are checked: the request or artifact
 * does not decode (the decoder's code); "network_id mismatch", "parameter_set mismatch", "CRS id
 * mismatch", "unsupported proof system", "loaded CRS binding mismatch or missing required CRS
 * context" (status 13, -4); development proofs or notes (status 13, -13); notes that are not all
 * ML-KEM-768 (status 53, -13); extra public data without the bound CRS's binding payload (status
 * 13, -13); "native transfer proof verification failed" (the proof's code); "artifact digest
 * mismatch" (status 13, -2). A bad range gives a StatusMessage, status 10 "request pointer is
 * null", and -1. With a NULL `out` the response is discarded and the verification's code returned.
 */
MUROK_EXPORT int32_t murok_verify_transfer_tx(const uint8_t* request, uint64_t request_len, MurokByteBuffer* out);

/* murok_verify_transfer_tx for callers that want only the code: -1 for length 0, a NULL `request`
 * or a wrapping range, -5 above MUROK_MAX_V6_REQUEST_BYTES (nothing decoded). */
MUROK_EXPORT int32_t murok_transfer_proof_verify_v6(const uint8_t* request, uint64_t request_len);

/* ---- wallet helpers around a transfer ------------------------------------------------------ */

/*
 * The ring leaf of a spend secret: the Commitment message of A(seed) * secret, with `secret` an
 * EncodedPolyVec2 of two coefficient-domain polynomials and `seed` the 32-byte same-witness seed.
 * Status texts: "v19 commitment derivation pointer is null" and "same-witness seed must be 32
 * bytes" (-1), "invalid v19 spend secret polyvec" (the decoder's code), "v19 membership commitment
 * derivation failed" (-4 for a secret not in the coefficient domain).
 */
MUROK_EXPORT int32_t murok_derive_membership_commitment_v19(const uint8_t* seed, uint64_t seed_len,
                                                            const uint8_t* secret, uint64_t secret_len,
                                                            MurokByteBuffer* out);

/*
 * Opens an output note: the 64-byte ML-KEM-768 key seed d || z, the 1,088-byte KEM ciphertext, the
 * AEAD ciphertext and the note's context (fields 7, 8 and 9 of its EncryptedOutputNote). `out`
 * receives the note payload. "note decrypt pointer is null" (-1) for a bad range; "ML-KEM note
 * decrypt failed" with -1 for wrong lengths or empty parts, -4 (status 13) when the note does not
 * open under this key.
 */
MUROK_EXPORT int32_t murok_decrypt_note_ml_kem_768_aead_v1(const uint8_t* secret_key, uint64_t secret_key_len,
                                                           const uint8_t* kem_ciphertext, uint64_t kem_ciphertext_len,
                                                           const uint8_t* aead_ciphertext, uint64_t aead_ciphertext_len,
                                                           const uint8_t* context, uint64_t context_len,
                                                           MurokByteBuffer* out);

#ifdef __cplusplus
}
#endif

#endif /* MUROKCORE_H */
