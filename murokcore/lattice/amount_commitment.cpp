#include "murokcore/lattice/amount_commitment.h"

#include <algorithm>
#include <list>
#include <ostream>

#include "common/secret.h"
#include "murokcore/lattice/ntt.h"

namespace murok::lattice {
namespace {

// Seed labels and sampling tags of one way of forming (w, e).
struct CbdLabels {
  std::string_view witness_seed;
  std::string_view witness_dst;
  std::string_view error_seed;
  std::string_view error_dst;
};

constexpr CbdLabels kPublicBasisLabels{
    "mlwe.amount.witness.public-basis.cbd-eta2.v7", "mlwe.amount.witness.public-basis",
    "mlwe.amount.error.public-basis.cbd-eta2.v7", "mlwe.amount.error.public-basis"};
constexpr CbdLabels kBlindedLabels{"mlwe.amount.witness.blinding.cbd-eta2.v7", "mlwe.amount.witness.blinding",
                                   "mlwe.amount.error.cbd-eta2.v7", "mlwe.amount.error"};

// |c| = min(c mod q, q - (c mod q)) without a branch.
std::uint64_t centred_magnitude(std::uint64_t c) {
  const std::uint64_t r = barrett_reduce(c);
  return ct::min(r, kQ - r);
}

// The seed of one CBD vector: derive_context_bound_cbd_seed over the first value (the public
// fallback digest for v5, the blinding seed for v6) and the transcript digest of the statement.
Seed cbd_seed(const AmountCrs& crs, std::string_view seed_label, std::uint8_t role, std::uint32_t index,
              std::uint64_t amount, std::optional<SeedView> blinding_seed) {
  // Both digests start with the statement: seed label, role, index, amount, CRS seed, context.
  auto statement_digest = [&](std::string_view digest_label) {
    DigestBuilder d = digest_bytes_builder(digest_label);
    d.prefixed(seed_label).prefixed_u8(role).prefixed_u32(index).prefixed_u64(amount).prefixed(crs.seed());
    d.prefixed(crs.context());
    return d;
  };
  Digest32 transcript = statement_digest("mlwe.amount.cbd.transcript-hash.v2").finalize();
  common::ZeroOnExit wipe_transcript(transcript);

  Digest32 first;
  common::ZeroOnExit wipe_first(first);
  if (blinding_seed) {
    std::copy(blinding_seed->begin(), blinding_seed->end(), first.begin());
  } else {
    first = statement_digest("mlwe.amount.cbd.public-fallback-seed.v2")
                .prefixed_u32(kAmountRows)
                .prefixed_u32(kAmountColumns)
                .finalize();
  }
  const std::uint64_t tweak = amount ^ (std::uint64_t{index} << 32);
  return derive_context_bound_cbd_seed(first, transcript, common::as_bytes(seed_label),
                                       static_cast<std::uint16_t>(index), role, tweak);
}

// The opening (w, e) of one commitment, into `opening`.
void open_amount(const AmountCrs& crs, const CbdLabels& labels, std::uint8_t role, std::uint32_t index,
                 std::uint64_t amount, std::optional<SeedView> blinding_seed, MlweAmountWitnessV5& opening) {
  Seed witness_seed = cbd_seed(crs, labels.witness_seed, role, index, amount, blinding_seed);
  common::ZeroOnExit wipe_witness_seed(witness_seed);
  // The samples are made in named locals (not temporaries) so that they can be wiped once copied.
  PolyVec<kAmountColumns> witness_sample =
      sample_cbd_eta2_poly_vec_with_dst<kAmountColumns>(witness_seed, common::as_bytes(labels.witness_dst));
  common::ZeroOnExit wipe_witness_sample(witness_sample);
  opening.witness = witness_sample;
  // Member 0 of the sample is discarded so that the blinding members keep nonces 1..5.
  opening.witness[0].zeroize();
  opening.witness[0].coeffs[0] = barrett_reduce(amount);

  Seed error_seed = cbd_seed(crs, labels.error_seed, role, index, amount, blinding_seed);
  common::ZeroOnExit wipe_error_seed(error_seed);
  PolyVec<kAmountRows> error_sample =
      sample_cbd_eta2_poly_vec_with_dst<kAmountRows>(error_seed, common::as_bytes(labels.error_dst));
  common::ZeroOnExit wipe_error_sample(error_sample);
  opening.error = error_sample;
}

// The opening of one commitment, into `opening`, and its vector C = A*w + e.
PolyVec<kAmountRows> commit_vector(const AmountCrs& crs, const CbdLabels& labels, std::uint8_t role,
                                   std::uint32_t index, std::uint64_t amount, std::optional<SeedView> blinding_seed,
                                   MlweAmountWitnessV5& opening) {
  open_amount(crs, labels, role, index, amount, blinding_seed, opening);
  return crs.mul_add(opening.witness, opening.error);
}

CommittedAmount commit_amount(const AmountCrs& crs, const CbdLabels& labels, std::uint8_t role, std::uint32_t index,
                              std::uint64_t amount, std::optional<SeedView> blinding_seed) {
  CommittedAmount out;
  MlweAmountCommitmentV5& c = out.commitment;
  c.commitment = commit_vector(crs, labels, role, index, amount, blinding_seed, out.opening);
  c.crs_digest = crs.digest();
  c.index = index;
  c.role = role;
  c.commitment_digest =
      mlwe_amount_commitment_digest_v5(role, index, c.commitment, c.crs_digest, crs.seed(), crs.context());
  return out;
}

}  // namespace

// ---- digest framing ---------------------------------------------------------------------------

DigestBuilder digest_bytes_builder(std::string_view label) {
  DigestBuilder d(kAmountDigestPrefix);
  d.prefixed(label);
  return d;
}

Digest32 digest_bytes(std::string_view label, std::initializer_list<common::ByteSpan> parts) {
  DigestBuilder d = digest_bytes_builder(label);
  for (common::ByteSpan p : parts) d.prefixed(p);
  return d.finalize();
}

Digest32 mlwe_amount_crs_digest(SeedView crs_seed, common::ByteSpan context) {
  return digest_bytes_builder(kAmountCrsDigestLabel).prefixed_u32(kAmountRows).prefixed(crs_seed).prefixed(context).finalize();
}

AmountMatrix derive_mlwe_amount_matrix_v5(SeedView crs_seed, common::ByteSpan context) {
  const Digest32 d = mlwe_amount_crs_digest(crs_seed, context);
  // Each coefficient is sample_uniform_mod_q_from_blake3_xof(label, [d, LE32 i, LE32 j, LE32 k]).
  // The framing up to d is common to all 7680 draws and the (i, j) parts to 256 of them, so those
  // prefixes are absorbed once and the sampler copied; the hashed bytes are unchanged.
  DigestBuilder prefix = uniform_mod_q_framing(kAmountMatrixCoeffLabel, 4);
  prefix.prefixed(d);

  AmountMatrix a;
  for (std::uint32_t i = 0; i < kAmountRows; ++i) {
    for (std::uint32_t j = 0; j < kAmountColumns; ++j) {
      DigestBuilder entry = prefix;
      entry.prefixed_u32(i).prefixed_u32(j);
      Poly& p = a.at(i, j);
      for (std::uint32_t k = 0; k < kN; ++k) p.coeffs[k] = rejection_sample(DigestBuilder(entry).prefixed_u32(k), kUniformModQBound, kQ);
    }
  }
  return a;
}

// ---- AmountCrs --------------------------------------------------------------------------------

AmountCrs AmountCrs::derive(SeedView crs_seed, common::ByteSpan context) {
  auto state = std::make_shared<State>();
  std::copy(crs_seed.begin(), crs_seed.end(), state->seed.begin());
  state->context.assign(context.begin(), context.end());
  state->digest = mlwe_amount_crs_digest(crs_seed, context);
  return AmountCrs(std::move(state));
}

namespace {

// The NTT-domain matrix of one seed and context.
std::shared_ptr<const AmountMatrix> derive_matrix_ntt(SeedView crs_seed, common::ByteSpan context) {
  auto matrix = std::make_shared<AmountMatrix>(derive_mlwe_amount_matrix_v5(crs_seed, context));
  for (auto& row : matrix->rows)
    for (Poly& p : row.polys) (void)ntt(p);  // derived entries are reduced, so the transform succeeds
  return matrix;
}

// Every proof and every verification under one configuration derives a CRS of the same seed and
// context again, and with it 7,680 rejection samples: the last few matrices are kept, keyed by
// their exact seed and context (public values), and shared. A miss derives without the lock, so
// two threads may both derive a new matrix; either result is the same.
class RecentMatrices {
 public:
  std::shared_ptr<const AmountMatrix> get(SeedView crs_seed, common::ByteSpan context) {
    if (auto found = find(crs_seed, context)) return found;
    auto matrix = derive_matrix_ntt(crs_seed, context);
    std::lock_guard lock(mu_);
    entries_.push_front({Seed{}, common::Bytes(context.begin(), context.end()), matrix});
    std::copy(crs_seed.begin(), crs_seed.end(), entries_.front().seed.begin());
    if (entries_.size() > kKept) entries_.pop_back();
    return matrix;
  }

