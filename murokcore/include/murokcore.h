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
 * The most threads one transfer's amounts may use, the calling thread included, in
 * murok_transfer_proof_gen and murok_verify_transfer_tx: with more than one, the amounts (each
 * input, each output, the fee) are proved or checked on that many threads at once, with results
 * identical to one thread. Process-wide; the default, 1, keeps all work on the calling thread.
 * Threads started for this stay, idle between calls, for the life of the process (the library is
 * therefore never unloaded).
 * Returns MUROK_OK, or -4 (nothing changed) outside 1 to 64. Any thread; a call under way keeps the
 * count it started with.
 */
MUROK_EXPORT int32_t murok_set_proof_threads(int32_t threads);

/* The count murok_set_proof_threads set last (1 until then). */
MUROK_EXPORT int32_t murok_get_proof_threads(void);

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

/* ---- capability flags, manifests, build information, self test ------------------------------ */

/* Capability flags: fixed facts of this library version, 1 (present) or 0 (absent), whatever has or
 * has not been initialised. */
MUROK_EXPORT int32_t murok_native_product_clean_mlwe_only_available(void);                         /* 1 */
MUROK_EXPORT int32_t murok_native_range_ipa_mlwe_hidden_v5_available(void);                        /* 1 */
MUROK_EXPORT int32_t murok_native_range_ipa_mlwe_hidden_v5_production_available(void);             /* 1 */
MUROK_EXPORT int32_t murok_native_range_ipa_mlwe_hidden_explicit_v12_available(void);              /* 1 */
MUROK_EXPORT int32_t murok_native_range_ipa_mlwe_hidden_compact_vector_v13_implemented(void);      /* 1 */
MUROK_EXPORT int32_t murok_native_range_ipa_mlwe_hidden_compact_vector_v13_compiled(void);         /* 0 */
MUROK_EXPORT int32_t murok_native_range_ipa_mlwe_hidden_compact_vector_v13_audited(void);          /* 0 */
MUROK_EXPORT int32_t murok_native_range_ipa_mlwe_hidden_compact_vector_v13_production_available(void); /* 0 */
MUROK_EXPORT int32_t murok_native_range_ipa_mlwe_hidden_compact_vector_v13_audited_production_available(void); /* 0 */
MUROK_EXPORT int32_t murok_native_transfer_compact_v6_mlwe_hidden_range_ipa_available(void);       /* 1 */
MUROK_EXPORT int32_t murok_native_transfer_compact_v6_mlwe_hidden_range_ipa_production_available(void); /* 1 */
MUROK_EXPORT int32_t murok_native_transfer_explicit_cbit_v12_ring_bound_available(void);           /* 1 */
MUROK_EXPORT int32_t murok_native_transfer_hidden_vector_compact_v13_implemented(void);            /* 1 */
MUROK_EXPORT int32_t murok_native_transfer_hidden_vector_compact_v13_compiled(void);               /* 0 */
MUROK_EXPORT int32_t murok_native_transfer_hidden_vector_compact_v13_audited(void);                /* 0 */
MUROK_EXPORT int32_t murok_native_transfer_hidden_vector_compact_v13_production_available(void);   /* 0 */
MUROK_EXPORT int32_t murok_native_transfer_hidden_vector_compact_v13_audited_production_available(void); /* 0 */
MUROK_EXPORT int32_t murok_native_v6_engineering_available(void);                                  /* 1 */
MUROK_EXPORT int32_t murok_native_v6_mainnet_consensus_ready(void);                                /* 1 */
MUROK_EXPORT int32_t murok_native_v6_audited_available(void);                                      /* 0 */
MUROK_EXPORT int32_t murok_native_zk_production_available(void);                                   /* 1 */
MUROK_EXPORT int32_t murok_original_pqprod_backend_available(void);                                /* 1 */
MUROK_EXPORT int32_t murok_v20_hidden_mlwe_logup_surface_available(void);                          /* 1 */
MUROK_EXPORT int32_t murok_v20_hidden_mlwe_logup_surface_production_available(void);               /* 0 */
MUROK_EXPORT int32_t murok_v20_nextgen_production_available(void);                                 /* 0 */

