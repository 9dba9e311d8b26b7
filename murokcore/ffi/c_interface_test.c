/* A host written in C: it sees nothing of the library but murokcore.h and libmurokcore.so, and
 * runs the start-up sequence through the exports. Each result record sits between canary words,
 * so a write outside the record is caught. Exits 0 when every check passes. */
#include <stdio.h>
#include <string.h>

#include "murokcore.h"

/* Failed checks are counted and the run goes on, so one run reports them all; main turns the count
   into the exit code. */
static int failures = 0;

/* The do-while wrapper makes the macro a single statement that takes a semicolon, also under an
   unbraced if. It does not leave the function on failure, so code that depends on a checked
   condition has to test it again. */
#define CHECK(cond)                                                    \
  do {                                                                 \
    if (!(cond)) {                                                     \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                      \
    }                                                                  \
  } while (0)

#define CANARY 0x5AA5C33CF00FE11Eull

struct GuardedBuffer {
  uint64_t before;
  MurokByteBuffer buffer;
  uint64_t after;
};

/* Call this before each export that fills the record. It overwrites the pointer without releasing
   it, so an earlier buffer must be freed first. */
static void guard(struct GuardedBuffer* g) {
  g->before = CANARY;
  g->buffer.ptr = NULL;
  g->buffer.len = 0;
  g->after = CANARY;
}

/* Checks that the buffer holds a StatusMessage with `status` and `text`, then releases it. */
static void expect_status(struct GuardedBuffer* g, unsigned status, const char* text) {
  const size_t text_len = strlen(text);
  CHECK(g->before == CANARY && g->after == CANARY);
  CHECK(murok_ffi_output_buffer_shape_status(&g->buffer) == MUROK_OK);
  /* The four extra bytes are two keys, the status value and the text length. One byte for each of
     the last two is enough while both stay below 128: "CRS pointer is null" has 19 characters and
     gives 23 bytes. */
  CHECK(g->buffer.len == 4 + text_len);
  /* A wrong length was only counted above, so this test keeps the reads below inside the buffer. */
  if (g->buffer.len == 4 + text_len) {
    const uint8_t* p = g->buffer.ptr;
    CHECK(p[0] == 0x08 && p[1] == status && p[2] == 0x12 && p[3] == text_len);
    CHECK(memcmp(p + 4, text, text_len) == 0);
  }
  murok_free_byte_buffer(&g->buffer);
}