 private:
  static constexpr std::size_t kKept = kRecentAmountMatrices;
  struct Entry {
    Seed seed;
    common::Bytes context;
    std::shared_ptr<const AmountMatrix> matrix;
  };

  std::shared_ptr<const AmountMatrix> find(SeedView crs_seed, common::ByteSpan context) {
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (std::ranges::equal(it->seed, crs_seed) && std::ranges::equal(it->context, context)) {
        entries_.splice(entries_.begin(), entries_, it);  // most recently used first
        return entries_.front().matrix;
      }
    }
    return nullptr;
  }

  std::mutex mu_;
  std::list<Entry> entries_;  // guarded by mu_
};

}  // namespace

const AmountMatrix& AmountCrs::matrix_ntt() const {
  // Never destroyed: a verifier thread may still ask while the process exits.
  static RecentMatrices& recent = *new RecentMatrices;
  State& s = *state_;
  std::call_once(s.once, [&s] {
    s.matrix_ntt = recent.get(s.seed, s.context);
    s.derived.store(true, std::memory_order_release);
  });
  return *s.matrix_ntt;
}

PolyVec<kAmountRows> AmountCrs::mul(const PolyVec<kAmountColumns>& v) const {
  PolyVec<kAmountColumns> v_hat = v;
  common::ZeroOnExit wipe(v_hat);
  // v is usually a secret witness or mask: unchecked, constant-time transforms (REQUIRES above).
  for (Poly& p : v_hat.polys) ntt_ct_canonical(p);
  const AmountMatrix& a = matrix_ntt();
  PolyVec<kAmountRows> out;
  for (std::size_t i = 0; i < kAmountRows; ++i) {
    Poly& t = out[i];
    for (std::size_t k = 0; k < kN; ++k) {
      // Six products of values below 2^28 sum to less than 2^59: one reduction per slot.
      std::uint64_t acc = 0;
      for (std::size_t j = 0; j < kAmountColumns; ++j) acc += a.at(i, j).coeffs[k] * v_hat[j].coeffs[k];
      t.coeffs[k] = barrett_reduce(acc);
    }
    invntt_ct_canonical(t);
  }
  return out;
}