/*
 * Capability manifests: one compact JSON object (no white space, keys in a fixed order) written
 * into a caller buffer. Every call writes *len (the full size) and then: MUROK_OK after copying the
 * text into `buf` (no terminating zero); -5 when `buf` is NULL or `cap` < *len, `buf` untouched;
 * -1, nothing written, for a NULL `len`. Probe the size with a NULL `buf`, allocate, call again.
 * The version-19 manifest (embedded whole as the last value of the version-20 one) reports four
 * measured values: the entry count of the amount CRS cache, which may grow between two calls, and
 * the processor's AVX2 and AVX-512F support with the lane count they select (16, 8 or 1).
 */
MUROK_EXPORT int32_t murok_native_capabilities_manifest_v16(uint8_t* buf, uint64_t cap, uint64_t* len);
MUROK_EXPORT int32_t murok_native_capabilities_manifest_v19(uint8_t* buf, uint64_t cap, uint64_t* len);
MUROK_EXPORT int32_t murok_product_target_v19_rc1_manifest(uint8_t* buf, uint64_t cap, uint64_t* len); /* = v19 */
MUROK_EXPORT int32_t murok_native_capabilities_manifest_v20(uint8_t* buf, uint64_t cap, uint64_t* len);
MUROK_EXPORT int32_t murok_product_target_v20_rc1_manifest(uint8_t* buf, uint64_t cap, uint64_t* len); /* = v20 */

/* The static, zero-terminated build description, the same pointer on every call. Never NULL; the
 * caller must not change or release it. */
MUROK_EXPORT const char* murok_native_build_info(void);

/*
 * Runs the library's known-answer checks (an NTT round trip and product, a BLAKE3 hash, an
 * ML-KEM-768 key pair, encapsulation and decapsulation cycle, a Q28 polynomial round trip). All
 * pass: MUROK_OK and the StatusMessage (status 1) "parameter self-check passed" in `out`. A check
 * fails: MUROK_MP_ERR_BACKEND_UNAVAILABLE and status 50 "parameter self-check failed: " followed by
 * the check's name. Keeps no state; safe on any thread.
 */
MUROK_EXPORT int32_t murok_self_test(MurokByteBuffer* out);

/* ---- ML-KEM-768 and polynomial utilities -------------------------------------------------- */

/* A polynomial of Z_q[X]/(X^256 + 1) as it crosses the interface. Reduced: every coefficient at
 * most q - 1. A vector of two is two records back to back; a 2 x 2 matrix four, row-major. */
typedef struct MurokPoly {
  uint64_t coeffs[MUROK_POLY_COEFFICIENTS];
  uint8_t form; /* 0 coefficient form, 1 NTT form */
} MurokPoly;

/* The sizes above, for hosts that bind functions rather than macros. */
MUROK_EXPORT int32_t murok_ml_kem_768_public_key_bytes(void);  /* 1184 */
MUROK_EXPORT int32_t murok_ml_kem_768_ciphertext_bytes(void);  /* 1088 */
MUROK_EXPORT int32_t murok_ml_kem_768_secret_key_bytes(void);  /* 64 */
MUROK_EXPORT int32_t murok_ml_kem_shared_secret_bytes(void);   /* 32 */
MUROK_EXPORT int32_t murok_poly_canonical_bytes(void);         /* 1028 */
MUROK_EXPORT int32_t murok_poly_q28_compressed_bytes(void);    /* 900 */

