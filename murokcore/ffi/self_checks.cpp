#include "murokcore/ffi/self_checks.h"

#include <algorithm>
#include <array>
#include <string>

#include "common/hex.h"
#include "murokcore/codec/status_message.h"
#include "murokcore/ffi/conventions.h"
#include "murokcore/lattice/ntt.h"
#include "murokcore/proofs/serialization.h"
#include "primitives/blake3.h"
#include "primitives/mlkem768.h"

namespace murok::ffi {
namespace {

using lattice::kQ;
using lattice::Poly;
namespace mlkem = primitives::mlkem768;

// Known answers of independent implementations (the shared BLAKE3 and ML-KEM-768 vectors).
// BLAKE3 of the 2,049 bytes i mod 251: three chunks, so parent nodes are hashed too.
constexpr std::size_t kBlake3InputLength = 2049;
constexpr std::string_view kBlake3Answer = "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b6879522563030";
// An ML-KEM-768 key pair seed d || z, the encapsulation message m, the shared secret, and the
// implicit-rejection secret of the ciphertext with bit 0 of byte 0 flipped.
constexpr std::string_view kKemSeed =
    "75185172053197e55ff8b0f268cf74a279565eb161cb8d7d6c82f04f0aa14027"
    "735bc021054ea383a70c1228aea9a3effe25d8f818040720988bc6846576b626";
constexpr std::string_view kKemMessage = "5bd2438475144cba0dfb419161245e4cd3d80a3382da30533bde5f0c871cfdae";
constexpr std::string_view kKemSharedSecret = "f60fb940f318d767456172518df6eeade7bbb03f82df1c7c2e5ea4f77188cb0d";
constexpr std::string_view kKemRejectionSecret = "1d1ad8f77dee403bfc8543c445c78dd05b87ebbb639c21e20c48919afee11e3e";

template <std::size_t N>
std::array<std::uint8_t, N> from_hex(std::string_view text) {
  std::array<std::uint8_t, N> out{};
  (void)common::from_hex_into(text, out);  // the constants above are valid hex of the right length
  return out;
}

bool same_bytes(common::ByteSpan a, common::ByteSpan b) { return std::ranges::equal(a, b); }

// A reduced coefficient-form polynomial that uses the whole range, q - 1 included.
Poly sample_poly() {
  Poly p;
  for (std::size_t i = 0; i < p.coeffs.size(); ++i) p.coeffs[i] = (i * 0x9E3779B9u + 12345u) % kQ;
  p.coeffs[255] = kQ - 1;
  return p;
}

// The forward and inverse transforms undo each other, and a product through the NTT equals the
// negacyclic shift that multiplying by X is.
bool ntt_checks() {
  const Poly a = sample_poly();
  Poly t = a;
  if (lattice::ntt(t) != MUROK_OK || t.domain != lattice::kNttDomain || t.coeffs == a.coeffs) return false;
  if (lattice::invntt(t) != MUROK_OK || t != a) return false;

  Poly x;
  x.coeffs[1] = 1;
  Poly product;
  if (lattice::poly_mul_negacyclic_ntt(product, a, x) != MUROK_OK) return false;
  Poly shifted;
  shifted.coeffs[0] = kQ - a.coeffs[255];  // X^256 = -1
  std::copy(a.coeffs.begin(), a.coeffs.end() - 1, shifted.coeffs.begin() + 1);
  return product == shifted;
}

bool blake3_check() {
  std::array<std::uint8_t, kBlake3InputLength> input;
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = std::uint8_t(i % 251);
  return primitives::blake3(input) == from_hex<32>(kBlake3Answer);
}

// Key pair from the seed, encapsulation to it, decapsulation of the ciphertext and of a tampered one.
bool ml_kem_check() {
  const auto seed = from_hex<mlkem::kSeedSize>(kKemSeed);
  const mlkem::KeyPair pair = mlkem::keypair_from_seed(seed);
  if (!same_bytes(pair.decapsulation_key.span(), seed)) return false;
  auto sent = mlkem::encapsulate_with(pair.encapsulation_key, from_hex<32>(kKemMessage));
  if (!sent || !same_bytes(sent->shared_secret.span(), from_hex<32>(kKemSharedSecret))) return false;
  auto received = mlkem::decapsulate(pair.decapsulation_key.span(), sent->ciphertext);
  if (!received || !same_bytes(received->span(), sent->shared_secret.span())) return false;
  sent->ciphertext[0] ^= 1;
  auto rejected = mlkem::decapsulate(pair.decapsulation_key.span(), sent->ciphertext);
  return rejected && same_bytes(rejected->span(), from_hex<32>(kKemRejectionSecret));
}

// The 900-byte form reads back to the same polynomial, and its layout puts coefficient 1 from bit
// 28 of the body on: coefficient 1 = 1 sets the top nibble of byte 7.
bool q28_check() {
  Poly p = sample_poly();
  p.domain = lattice::kNttDomain;
  p.coeffs[0] = 0;
  p.coeffs[1] = 1;
  std::array<std::uint8_t, proofs::kQ28PolySize> packed;
  if (proofs::write_poly_q28(p, packed) != MUROK_OK) return false;
  if (packed[0] != 1 || packed[1] != 0 || packed[2] != 0 || packed[3] != 0 || packed[7] != 0x10) return false;
  auto read = proofs::read_poly_q28(packed);
  return read && *read == p;
}

constexpr SelfCheck kLibraryChecks[] = {
    {"ntt", ntt_checks},
    {"blake3", blake3_check},
    {"ml-kem-768", ml_kem_check},
    {"q28", q28_check},
};

}  // namespace

std::span<const SelfCheck> library_self_checks() { return kLibraryChecks; }

MurokErrorCode report_self_checks(std::span<const SelfCheck> checks, MurokByteBuffer* out) {
  for (const SelfCheck& check : checks) {
    if (!check.passes()) {
      return fail_response(MUROK_MP_ERR_BACKEND_UNAVAILABLE, "parameter self-check failed: " + std::string(check.name),
                           out);
    }
  }
  return write_response(codec::encode_status_message_pb(MUROK_STATUS_OK, "parameter self-check passed"), out);
}

}  // namespace murok::ffi
