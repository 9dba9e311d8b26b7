/*
 * Builds the keys and manifests that the manifest tests share. A key pair comes from a seed made
 * of one repeated byte, so a test names a signer by a small number and gets the same pair on each
 * run. A test takes the base manifest, edits it, and signs it last.
 */
#pragma once
// Reproducible Dilithium2 keys and signed manifests for the manifest tests.

#include <array>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "common/hex.h"
#include "primitives/dilithium2.h"
#include "tarvel/p2p/seed_manifest.h"

namespace tarvel::p2p::testing {

inline primitives::dilithium2::KeyPair manifest_key(std::uint8_t fill) {
  std::array<std::uint8_t, primitives::dilithium2::kSeedBytes> seed;
  seed.fill(fill);
  return primitives::dilithium2::keypair_from_seed(seed);
}

inline std::string key_hex(const primitives::dilithium2::KeyPair& pair) { return common::to_hex(pair.public_key); }

// Tests depend on these values: the seeds are out of sorted order and the second has no port, so
// that sorting and port defaulting have something to do.
inline SignedSeedManifest unsigned_manifest() {
  return SignedSeedManifest{.network = "mainnet",
                            .version = 1,
                            .sequence = 5,
                            .generated_at = "2026-01-02T03:04:05Z",
                            .expires_at = "2030-01-01T00:00:00Z",
                            .seeds = {"203.0.113.9:28444", "198.51.100.1"}};
}

// The manifest is taken by value, so the caller's copy stays unsigned.
inline SignedSeedManifest signed_by(const primitives::dilithium2::KeyPair& pair, SignedSeedManifest manifest) {
  auto signed_manifest = sign_seed_manifest(pair.secret_key.span(), std::move(manifest));
  EXPECT_TRUE(signed_manifest) << signed_manifest.error().message();
  return *signed_manifest;
}

}  // namespace tarvel::p2p::testing