/*
 * ML-KEM-768 (FIPS 203) on caller-allocated areas of the fixed MUROK_ML_KEM_768_* sizes; only
 * pointers are passed. A NULL pointer, or an area whose end would pass the top of the address
 * space, is refused with -1 before anything is read, and refusals leave every out area untouched.
 * The decapsulation key is the 64-byte seed d || z; the expanded key is never stored or passed.
 * Key generation and encapsulation draw from the operating system's random source (the process
 * ends if it fails). No branch or memory index depends on a secret.
 */
/* Draws d, then z; writes the encapsulation key and d || z. */
MUROK_EXPORT int32_t murok_kem_generate_keypair(uint8_t* encapsulation_key_out, uint8_t* decapsulation_key_out);
/* The key pair of `seed` (d || z); the decapsulation key written is the seed itself. */
MUROK_EXPORT int32_t murok_kem_keypair_from_seed(const uint8_t* seed, uint8_t* encapsulation_key_out,
                                                 uint8_t* decapsulation_key_out);
/* -4 for an encapsulation key that fails the FIPS 203 check (a 12-bit coefficient of 3329 or more). */
MUROK_EXPORT int32_t murok_kem_encapsulate(const uint8_t* encapsulation_key, uint8_t* ciphertext_out,
                                           uint8_t* shared_secret_out);
/* Implicit rejection: a ciphertext that was not made for this key still yields a (different)
 * secret and MUROK_OK. */
MUROK_EXPORT int32_t murok_kem_decapsulate(const uint8_t* decapsulation_key, const uint8_t* ciphertext,
                                           uint8_t* shared_secret_out);

/*
 * Canonical polynomial bytes (MUROK_POLY_CANONICAL_BYTES) to a record: -1 for a NULL pointer, a
 * length of 0 or another length below 1028, or a wrapping range; -5 above 1028; -4 for non-zero
 * bytes 1 to 3, a form flag above 1 or an unreduced coefficient. `out` is written only on success.
 */
MUROK_EXPORT int32_t murok_poly_from_canonical_bytes(const uint8_t* bytes, uint64_t len, MurokPoly* out);
/* A record to canonical bytes: -1 / -5 for the out area as above; -4 for a form flag above 1 or an
 * unreduced coefficient, with `out` untouched. */
MUROK_EXPORT int32_t murok_poly_to_canonical_bytes(const MurokPoly* poly, uint8_t* out, uint64_t out_len);
/* MUROK_OK for a reduced coefficient-form polynomial; -4 otherwise; -1 for NULL. */
MUROK_EXPORT int32_t murok_lattice_poly_mod_reduced_check(const MurokPoly* poly);
/*
 * Checks b = A*s + e for b, s, e vectors of two and A a 2 x 2 matrix (row-major), all coefficient
 * form: MUROK_OK when it holds, -2 when not, -4 when a polynomial is in NTT form or unreduced, -1
 * for a NULL pointer. The comparison does not reveal where the two sides differ.
 */
MUROK_EXPORT int32_t murok_lattice_verify_lwe_relation(const MurokPoly* b, const MurokPoly* a, const MurokPoly* s,
                                                       const MurokPoly* e);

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

/* ---- proof sessions -------------------------------------------------------------------------- */

/*
 * A proof session builds a transfer artifact off the host's thread: create it with an InitConfig,
 * push the TransferProofGenRequest bytes in any number of pieces, optionally seal (decode and check
 * them), start the build on the library's worker thread, poll the state, take the result. The build
 * is murok_transfer_proof_gen's. A session is reusable: take and reset return it to Idle with the
 * same configuration. Every function may be called from any thread, also while the worker runs;
 * the worker is the only thread the library starts ("murok-session-p"). Sessions are independent.
 *
 * States, as murok_session_get_status answers them (-1 for a NULL session).
 */
#define MUROK_SESSION_IDLE 0      /* nothing buffered */
#define MUROK_SESSION_RECEIVING 1 /* request bytes are being pushed */
#define MUROK_SESSION_SEALED 2    /* the buffered request decoded and passed its checks */
#define MUROK_SESSION_COMPUTING 3 /* the worker is building */
#define MUROK_SESSION_DONE 4      /* the result is ready */
#define MUROK_SESSION_FAILED 5    /* a seal or the build failed; the output is a StatusMessage */

