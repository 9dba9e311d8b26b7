#pragma once
// Tests only: an output source over a list of records and a table of spent key images that counts
// its calls, a chain of such records, and a scripted trial decryption that owns the outputs marked
// as the wallet's.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tarvel/protocol/params/chain_params.h"
#include "tarvel/protocol/params/env_guard.h"
#include "tarvel/wallet/keys/wallet_file.h"
#include "tarvel/wallet/sync/sync.h"

namespace tarvel::wallet::testing {

inline constexpr std::uint8_t kOurs = 0xAA;  // the scripted scan owns outputs whose commitment starts so

// A ring wallet made in `dir` on mainnet's parameters from 32 bytes of `entropy`.
inline void create_wallet(const std::filesystem::path& dir, std::uint8_t entropy) {
  static const params::ChainParams mainnet = *params::active(params::empty_env());
  auto created = create_ring_wallet_from_entropy(dir, &mainnet, common::Bytes(32, entropy));
  ASSERT_TRUE(created) << created.error().message();
}

// A source over a list of records, counting its calls; `holes` are indexes it does not have.
// `spent` holds the chain's spent key images; `key_image_failure`, when set, fails their questions.
class ListSource final : public OutputSource {
 public:
  std::vector<OutputRecord> records;
  std::set<std::uint64_t> holes;
  std::map<Hash32, KeyImageSpend> spent;
  std::optional<std::string> key_image_failure;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> range_calls;
  std::vector<std::uint64_t> record_calls;
  std::vector<std::vector<Hash32>> key_image_calls;

  common::Result<std::uint64_t> get_out_count() override { return records.size(); }
  common::Result<std::optional<OutputRecord>> get_output_record(std::uint64_t gidx) override {
    record_calls.push_back(gidx);
    if (gidx >= records.size() || holes.contains(gidx)) return std::nullopt;
    return records[gidx];
  }
  common::Result<OutputRange> get_outputs_range(std::uint64_t start, std::uint64_t limit) override {
    range_calls.emplace_back(start, limit);
    OutputRange range{{}, records.size()};
    for (std::uint64_t gidx = start; gidx < records.size() && range.records.size() < limit; ++gidx) {
      if (!holes.contains(gidx)) range.records.push_back(records[gidx]);
    }
    return range;
  }
  common::Result<std::vector<std::optional<KeyImageSpend>>> get_key_image_spends(
      std::span<const Hash32> key_images) override {
    key_image_calls.emplace_back(key_images.begin(), key_images.end());
    if (key_image_failure) return common::fail(common::Error(*key_image_failure));
    std::vector<std::optional<KeyImageSpend>> answers;
    for (const Hash32& key_image : key_images) {
      if (const auto found = spent.find(key_image); found != spent.end()) {
        answers.emplace_back(found->second);
      } else {
        answers.emplace_back();
      }
    }
    return answers;
  }
};

// `count` outputs at heights gidx + 1, one transaction each; `tx_salt` tells two chains apart.
inline std::vector<OutputRecord> chain_of(std::size_t count, std::uint8_t tx_salt = 0) {
  std::vector<OutputRecord> made;
  for (std::uint64_t gidx = 0; gidx < count; ++gidx) {
    OutputRecord r;
    r.gidx = gidx;
    r.height = gidx + 1;
    r.txid = {std::uint8_t(gidx), tx_salt, 0x7D};
    r.output.commitment = {std::uint8_t(0x10 + gidx)};
    made.push_back(r);
  }
  return made;
}

inline void make_ours(OutputRecord& r) { r.output.commitment[0] = kOurs; }

// The key image the scripted scan gives the output at `gidx`.
inline Hash32 scripted_key_image(std::uint64_t gidx) { return {0x4B, std::uint8_t(gidx), std::uint8_t(gidx >> 8)}; }

// Owns outputs marked kOurs (each with its scripted key image), records what it was asked, and
// fails at `fail_at`.
struct ScriptedScan final : OutputScan {
  struct Call {
    std::uint64_t gidx;
    std::vector<std::uint32_t> sibling_vouts;
  };
  std::vector<Call>* calls;
  std::optional<std::uint64_t> fail_at;

  common::Result<std::vector<OwnedOutput>> scan(const OutputRecord& record, std::span<const std::uint32_t> vouts,
                                                std::span<const muroknative::TxOutMurokNative>) override {
    calls->push_back({record.gidx, {vouts.begin(), vouts.end()}});
    if (fail_at == record.gidx) return common::fail("scripted scan failure");
    if (record.output.commitment[0] != kOurs) return std::vector<OwnedOutput>{};
    OwnedOutput owned;
    owned.gidx = record.gidx;
    owned.txid = record.txid;
    owned.amount = 5'000'000'000;
    owned.commitment = record.output.commitment;
    const Hash32 key_image = scripted_key_image(record.gidx);
    owned.key_image.assign(key_image.begin(), key_image.end());
    return std::vector<OwnedOutput>{std::move(owned)};
  }
};

}  // namespace tarvel::wallet::testing
