/*
 * Times building and checking an inner-product opening of several linear forms over one vector,
 * and committing to the vector itself. All three benchmarks read one constant input set, generated
 * on first use from a fixed seed, so runs are comparable.
 */
#include <benchmark/benchmark.h>

#include <vector>

#include "murokcore/lattice/vector_commitment.h"
#include "murokcore/lattice/vector_commitment_ipa.h"

namespace {

using namespace murok::lattice;
using namespace murok::lattice::vector_commitment;

// 64 entries and 5 forms, the shape of the c-bit hidden-vector argument.
struct IpaInputs {
  std::vector<Entry> entries;
  std::vector<std::vector<std::uint64_t>> forms;
  std::vector<Entry> claimed;
  Digest32 root_digest{};
  Digest32 statement_digest{};
  common::Bytes domain = {'b', 'e', 'n', 'c', 'h'};

  IpaInputs() {
    std::uint64_t state = 7;
    // A linear congruential step that relies on unsigned wraparound modulo 2^64. The shift drops
    // the 11 low bits, the least random ones, leaving a 53-bit value that callers reduce below kQ.
    auto next = [&] { return (state = state * 6364136223846793005ULL + 1442695040888963407ULL) >> 11; };
    entries.resize(64);
    for (Entry& e : entries)
      for (Poly& p : e.polys)
        for (auto& c : p.coeffs) c = next() % kQ;
    forms.assign(5, std::vector<std::uint64_t>(64));
    for (auto& form : forms)
      for (auto& c : form) c = next() % kQ;
    // Needs the entries and forms already filled: claim i is form i evaluated over the 64 entries,
    // giving five claims in form order.
    for (const auto& form : forms) claimed.push_back(*linear_eval_v12(entries, form));
    root_digest.fill(1);
    statement_digest.fill(2);
  }
};

const IpaInputs& inputs() {
  static const IpaInputs i;
  return i;
}

void BM_IpaBuild64x5(benchmark::State& state) {
  const IpaInputs& in = inputs();
  for (auto _ : state)
    benchmark::DoNotOptimize(build_polyvec_multi_opening_ipa_v13_with_domain(
        in.entries, in.forms, in.claimed, in.root_digest, in.statement_digest, in.domain));
}
BENCHMARK(BM_IpaBuild64x5)->Unit(benchmark::kMillisecond);

void BM_IpaVerify64x5(benchmark::State& state) {
  const IpaInputs& in = inputs();
  const auto proof = *build_polyvec_multi_opening_ipa_v13_with_domain(in.entries, in.forms, in.claimed,
                                                                      in.root_digest, in.statement_digest, in.domain);
  // The builder takes the bare domain, but the checker takes a context derived from it and the
  // use-site label, so both must start from the same domain.
  const common::Bytes context = ipa_context_with_domain_label_v13(kHiddenVectorIpaUseSite, in.domain);
  for (auto _ : state)
    benchmark::DoNotOptimize(check_polyvec_multi_opening_ipa_v13(proof, in.forms, in.claimed, in.root_digest,
                                                                 in.statement_digest, context));
}
BENCHMARK(BM_IpaVerify64x5)->Unit(benchmark::kMillisecond);

void BM_VectorRootCommit64(benchmark::State& state) {
  const IpaInputs& in = inputs();
  // The statement digest comes first here, whereas the opening calls take the root digest first;
  // both have the same type, so a swap would still compile.
  const CommitmentStatement statement{in.statement_digest, in.root_digest, in.domain};
  for (auto _ : state) benchmark::DoNotOptimize(commit_polyvec_vector_v12(in.entries, statement));
}
BENCHMARK(BM_VectorRootCommit64)->Unit(benchmark::kMillisecond);

}  // namespace