PolyVec<kAmountRows> AmountCrs::mul_add(const PolyVec<kAmountColumns>& v, const PolyVec<kAmountRows>& e) const {
  PolyVec<kAmountRows> out = mul(v);
  polyvec_add_assign_ct_canonical(out, e);
  return out;
}

// ---- witness ----------------------------------------------------------------------------------

MlweAmountWitnessV5::MlweAmountWitnessV5(MlweAmountWitnessV5&& other) noexcept
    : witness(other.witness), error(other.error) {
  other.wipe();
}

MlweAmountWitnessV5& MlweAmountWitnessV5::operator=(MlweAmountWitnessV5&& other) noexcept {
  if (this != &other) {
    witness = other.witness;
    error = other.error;
    other.wipe();
  }
  return *this;
}

void MlweAmountWitnessV5::wipe() {
  witness.zeroize();
  error.zeroize();
}

std::ostream& operator<<(std::ostream& out, const MlweAmountWitnessV5&) {
  return out << "MlweAmountWitnessV5 { [REDACTED secret witness/error] }";
}

// ---- commitments ------------------------------------------------------------------------------

CommittedAmount mlwe_commit_amount_v5(const AmountCrs& crs, std::uint8_t role, std::uint32_t index,
                                      std::uint64_t amount) {
  return commit_amount(crs, kPublicBasisLabels, role, index, amount, std::nullopt);
}