typedef struct MurokSession MurokSession; /* opaque; owned by the host until murok_session_destroy */

/* A new Idle session, or NULL when the range is bad or the InitConfig does not decode or names a
 * back end the production policy refuses. Empty input: the defaults (request limit 4 MiB). */
MUROK_EXPORT MurokSession* murok_session_create(const uint8_t* config, uint64_t config_len);
/* Appends request bytes in Idle or Receiving (-10 otherwise), moving to Receiving, also for 0
 * bytes. More than the InitConfig's max_request_bytes in all: -5, nothing appended, the state
 * unchanged and -5 kept as the last error. -1 for a NULL session or a bad range. */
MUROK_EXPORT int32_t murok_session_push_data(MurokSession* session, const uint8_t* data, uint64_t len);
/* The number of request bytes buffered; 0 for a NULL session. */
MUROK_EXPORT uint64_t murok_session_request_len(const MurokSession* session);
/* Receiving with bytes: decodes and checks them; Sealed and 0, or Failed with the decoder's code and
 * the StatusMessage "failed to decode or validate TransferProofGenRequest" as the output. Sealed:
 * 0. Any other state or nothing buffered: -10. */
MUROK_EXPORT int32_t murok_session_seal_inputs(MurokSession* session);
/* Starts the build from Receiving or Sealed: 0 and Computing. -12 while a worker has not been
 * joined by take, reset or destroy (even a finished one); -10 in Idle, Done or Failed; -3 and
 * Failed (status 50 "failed to spawn session worker") when the thread cannot start. */
MUROK_EXPORT int32_t murok_session_compute_async(MurokSession* session);
MUROK_EXPORT int32_t murok_session_get_status(const MurokSession* session);
/* The code of the last failed step (0 after a successful seal, at the start of a build, after a
 * successful build, take or reset); -1 for a NULL session. */
MUROK_EXPORT int32_t murok_session_last_error(const MurokSession* session);
/*
 * Waits for a running build, then in Done or Failed moves the output into `out` (release it with
 * murok_free_byte_buffer), wipes the request and returns to Idle. NOTE: it answers MUROK_OK for a
 * FAILED build too, the output then being the failure's StatusMessage: read murok_session_get_status
 * or murok_session_last_error before taking to tell the two apart. -10 in Idle, Receiving or Sealed,
 * `out` untouched; -1 for a NULL session or NULL `out`, before anything else.
 */
MUROK_EXPORT int32_t murok_session_take_artifact(MurokSession* session, MurokByteBuffer* out);
/* -12 while computing, nothing changed; otherwise joins a finished worker, wipes both buffers and
 * returns to Idle with last error 0. */
MUROK_EXPORT int32_t murok_session_reset(MurokSession* session);
/* Waits for a running build, wipes and releases everything. NULL does nothing. */
MUROK_EXPORT void murok_session_destroy(MurokSession* session);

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
 * The linking tag of a spend secret: the Commitment message of H * secret, H the scheme's fixed public
 * linking base, byte for byte the linking-tag field of the artifact of any transfer that spends the
 * secret (whatever its ring, so a wallet knows before the spend what the spend will publish).
 * `secret` as for murok_derive_membership_commitment_v19. Status texts: "v19 linking tag
 * derivation pointer is null" (-1), "invalid v19 spend secret polyvec" (the decoder's code), "v19
 * linking tag derivation failed" (-4 for a secret not in the coefficient domain).
 */
MUROK_EXPORT int32_t murok_derive_linking_tag_v19(const uint8_t* secret, uint64_t secret_len, MurokByteBuffer* out);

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

/* ---- sealing notes, checking ring leaves ---------------------------------------------------- */

