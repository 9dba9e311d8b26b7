#pragma once
// The wallet's read-only view of the chain's global set of native outputs, numbered from 0 in the
// order the chain created them (the gidx): over the local chain state of a data directory, or over a
// node's JSON-RPC interface. Each source holds only a pointer to what the caller owns.

#include <cstdint>
#include <optional>
#include <vector>

#include "common/error.h"
#include "tarvel/protocol/muroknative/tx_types.h"

namespace tarvel::chain {
class Chain;
}
namespace tarvel::rpcclient {
class Client;
}

namespace tarvel::wallet {

// One global output and where the chain created it.
struct OutputRecord {
  std::uint64_t gidx = 0;
  std::uint64_t height = 0;
  muroknative::Hash32 txid{};
  std::uint32_t vout = 0;
  muroknative::TxOutMurokNative output{};
  bool operator==(const OutputRecord&) const = default;
};

struct OutputRange {
  std::vector<OutputRecord> records;  // ascending gidx
  std::uint64_t total = 0;            // the source's output count
};

class OutputSource {
 public:
  virtual ~OutputSource() = default;
  // The number of outputs; valid indexes are 0 to count - 1.
  virtual common::Result<std::uint64_t> get_out_count() = 0;
  // The output at `gidx`; nullopt when there is none.
  virtual common::Result<std::optional<OutputRecord>> get_output_record(std::uint64_t gidx) = 0;
  // At most `limit` records at or above `start` in ascending order (limit 0: up to the end).
  virtual common::Result<OutputRange> get_outputs_range(std::uint64_t start, std::uint64_t limit) = 0;
};

// Over the chain's native output set. Errors: "muroknative chainstate unavailable" without a chain,
// the output set's. A missing index inside a range is skipped and does not count towards the limit.
class ChainOutputSource final : public OutputSource {
 public:
  explicit ChainOutputSource(chain::Chain* chain) : chain_(chain) {}
  common::Result<std::uint64_t> get_out_count() override;
  common::Result<std::optional<OutputRecord>> get_output_record(std::uint64_t gidx) override;
  common::Result<OutputRange> get_outputs_range(std::uint64_t start, std::uint64_t limit) override;

 private:
  chain::Chain* chain_;
};

// Over a node's JSON-RPC interface; each call runs under the client's time-out. An index the node
// refuses with -32602 is absent. Errors: "nil rpc client", the client's.
class RpcOutputSource final : public OutputSource {
 public:
  explicit RpcOutputSource(const rpcclient::Client* client) : client_(client) {}
  common::Result<std::uint64_t> get_out_count() override;
  common::Result<std::optional<OutputRecord>> get_output_record(std::uint64_t gidx) override;
  common::Result<OutputRange> get_outputs_range(std::uint64_t start, std::uint64_t limit) override;

 private:
  const rpcclient::Client* client_;
};

}  // namespace tarvel::wallet