PolyVec<kAmountRows> mlwe_commit_amount_vector_v5(const AmountCrs& crs, std::uint8_t role, std::uint32_t index,
                                                  std::uint64_t amount) {
  MlweAmountWitnessV5 opening;  // wiped when released
  return commit_vector(crs, kPublicBasisLabels, role, index, amount, std::nullopt, opening);
}

MlweAmountWitnessV5 mlwe_commit_amount_opening_v5(const AmountCrs& crs, std::uint8_t role, std::uint32_t index,
                                                  std::uint64_t amount) {
  MlweAmountWitnessV5 opening;
  open_amount(crs, kPublicBasisLabels, role, index, amount, std::nullopt, opening);
  return opening;
}

CommittedAmount mlwe_commit_amount_v5(std::uint8_t role, std::uint32_t index, std::uint64_t amount, SeedView crs_seed,
                                      common::ByteSpan context) {
  return mlwe_commit_amount_v5(AmountCrs::derive(crs_seed, context), role, index, amount);
}

CommittedAmount mlwe_commit_amount_v6_with_blinding_seed(const AmountCrs& crs, std::uint8_t role, std::uint32_t index,
                                                         std::uint64_t amount, SeedView blinding_seed) {
  return commit_amount(crs, kBlindedLabels, role, index, amount, blinding_seed);
}

CommittedAmount mlwe_commit_amount_v6_with_blinding_seed(std::uint8_t role, std::uint32_t index, std::uint64_t amount,
                                                         SeedView crs_seed, common::ByteSpan context,
                                                         SeedView blinding_seed) {
  return mlwe_commit_amount_v6_with_blinding_seed(AmountCrs::derive(crs_seed, context), role, index, amount,
                                                  blinding_seed);
}

Digest32 mlwe_amount_commitment_digest_v5(std::uint8_t role, std::uint32_t index, const PolyVec<kAmountRows>& c,
                                          const Digest32& crs_digest, SeedView crs_seed, common::ByteSpan context) {
  return digest_bytes_builder("mlwe.amount.commitment.digest")
      .prefixed_u8(role)
      .prefixed_u32(index)
      .prefixed(image_array(c))
      .prefixed(crs_digest)
      .prefixed(crs_seed)
      .prefixed(context)
      .finalize();
}

MurokErrorCode mlwe_amount_commitment_validate_v5(const MlweAmountCommitmentV5& record, SeedView crs_seed,
                                                  common::ByteSpan context) {
  if (!validate_polyvec_coeff_domain(record.commitment)) return MUROK_MP_ERR_INVALID_PROOF;
  if (mlwe_amount_crs_digest(crs_seed, context) != record.crs_digest) return MUROK_MP_ERR_INVALID_PROOF;
  const Digest32 digest = mlwe_amount_commitment_digest_v5(record.role, record.index, record.commitment,
                                                           record.crs_digest, crs_seed, context);
  if (digest != record.commitment_digest) return MUROK_MP_ERR_INVALID_PROOF;
  return MUROK_OK;
}

