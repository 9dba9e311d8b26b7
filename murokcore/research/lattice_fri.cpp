/*
 * Commits to a 256-coefficient polynomial and folds it to a single value. Each root yields the
 * challenge for the next fold, and the folded polynomial yields the next root, so the layers can
 * only be computed in order. A transfer trace enters by being laid out as such a polynomial, and
 * the carrier class forwards to the same free functions.
 */
#include "murokcore/research/lattice_fri.h"

#include "murokcore/lattice/modq.h"

namespace murok::research {

using namespace proofs;

using lattice::kN;
using lattice::kQ;
using lattice::Poly;

namespace {

// Zero is replaced by 1 because a zero challenge would drop the odd-indexed values from the fold.
std::uint64_t fold_challenge(const Digest& root, std::uint64_t layer) {
  const Digest d = DigestBuilder(kLatticeFriChallengeLabel).prefixed("fold").raw(root).u64(layer).finalize();
  const std::uint64_t e = common::load_le64(d.data()) % kQ;
  return e == 0 ? 1 : e;
}

}  // namespace

Digest commit_poly_v19(common::ByteSpan label, const Poly& p, common::ByteSpan context) {
  return DigestBuilder(kLatticeFriCommitLabel).prefixed(label).prefixed(context).raw(lattice::to_bytes(p)).finalize();
}

TraceFriProofV19 prove_trace_fri_v19(const Poly& p, std::uint64_t open_tag, common::ByteSpan context) {
  TraceFriProofV19 proof;
  proof.trace_root = commit_poly_v19(common::as_bytes(std::string_view("trace")), p, context);
  Poly current = p;  // the values live in the first `length` coefficients
  Digest root = proof.trace_root;
  // Lengths 256 down to 2 give 8 layers. The last pass also commits the one-value polynomial, but
  // that root is not listed; final_value stands for it.
  for (std::size_t length = kN, layer = 0; length > 1; length /= 2, ++layer) {
    proof.layers.push_back({root, static_cast<std::uint32_t>(length)});
    const std::uint64_t e = fold_challenge(root, layer);
    Poly next;
    // The reductions matter for the first layer, whose coefficients come from the caller as
    // stored.
    for (std::size_t i = 0; i < length / 2; ++i)
      next.coeffs[i] = lattice::add_mod(current.coeffs[2 * i] % kQ, lattice::mul_mod(e, current.coeffs[2 * i + 1] % kQ));
    root = commit_poly_v19(common::as_bytes(std::string_view("fri.layer")), next, context);
    current = next;
  }
  proof.final_value = current.coeffs[0];

  DigestBuilder d(kLatticeFriProofDigestLabel);
  // The tag enters here only, so it changes neither roots nor final_value.
  d.raw(proof.trace_root).u64(open_tag);
  for (const FriLayerV19& layer : proof.layers) d.u32(layer.length).raw(layer.root);
  proof.proof_digest = d.u64(proof.final_value).finalize();
  return proof;
}

Expected<Poly> arithmetize_transfer_trace_v19(const TransferTraceV19& trace) {
  const std::size_t entries = trace.inputs.size() + trace.outputs.size() + trace.small_values.size();
  // put does not check its position, so this bound protects the array: 252 entries, two counts and
  // two words fill exactly 256 coefficients.
  if (entries > kMaxTraceListEntries) return std::unexpected(MUROK_MP_ERR_INVALID_ARG);
  Poly p;
  std::size_t pos = 0;
  const auto put = [&](std::uint64_t v) { p.coeffs[pos++] = v % kQ; };
  put(trace.inputs.size());
  for (std::uint64_t v : trace.inputs) put(v);
  put(trace.outputs.size());
  for (std::uint64_t v : trace.outputs) put(v);
  put(trace.word_a);
  for (std::uint16_t v : trace.small_values) put(v);
  put(trace.word_b);
  return p;
}

// The label differs from the "trace" used by open, so this digest is not the proof's trace_root.
Digest ModuleSisFriCarrierV19::commit(const Poly& p, common::ByteSpan context) const {
  return commit_poly_v19(common::as_bytes(std::string_view("module-sis-fri.trace")), p, context);
}

TraceFriProofV19 ModuleSisFriCarrierV19::open(const Poly& p, std::uint64_t open_tag, common::ByteSpan context) const {
  return prove_trace_fri_v19(p, open_tag, context);
}

}  // namespace murok::research
