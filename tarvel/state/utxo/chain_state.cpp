#include "tarvel/state/utxo/chain_state.h"

#include <cstring>
#include <unordered_set>
#include <vector>

#include "tarvel/state/dbkeys/keys.h"
#include "tarvel/state/script/verify_input.h"
#include "tarvel/state/utxo/subsidy.h"

namespace tarvel::utxo {

namespace {

// Sums of output and input values. Each value is at most the ceiling (below 2^63), and a block
// holds far fewer than 2^64 of them, so 128 bits never overflow: a transaction whose outputs add
// up past 2^63 is refused for what it is instead of wrapping into a small or negative total.
using Sum = __int128;

struct OutPointHash {
  std::size_t operator()(const wire::OutPoint& point) const {
    std::uint64_t bits;
    std::memcpy(&bits, point.hash.data(), sizeof bits);  // txids are uniform hashes
    return std::size_t(bits ^ (std::uint64_t(point.index) * 0x9E3779B97F4A7C15ull));
  }
};

// Input script checks of a block, queued while its cheap checks run and executed once they all
// passed.
class BatchVerifier {
 public:
  BatchVerifier(std::span<const wire::TxV1> txs, const std::vector<UndoItem>& spent) : txs_(txs), spent_(spent) {}

  // Queues the check of input `input` of txs[tx] against the spent output spent[undo_index].
  void add_verify_input(std::size_t tx, std::size_t input, std::size_t undo_index) {
    checks_.push_back({tx, input, undo_index});
  }

  // Runs the checks in queue order; the first failure is returned unchanged.
  common::Status run(const params::ChainParams& params, std::int64_t height) const {
    for (const Check& check : checks_) {
      const Entry& spent = spent_[check.undo_index].entry;
      auto verified = script::verify_input(params, height, txs_[check.tx], check.input, spent.out.value,
                                           spent.out.script_pub_key);
      if (!verified) return verified;
    }
    return {};
  }

 private:
  struct Check {
    std::size_t tx, input, undo_index;
  };
  std::span<const wire::TxV1> txs_;
  const std::vector<UndoItem>& spent_;
  std::vector<Check> checks_;
};

bool assume_valid_covers(const params::ChainParams& params, std::int64_t height) {
  return params.assume_valid && params.assume_valid_height > 0 && height <= params.assume_valid_height;
}

}  // namespace

common::Result<std::optional<Entry>> ChainState::get(const hash::Hash& txid, std::uint32_t vout) const {
  auto stored = db_.get(dbkeys::utxo(txid, vout));
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::nullopt;
  auto entry = decode_entry(**stored);
  if (!entry) return std::unexpected(entry.error());
  return std::move(*entry);
}

common::Result<ConnectBatch> ChainState::build_connect_batch(std::int64_t height, std::span<const wire::TxV1> txs,
                                                             const hash::Hash& block_hash) const {
  if (txs.empty()) return common::fail("empty block");
  if (!txs[0].is_coinbase()) return common::fail("first tx must be coinbase");

  const std::int64_t ceiling = value_ceiling(params_);
  ConnectBatch result;
  std::unordered_set<wire::OutPoint, OutPointHash> spent_here;
  std::vector<UndoItem> undo_items;
  BatchVerifier verifier(txs, undo_items);
  Sum fees = 0;
  Sum coinbase_total = 0;

  for (std::size_t j = 0; j < txs.size(); ++j) {
    const wire::TxV1& tx = txs[j];
    const hash::Hash txid = tx.txid();
    Sum output_total = 0;
    for (const wire::TxOut& out : tx.tx_out) {
      if (out.value < 0 || out.value > ceiling) return common::fail("bad output value");
      output_total += out.value;
    }
    if (j == 0) {
      coinbase_total = output_total;
    } else {
      Sum input_total = 0;
      for (std::size_t i = 0; i < tx.tx_in.size(); ++i) {
        const wire::OutPoint& point = tx.tx_in[i].previous_out_point;
        if (!spent_here.insert(point).second) return common::fail("double spend in block");
        auto entry = get(point.hash, point.index);
        if (!entry) return std::unexpected(entry.error());
        if (!*entry) return common::fail("missing utxo");
        if ((*entry)->coinbase && height - (*entry)->height < std::int64_t(params_.coinbase_maturity)) {
          return common::fail("coinbase not matured");
        }
        verifier.add_verify_input(j, i, undo_items.size());
        if (shadow_ != nullptr) {
          const script::ShadowRingReport report = script::shadow_verify_hybrid_ring(tx, i);
          if (report.ring_members != 0) {
            shadow_->record_ring_verify(report.ring_members, std::uint64_t(report.elapsed.count()),
                                        report.outcome.has_value() && report.verified);
          }
        }
        input_total += (*entry)->out.value;
        result.batch.del(dbkeys::utxo(point.hash, point.index));
        undo_items.push_back({point.hash, point.index, std::move(**entry)});
      }
      const Sum fee = input_total - output_total;
      if (fee < 0) return common::fail("negative fee");
      fees += fee;
    }
    for (std::uint32_t l = 0; l < tx.tx_out.size(); ++l) {
      const Entry created{tx.tx_out[l], height, j == 0};
      result.batch.put(dbkeys::utxo(txid, l), encode_entry(created));
    }
  }

  if (!assume_valid_covers(params_, height)) {
    if (auto verified = verifier.run(params_, height); !verified) return std::unexpected(verified.error());
  }
  if (coinbase_total > Sum(block_subsidy(params_, height)) + fees) return common::fail("coinbase pays too much");

  result.batch.put(dbkeys::undo(height, block_hash), encode_undo(undo_items));
  // Fees are bounded by the values of distinct unspent outputs, which all the money ever minted
  // bounds in turn, so they fit.
  result.fees = std::int64_t(fees);
  return result;
}

common::Result<store::Batch> ChainState::build_disconnect_batch(std::int64_t height, std::span<const wire::TxV1> txs,
                                                                const hash::Hash& block_hash) const {
  const common::Bytes undo_key = dbkeys::undo(height, block_hash);
  const common::Bytes legacy_key = dbkeys::legacy_undo(block_hash);
  auto stored = db_.get(undo_key);
  if (stored && !*stored) stored = db_.get(legacy_key);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return common::fail("missing undo");
  auto items = decode_undo(**stored);
  if (!items) return std::unexpected(items.error());

  store::Batch batch;
  for (auto tx = txs.rbegin(); tx != txs.rend(); ++tx) {
    const hash::Hash txid = tx->txid();
    for (std::uint32_t l = 0; l < tx->tx_out.size(); ++l) batch.del(dbkeys::utxo(txid, l));
  }
  // Puts win over deletes in a batch, so an output both created and restored survives.
  for (const UndoItem& item : *items) batch.put(dbkeys::utxo(item.txid, item.vout), encode_entry(item.entry));
  batch.del(undo_key);
  batch.del(legacy_key);
  return batch;
}

}  // namespace tarvel::utxo