int main(void) {
  struct GuardedBuffer out;
  MurokByteBuffer shape;

  CHECK(murok_api_version() == 1);
  CHECK(strcmp(murok_error_code_name_v16(MUROK_MP_ERR_BUSY), "MUROK_MP_ERR_BUSY") == 0);
  CHECK(strcmp(murok_error_code_name_v17(-6), "MUROK_MP_ERR_UNKNOWN") == 0);
  /* Compares addresses, not text: both exports must hand out the same string. */
  CHECK(murok_error_code_name_v16(-4) == murok_error_code_name_v17(-4));

  /* A null pointer is a valid shape with length 0, and an invalid one with length 5. */
  shape.ptr = NULL;
  shape.len = 0;
  CHECK(murok_ffi_output_buffer_shape_status(&shape) == 0);
  shape.len = 5;
  CHECK(murok_ffi_output_buffer_shape_status(&shape) == -1);

  CHECK(murok_global_init() == MUROK_OK);

  guard(&out);
  /* No config at all is accepted and gives the same message as the full config below, pqprod
     included. */
  CHECK(murok_init(NULL, 0, &out.buffer) == MUROK_OK);
  expect_status(&out, MUROK_STATUS_OK, "Murok ABI shell initialized; InitConfig parsed; runtime_mode=pqprod");

  {
    /* version 1, network 1, parameter set 19, hint "pqprod", max_request_bytes 33554432 */
    static const uint8_t init_config[] = {0x08, 0x01, 0x10, 0x01, 0x18, 0x13, 0x22, 0x06, 'p', 'q', 'p',
                                          'r',  'o',  'd',  0x38, 0x80, 0x80, 0x80, 0x10};
    /* The last four config bytes are the varint of max_request_bytes: the low three groups are
       zero and 0x10 shifted left by 21 gives 33554432. */
    guard(&out);
    CHECK(murok_init(init_config, sizeof init_config, &out.buffer) == MUROK_OK);
    expect_status(&out, MUROK_STATUS_OK, "Murok ABI shell initialized; InitConfig parsed; runtime_mode=pqprod");
  }
  {
    static const uint8_t dev_hint[] = {0x22, 0x04, 'm', 'o', 'c', 'k'};
    guard(&out);
    /* A refusal is reported twice, as the return code and as a StatusMessage in the buffer, so the
       buffer needs releasing after a failure too. */
    CHECK(murok_init(dev_hint, sizeof dev_hint, &out.buffer) == MUROK_MP_ERR_SECURITY_POLICY);
    expect_status(&out, MUROK_STATUS_SECURITY_POLICY, "invalid runtime backend_hint in InitConfig");
  }
  {
    /* Six bytes of leading fields, then 36 for the CRS id: an outer key and length, an inner key
       and length, and 32 id bytes. */
    uint8_t crs_config[6 + 36];
    memcpy(crs_config, "\x08\x01\x10\x01\x18\x13", 6); /* version 1, network 1, parameter set 19 */
    crs_config[6] = 0x32;                               /* field 6: Fixed32Value of the CRS id */
    /* The outer length covers the inner key, the inner length and the id: 1 + 1 + 32. */
    crs_config[7] = 34;
    crs_config[8] = 0x0A;
    crs_config[9] = 32;
    memset(crs_config + 10, 0x42, 32);

    guard(&out);
    CHECK(murok_load_crs(crs_config, sizeof crs_config, &out.buffer) == MUROK_OK);
    expect_status(&out, MUROK_STATUS_OK, "CRS accepted and bound to verifier context");

    guard(&out);
    /* Passing the first six bytes alone leaves a well-formed config that lacks the CRS id. */
    CHECK(murok_load_crs(crs_config, 6, &out.buffer) == MUROK_MP_ERR_DOMAIN);
    expect_status(&out, MUROK_STATUS_DOMAIN, "pqprod requires a 32-byte CRS id");

    /* Without an output record the return code is the sole report. */
    CHECK(murok_load_crs(crs_config, sizeof crs_config, NULL) == MUROK_MP_ERR_INVALID_ARG);
    guard(&out);
    CHECK(murok_load_crs(NULL, 1, &out.buffer) == MUROK_MP_ERR_INVALID_ARG);
    expect_status(&out, MUROK_STATUS_INVALID_ARGUMENT, "CRS pointer is null");
  }

  CHECK(murok_set_runtime_mode(MUROK_RUNTIME_MODE_PQPROD) == MUROK_OK);
  /* The refused mode must leave the current one in place, which the next line reads back. */
  CHECK(murok_set_runtime_mode(99) == MUROK_MP_ERR_SECURITY_POLICY);
  CHECK(murok_get_runtime_mode() == MUROK_RUNTIME_MODE_PQPROD);
  CHECK(murok_get_proof_threads() == 1);
  /* 0 and 65 lie outside the accepted range; the count is set to 4, read back, and returned to 1
     for the rest of the run. */
  CHECK(murok_set_proof_threads(0) == MUROK_MP_ERR_DOMAIN);
  CHECK(murok_set_proof_threads(65) == MUROK_MP_ERR_DOMAIN);
  CHECK(murok_set_proof_threads(4) == MUROK_OK);
  CHECK(murok_get_proof_threads() == 4);
  CHECK(murok_set_proof_threads(1) == MUROK_OK);
  /* The masks pick bits 22 and 23 here, and bits 0, 1 and 7 below; the other status bits may take
     any value. */
  CHECK((murok_product_target_v19_rc1_status() & 0xC00000) == 0xC00000);
  CHECK((murok_product_target_v20_rc1_status() & 0x83) == 0x83);

  {
    /* The published Q28 layout: coefficient 1 = 1 sets the top nibble of body byte 3. */
    uint8_t body[896];
    /* 256 coefficients of 28 bits fill 896 bytes, so two of them share seven bytes. Coefficient 0
       ends in the low nibble of byte 3, and coefficient 1 starts in its high nibble, hence 0x10. */
    memset(body, 0, sizeof body);
    body[3] = 0x10;
    CHECK(murok_q28_coefficient(body, 0) == 0 && murok_q28_coefficient(body, 1) == 1);
    memset(body, 0xFF, sizeof body);
    /* The last coefficient ends exactly at the end of the body. With all bits set it must read as
       28 ones, with nothing from its neighbour in the top four bits. */
    CHECK(murok_q28_coefficient(body, 255) == 0x0FFFFFFFu);
  }

  CHECK(murok_native_zk_production_available() == 1 && murok_native_v6_audited_available() == 0);
  /* Compares the first 21 characters, up to and including the dash, and leaves the rest of the
     text open. */
  CHECK(strncmp(murok_native_build_info(), "Murok native v0.8.11-", 21) == 0);
  guard(&out);
  CHECK(murok_self_test(&out.buffer) == MUROK_OK);
  expect_status(&out, MUROK_STATUS_OK, "parameter self-check passed");
  {
    /* The size probe, one byte short, then exactly the size; the text is not zero-terminated. */
    static uint8_t manifest[16384];
    uint64_t size = 0;
    CHECK(murok_native_capabilities_manifest_v20(NULL, 0, &size) == MUROK_MP_ERR_LIMIT_EXCEEDED);
    CHECK(size > 0 && size < sizeof manifest);
    /* Repeats the bounds as a real condition, since the index and the sizes below rely on them
       even when the check has failed. */
    if (size > 0 && size < sizeof manifest) {
      /* A marker just behind the text; it must survive the exact-size call, which shows that no
         terminator or extra byte is written. */
      manifest[size] = 0xEE;
      /* The call that fails for want of one byte must still leave the full size in size, because
         the next call uses it as its capacity. */
      CHECK(murok_native_capabilities_manifest_v20(manifest, size - 1, &size) == MUROK_MP_ERR_LIMIT_EXCEEDED);
      CHECK(murok_native_capabilities_manifest_v20(manifest, size, &size) == MUROK_OK);
      CHECK(manifest[0] == '{' && manifest[size - 2] == '}' && manifest[size - 1] == '}' && manifest[size] == 0xEE);
    }
    CHECK(murok_native_capabilities_manifest_v16(manifest, sizeof manifest, NULL) == MUROK_MP_ERR_INVALID_ARG);
  }
  {
    /* An ML-KEM-768 cycle on the caller's fixed areas. */
    static uint8_t seed[MUROK_ML_KEM_768_SECRET_KEY_BYTES], ek[MUROK_ML_KEM_768_PUBLIC_KEY_BYTES],
        dk[MUROK_ML_KEM_768_SECRET_KEY_BYTES], ct[MUROK_ML_KEM_768_CIPHERTEXT_BYTES],
        sent[MUROK_ML_KEM_768_SHARED_SECRET_BYTES], received[MUROK_ML_KEM_768_SHARED_SECRET_BYTES];
    memset(seed, 0x2A, sizeof seed);
    CHECK(murok_kem_keypair_from_seed(seed, ek, dk) == MUROK_OK);
    /* The seed area and the secret key have the same size, and the comparison covers all of it:
       the secret key is the seed itself. */
    CHECK(memcmp(dk, seed, sizeof seed) == 0);
    CHECK(murok_kem_encapsulate(ek, ct, sent) == MUROK_OK);
    CHECK(murok_kem_decapsulate(dk, ct, received) == MUROK_OK);
    /* Both sides must arrive at the same shared secret, one from the public key and the other from
       the secret key and the ciphertext. */
    CHECK(memcmp(sent, received, sizeof sent) == 0);
    CHECK(murok_kem_decapsulate(NULL, ct, received) == MUROK_MP_ERR_INVALID_ARG);

    /* A note sealed to that key opens to its payload; with the wrong context it does not. */
    {
      static const uint8_t payload[] = {'n', 'o', 't', 'e'}, context[] = {'c', 't', 'x'}, other[] = {'c', 't', 'y'};
      struct GuardedBuffer kem, aead, opened;
      guard(&kem);
      guard(&aead);
      CHECK(murok_encrypt_note_ml_kem_768_aead_v1(ek, sizeof ek, payload, sizeof payload, context, sizeof context,
                                                  &kem.buffer, &aead.buffer) == MUROK_OK);
      /* The sealed note is 16 bytes longer than its payload, here 4 + 16 = 20. */
      CHECK(kem.buffer.len == MUROK_ML_KEM_768_CIPHERTEXT_BYTES && aead.buffer.len == sizeof payload + 16);
      guard(&opened);
      CHECK(murok_decrypt_note_ml_kem_768_aead_v1(dk, sizeof dk, kem.buffer.ptr, kem.buffer.len, aead.buffer.ptr,
                                                  aead.buffer.len, context, sizeof context, &opened.buffer) == MUROK_OK);
      CHECK(opened.buffer.len == sizeof payload && memcmp(opened.buffer.ptr, payload, sizeof payload) == 0);
      murok_free_byte_buffer(&opened.buffer);
      /* The opened payload was released just above, so the record can be set up afresh for the
         refusal's message. */
      guard(&opened);
      /* The two contexts differ in their last byte alone, and everything else is as in the call
         that succeeded. */
      CHECK(murok_decrypt_note_ml_kem_768_aead_v1(dk, sizeof dk, kem.buffer.ptr, kem.buffer.len, aead.buffer.ptr,
                                                  aead.buffer.len, other, sizeof other, &opened.buffer) ==
            MUROK_MP_ERR_DOMAIN);
      expect_status(&opened, MUROK_STATUS_DOMAIN, "ML-KEM note decrypt failed");
      /* Both parts are released here because the two decrypt calls above read them. */
      murok_free_byte_buffer(&kem.buffer);
      murok_free_byte_buffer(&aead.buffer);
    }
    CHECK(murok_validate_membership_commitment_v19(NULL, 0) == MUROK_MP_ERR_INVALID_ARG);
    guard(&out);
    CHECK(murok_derive_linking_tag_v19(NULL, 1, &out.buffer) == MUROK_MP_ERR_INVALID_ARG);
    expect_status(&out, MUROK_STATUS_INVALID_ARGUMENT, "v19 linking tag derivation pointer is null");
  }
  {
    /* A polynomial record to canonical bytes and back. */
    static MurokPoly poly, back;
    static uint8_t bytes[MUROK_POLY_CANONICAL_BYTES];
    /* The records are static, so the 254 coefficients not set here are zero. The first takes the
       largest reduced value and the last a small one, so the round trip covers both ends. */
    poly.coeffs[0] = MUROK_MODULUS_Q - 1;
    poly.coeffs[255] = 7;
    poly.form = 1;
    CHECK(murok_poly_to_canonical_bytes(&poly, bytes, sizeof bytes) == MUROK_OK);
    CHECK(bytes[0] == 1 && bytes[7] == 0x0A);
    CHECK(murok_poly_from_canonical_bytes(bytes, sizeof bytes, &back) == MUROK_OK);
    CHECK(memcmp(poly.coeffs, back.coeffs, sizeof poly.coeffs) == 0 && back.form == 1);
    CHECK(murok_lattice_poly_mod_reduced_check(&back) == MUROK_MP_ERR_DOMAIN); /* NTT form */
  }

  {
    /* A session whose request does not decode: the build fails on the worker, take still answers 0. */
    static const uint8_t junk[] = {0x00, 0x01};
    /* The junk begins with a key of field number 0, which the wire format does not allow. */
    MurokSession* session = murok_session_create(NULL, 0);
    CHECK(session != NULL);
    CHECK(murok_session_push_data(session, junk, sizeof junk) == MUROK_OK);
    CHECK(murok_session_request_len(session) == sizeof junk);
    /* Success here means that the build was started; its outcome comes with the artifact. */
    CHECK(murok_session_compute_async(session) == MUROK_OK);
    guard(&out);
    /* Called straight after the start without polling, so the test relies on take to wait for the
       worker. The failure is then read from the message, not from the return code. */
    CHECK(murok_session_take_artifact(session, &out.buffer) == MUROK_OK);
    expect_status(&out, MUROK_STATUS_INVALID_ARGUMENT, "failed to decode or validate TransferProofGenRequest");
    /* Taking the result returns the session to idle, also after a failed build. */
    CHECK(murok_session_get_status(session) == MUROK_SESSION_IDLE);
    murok_session_destroy(session);
  }

  if (failures != 0) {
    fprintf(stderr, "%d checks failed\n", failures);
    return 1;
  }
  printf("C interface: all checks passed\n");
  return 0;
}
