/*
 * Verifies RSA PKCS#1 v1.5 SHA-256 signatures through OpenSSL's EVP interface. The raw modulus and
 * exponent are first built into an EVP_PKEY, which then drives a one-shot digest verification.
 * Owning pointers hold the OpenSSL objects, so an early return releases what was created before
 * it, and a failed step ends in false.
 */
#include "primitives/rsa.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <memory>

namespace primitives {
namespace {

// The free function is a template argument, so the deleter has no state; unique_ptr does not call
// it for a null pointer.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
template <typename T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, Free>>;

using Bignum = Owned<BIGNUM, BN_free>;
using ParamBuilder = Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using Params = Owned<OSSL_PARAM, OSSL_PARAM_free>;
using KeyContext = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using Key = Owned<EVP_PKEY, EVP_PKEY_free>;
using DigestContext = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;

Key public_key(common::ByteSpan modulus, std::uint64_t exponent) {
  Bignum n(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr));
  Bignum e(BN_new());
  if (!n || !e || BN_set_word(e.get(), exponent) != 1) return nullptr;
  ParamBuilder builder(OSSL_PARAM_BLD_new());
  // The builder refers to the pushed numbers, so n and e must live until OSSL_PARAM_BLD_to_param
  // has run.
  if (!builder || OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    return nullptr;
  }
  Params params(OSSL_PARAM_BLD_to_param(builder.get()));
  KeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1) return nullptr;
  // Starts null so that EVP_PKEY_fromdata allocates the key; the returned Key takes ownership.
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) return nullptr;
  return Key(key);
}

}  // namespace

bool rsa_pkcs1_sha256_verify(common::ByteSpan modulus, std::uint64_t exponent, common::ByteSpan message,
                             common::ByteSpan signature) {
  // BN_bin2bn takes an int length; no usable key comes near that.
  if (modulus.size() > (1u << 20)) return false;
  const Key key = public_key(modulus, exponent);
  if (!key) return false;
  DigestContext context(EVP_MD_CTX_new());
  EVP_PKEY_CTX* key_context = nullptr;  // owned by `context`
  // The order matters: the init call fills key_context, which the padding call then needs.
  if (!context ||
      EVP_DigestVerifyInit_ex(context.get(), &key_context, "SHA256", nullptr, nullptr, key.get(), nullptr) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(key_context, RSA_PKCS1_PADDING) != 1) {
    return false;
  }
  // The result can be negative on error, which would convert to true, so only exactly 1 counts as
  // valid.
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

}  // namespace primitives
