#pragma once
// Tests only: a throw-away self-signed certificate for loopback TLS servers, made in the test so
// no key material lives in the tree.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace common::testing {

struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;
};

// An ECDSA P-256 certificate for "localhost" and 127.0.0.1, valid for a day. Aborts on failure:
// only tests call it.
inline TestCertificate make_test_certificate() {
  const auto check = [](bool ok) {
    if (!ok) {
      std::fputs("make_test_certificate: OpenSSL failed\n", stderr);
      std::abort();
    }
  };
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  check(key != nullptr);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  check(cert != nullptr);
  check(X509_set_version(cert.get(), 2) == 1);
  check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) == 1);
  check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr);
  check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600) != nullptr);
  X509_NAME* name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                                   -1, 0) == 1);
  check(X509_set_issuer_name(cert.get(), name) == 1);
  check(X509_set_pubkey(cert.get(), key.get()) == 1);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, cert.get(), cert.get(), nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, decltype(&X509_EXTENSION_free)> san(
      X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"),
      X509_EXTENSION_free);
  check(san != nullptr);
  check(X509_add_ext(cert.get(), san.get(), -1) == 1);
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0);

  const auto to_pem = [&](auto write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    check(bio != nullptr && write(bio.get()) == 1);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
  };
  TestCertificate out;
  out.cert_pem = to_pem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); });
  out.key_pem = to_pem(
      [&](BIO* bio) { return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  return out;
}

// Writes the certificate and key as cert.pem and key.pem into `dir` and returns their paths.
inline std::pair<std::string, std::string> write_test_certificate(const TestCertificate& certificate,
                                                                  const std::filesystem::path& dir) {
  const auto cert_path = dir / "cert.pem";
  const auto key_path = dir / "key.pem";
  std::ofstream(cert_path) << certificate.cert_pem;
  std::ofstream(key_path) << certificate.key_pem;
  return {cert_path.string(), key_path.string()};
}

}  // namespace common::testing