PolyVec<kAmountRows> mlwe_commitment_difference_v5(std::span<const MlweAmountCommitmentV5> inputs,
                                                   std::span<const MlweAmountCommitmentV5> outputs,
                                                   const MlweAmountCommitmentV5& fee) {
  PolyVec<kAmountRows> d;
  for (const auto& c : inputs) polyvec_add_assign_ct_canonical(d, c.commitment);
  for (const auto& c : outputs) polyvec_sub_assign_ct_canonical(d, c.commitment);
  polyvec_sub_assign_ct_canonical(d, fee.commitment);
  return d;
}

Digest32 mlwe_digest_commitment_list_v5(std::span<const MlweAmountCommitmentV5> list) {
  DigestBuilder h("Murok-MLWE-AmountCommitment-List-v5");
  h.u64(list.size());
  for (const auto& c : list) {
    std::array<std::uint8_t, 5 + kAmountRows * kPolyImageSize + 64> element;
    element[0] = c.role;
    common::store_le32(element.data() + 1, c.index);
    for (std::size_t i = 0; i < kAmountRows; ++i) write_image(c.commitment[i], element.data() + 5 + i * kPolyImageSize);
    std::uint8_t* tail = element.data() + 5 + kAmountRows * kPolyImageSize;
    std::copy(c.commitment_digest.begin(), c.commitment_digest.end(), tail);
    std::copy(c.crs_digest.begin(), c.crs_digest.end(), tail + 32);
    h.raw(element);
  }
  return h.finalize();
}

MlweAmountWitnessV5 mlwe_amount_witness_scaled_v5(const MlweAmountWitnessV5& w, std::uint64_t x) {
  const std::uint64_t scalar = barrett_reduce(x);
  // Branch-free: whether a secret polynomial is canonical selects by mask, not by a jump.
  auto scale = [scalar](const Poly& in, Poly& out) {
    std::uint64_t unreduced = 0;
    // Top bit set when c > q - 1: through the borrow of q - 1 - c below 2^63, through c itself above.
    for (std::uint64_t c : in.coeffs) unreduced |= (kQMinus1 - c) | c;
    const std::uint64_t bad_domain = std::uint64_t{1} - in.domain;  // top bit set when domain > 1
    const std::uint64_t keep = ~ct::mask_from_top_bit(unreduced | bad_domain);
    for (std::size_t k = 0; k < kN; ++k) out.coeffs[k] = mul_mod(in.coeffs[k], scalar) & keep;
    out.domain = static_cast<std::uint8_t>(in.domain & keep);
  };
  MlweAmountWitnessV5 out;
  for (std::size_t m = 0; m < kAmountColumns; ++m) scale(w.witness[m], out.witness[m]);
  for (std::size_t m = 0; m < kAmountRows; ++m) scale(w.error[m], out.error[m]);
  return out;
}

// ---- norms ------------------------------------------------------------------------------------

std::uint64_t mlwe_poly_norm_inf(const Poly& p) {
  std::uint64_t norm = 0;
  for (std::uint64_t c : p.coeffs) {
    const std::uint64_t m = centred_magnitude(c);
    norm = ct::max(norm, m);
  }
  return norm;
}

std::optional<u128> mlwe_poly_norm_l2_sq(const Poly& p) {
  if (!is_valid_coeff_operand(p)) return std::nullopt;
  u128 sum = 0;  // 256 squares below 2^53 each: no overflow
  for (std::uint64_t c : p.coeffs) {
    const std::uint64_t m = centred_magnitude(c);
    sum += u128{m} * m;
  }
  return sum;
}

}  // namespace murok::lattice