/*
 * Seals `payload` to a receiver's encapsulation key (MUROK_ML_KEM_768_PUBLIC_KEY_BYTES) under
 * `note_context` (the AEAD's associated data, binding the note to its place in the transaction):
 * ML-KEM-768 and ChaCha20-Poly1305, or the registered outside sealer. Results: the 1,088-byte KEM
 * ciphertext in `kem_ciphertext_out`, the AEAD ciphertext (payload length + 16 bytes with the
 * built-in sealer) in `aead_ciphertext_out`; with one of the two NULL the other is still handed
 * over and the call returns -1. Failures fill each given buffer with a StatusMessage: a bad range,
 * -1 and status 10 "note encrypt pointer is null"; a key other than 1,184 bytes or an empty payload
 * or context, -1; a key that fails the FIPS 203 check, or an outside sealer reporting any AEAD
 * length but payload length + 16 (0 included: the note could never be opened), -4; an outside
 * sealer's own non-zero code as it is; each with the status for the code and "ML-KEM note encrypt
 * failed".
 */
MUROK_EXPORT int32_t murok_encrypt_note_ml_kem_768_aead_v1(const uint8_t* encapsulation_key, uint64_t key_len,
                                                           const uint8_t* payload, uint64_t payload_len,
                                                           const uint8_t* note_context, uint64_t note_context_len,
                                                           MurokByteBuffer* kem_ciphertext_out,
                                                           MurokByteBuffer* aead_ciphertext_out);

/*
 * MUROK_OK when `commitment` is a Commitment of two coefficient-form polynomials in the exact form
 * the library writes (what the derivation produces); -4 for anything else (an unknown field
 * appended, a coefficient field instead of the Q28 one, fields repeated, NTT form); the decoder's code (-1, -4, -11) for
 * a message that does not decode. A NULL pointer is -1 even with length 0, a length above
 * MUROK_MAX_INPUT_BYTES is -5, a wrapping range -1. No StatusMessage.
 */
MUROK_EXPORT int32_t murok_validate_membership_commitment_v19(const uint8_t* commitment, uint64_t commitment_len);

/*
 * An outside note sealer that replaces the built-in one for encryption (opening always uses the
 * built-in scheme). `seal` receives `context` unchanged, the encapsulation key (1,184 bytes), the
 * payload, the note context, a zero-filled 1,088-byte area for the KEM ciphertext, a zero-filled
 * area of payload length + 512 bytes for the AEAD ciphertext, and a count set to 0 in which it
 * reports the AEAD bytes it wrote. It returns 0 on success, a non-zero code otherwise. It is called
 * without any library lock held, possibly from several threads at once.
 */
typedef int32_t (*MurokNoteSealFn)(void* context, const uint8_t* encapsulation_key, uint64_t encapsulation_key_len,
                                   const uint8_t* payload, uint64_t payload_len, const uint8_t* note_context,
                                   uint64_t note_context_len, uint8_t* kem_ciphertext_out,
                                   uint64_t kem_ciphertext_capacity, uint8_t* aead_ciphertext_out,
                                   uint64_t aead_ciphertext_capacity, uint64_t* aead_ciphertext_written);

typedef struct MurokNoteProvider {
  void* context; /* owned by the host, passed back to every call of `seal` */
  MurokNoteSealFn seal;
} MurokNoteProvider;

/* Copies `provider` as the process's one outside sealer, replacing an earlier one; -1 for a NULL
 * record or a NULL `seal`. The host keeps `context` valid and `seal` callable until it clears the
 * registration and the encryptions that may have read it have returned. */
MUROK_EXPORT int32_t murok_register_crypto_provider(const MurokNoteProvider* provider);
MUROK_EXPORT int32_t murok_register_ml_kem_aead_provider(const MurokNoteProvider* provider); /* the same */
/* Forgets the outside sealer; the built-in one seals again. */
MUROK_EXPORT void murok_clear_ml_kem_aead_provider(void);

#ifdef __cplusplus
}
#endif

#endif /* MUROKCORE_H */
