#pragma once
// The wallet's read-only view of the chain's global set of native outputs, numbered from 0 in the
// order the chain created them (the gidx), and of the key images the chain holds as spent: over the
// local chain state of a data directory, or over a node's JSON-RPC interface. Each source holds only
// a pointer to what the caller owns.

#include <cstdint>
#include <optional>
#include <span>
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

// The most key images one question to a source may name (the node's limit per request).
inline constexpr std::size_t kMaxKeyImagesPerQuery = 1000;

// Where the chain spent a key image: the height of the block and the spending transaction. Both are
// zero for a spend the chain records without them (presence alone says spent).
struct KeyImageSpend {
  std::uint64_t height = 0;
  muroknative::Hash32 txid{};
  bool operator==(const KeyImageSpend&) const = default;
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
  // One answer per key image, in the order asked: the chain's spend, or nullopt when the chain has
  // not spent it. REQUIRES: at most kMaxKeyImagesPerQuery key images.
  virtual common::Result<std::vector<std::optional<KeyImageSpend>>> get_key_image_spends(
      std::span<const muroknative::Hash32> key_images) = 0;
};

// Over the chain's native output set. Errors: "muroknative chainstate unavailable" without a chain,
// the output set's. A missing index inside a range is skipped and does not count towards the limit.
class ChainOutputSource final : public OutputSource {
 public:
  explicit ChainOutputSource(chain::Chain* chain) : chain_(chain) {}
  common::Result<std::uint64_t> get_out_count() override;
  common::Result<std::optional<OutputRecord>> get_output_record(std::uint64_t gidx) override;
  common::Result<OutputRange> get_outputs_range(std::uint64_t start, std::uint64_t limit) override;
  // From the chain's key-image set; an entry that is not a native spend's has no height or txid.
  common::Result<std::vector<std::optional<KeyImageSpend>>> get_key_image_spends(
      std::span<const muroknative::Hash32> key_images) override;

 private:
  chain::Chain* chain_;
};

// Over a node's JSON-RPC interface; each call runs under the client's time-out. An index the node
// refuses with -32602 is absent. Key images are asked with "getmuroknativekeyimagestatus". Errors:
// "nil rpc client", the client's, "bad key image status answer" (an answer that is not one record
// per key image asked, in order, or whose txid is not 64 hex digits).
class RpcOutputSource final : public OutputSource {
 public:
  explicit RpcOutputSource(const rpcclient::Client* client) : client_(client) {}
  common::Result<std::uint64_t> get_out_count() override;
  common::Result<std::optional<OutputRecord>> get_output_record(std::uint64_t gidx) override;
  common::Result<OutputRange> get_outputs_range(std::uint64_t start, std::uint64_t limit) override;
  common::Result<std::vector<std::optional<KeyImageSpend>>> get_key_image_spends(
      std::span<const muroknative::Hash32> key_images) override;

 private:
  const rpcclient::Client* client_;
};

}  // namespace tarvel::wallet
