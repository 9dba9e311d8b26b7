// The registry of compiled snapshot checkpoints. It lives in a library of its own, linked whole into
// every program, together with the generated checkpoints_embedded*.cpp files: their registrations are
// static initialisers that nothing references, which a plain archive link would drop.

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/hex.h"
#include "tarvel/protocol/params/chain_params.h"

namespace tarvel::params {

namespace {

// A function-local table, so registrations from other translation units never run before it exists.
std::vector<SnapshotCheckpoint>& registry() {
  static std::vector<SnapshotCheckpoint> entries;
  return entries;
}

hash::Hash decode_or_abort(std::string_view hex, std::string_view what, std::int64_t height) {
  hash::Hash out{};
  if (hex.size() != 2 * out.size() || !common::from_hex_into(hex, out)) {
    std::fprintf(stderr, "compiled snapshot checkpoint at height %lld: %.*s is not 64 hex digits\n",
                 static_cast<long long>(height), static_cast<int>(what.size()), what.data());
    std::abort();
  }
  return out;
}

}  // namespace

std::span<const SnapshotCheckpoint> compiled_snapshot_checkpoints() { return registry(); }

bool register_snapshot_checkpoint(std::string_view network, std::int64_t height, std::string_view best_hash_hex,
                                  std::string_view utxo_set_hash_hex) {
  registry().push_back({network, height,
                        {decode_or_abort(best_hash_hex, "best hash", height),
                         decode_or_abort(utxo_set_hash_hex, "utxo set hash", height)}});
  return true;
}

}  // namespace tarvel::params
