// A private transfer through the C interface as the node and the wallet call it, with the consensus
// configuration bound: generation from a wallet-shaped request (murok_transfer_proof_gen) and
// verification of its artifact (murok_verify_transfer_tx). The first argument is the number of
// outputs of the one input: 2, the wallet's shape, and 9, the most whose artifact fits the chain's
// 8 MiB cap (10 outputs take 8.5 MB); the second the proof threads (murok_set_proof_threads).
// Targets for 2 outputs: verification within 50 ms on one thread and 30 ms on four, generation
// within 500 ms on one thread and 250 ms on four.
// Counter "artifact_bytes": the size of the artifact.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>

#include "murokcore/ffi/wallet_request_test_support.h"

namespace {

using murok_test::Bytes;

struct BoundTransfer {
  Bytes config;  // the consensus configuration its proofs are bound to
  Bytes request;
  Bytes artifact;
  Bytes verify_request;
};

// Binds the library to `config` in production mode. Other benchmarks of the same run bind their
// own configuration, so every run binds this one again before it times anything.
void bind_configuration(const Bytes& config) {
  if (murok_global_init() != MUROK_OK) std::abort();
  murok_test::library_result([&](MurokByteBuffer* out) { return murok_load_crs(config.data(), config.size(), out); });
  if (murok_set_runtime_mode(MUROK_RUNTIME_MODE_PQPROD) != MUROK_OK) std::abort();
}

// The request of a transfer to `outputs` receivers, generated once with the configuration bound,
// and the verification request of its artifact.
const BoundTransfer& bound_transfer(std::size_t outputs) {
  static std::map<std::size_t, BoundTransfer> transfers;
  if (auto it = transfers.find(outputs); it != transfers.end()) return it->second;
  std::vector<std::uint64_t> amounts(outputs, 1000);
  const murok_test::WalletTransfer wallet =
      murok_test::make_wallet_transfer(11, murok_test::recipient_keys(), 1000 * outputs + 25, amounts);
  BoundTransfer t;
  t.config = murok_test::crs_config(wallet.crs);
  bind_configuration(t.config);
  t.request = wallet.request();
  const Bytes response = murok_test::library_result(
      [&](MurokByteBuffer* out) { return murok_transfer_proof_gen(t.request.data(), t.request.size(), out); });
  t.artifact = murok_test::bytes_field(response, 10);
  t.verify_request = murok_test::ProtoWriter()
                         .varint(1, 1)
                         .varint(2, wallet.crs.network_id)
                         .varint(3, wallet.crs.parameter_set)
                         .bytes(4, murok_test::fixed32(wallet.crs.crs_id))
                         .bytes(10, t.artifact)
                         .varint(20, wallet.statement_word);
  return transfers.emplace(outputs, std::move(t)).first->second;
}

// Times one export over the bound transfer's request of the benchmark's output count.
template <auto Export>
void run_export(benchmark::State& state, Bytes BoundTransfer::*request) {
  const BoundTransfer& t = bound_transfer(std::size_t(state.range(0)));
  bind_configuration(t.config);
  const Bytes& input = t.*request;
  if (murok_set_proof_threads(std::int32_t(state.range(1))) != MUROK_OK) std::abort();
  for (auto _ : state) {
    MurokByteBuffer out{};
    if (Export(input.data(), input.size(), &out) != MUROK_OK) std::abort();
    murok_free_byte_buffer(&out);
  }
  state.counters["artifact_bytes"] = double(t.artifact.size());
  if (murok_set_proof_threads(1) != MUROK_OK) std::abort();
}

// Both output counts on one thread, the wallet's shape on four as well.
void shapes(benchmark::internal::Benchmark* b) { b->Args({2, 1})->Args({2, 4})->Args({9, 1})->UseRealTime(); }

void BM_TransferExportGenerate(benchmark::State& state) {
  run_export<murok_transfer_proof_gen>(state, &BoundTransfer::request);
}
BENCHMARK(BM_TransferExportGenerate)->Apply(shapes)->Unit(benchmark::kMillisecond);

void BM_TransferExportVerify(benchmark::State& state) {
  run_export<murok_verify_transfer_tx>(state, &BoundTransfer::verify_request);
}
BENCHMARK(BM_TransferExportVerify)->Apply(shapes)->Unit(benchmark::kMillisecond);

}  // namespace
