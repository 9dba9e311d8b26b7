/*
 * Answers questions about native outputs and spent key images in the wallet's own record types,
 * either by reading the chain's ring state or by asking a node and converting its reply. The chain
 * source builds a range from single lookups, one index at a time, while the node source sends one
 * request for it. Key image answers line up with the question by position alone, so a node's reply
 * is checked entry by entry before it is passed on.
 */
#include "tarvel/wallet/sync/output_source.h"

#include "common/hex.h"
#include "tarvel/node/rpcclient/client.h"
#include "tarvel/state/chain/chain.h"

namespace tarvel::wallet {
namespace {

OutputRecord from_rpc(rpcclient::OutputRecord record) {
  // The txid comes from the already decoded txid32, so this conversion has no failure path.
  return OutputRecord{record.gidx, record.height, record.txid32, record.vout, std::move(record.output)};
}

// The node's answer for `asked`, checked to be about that key image; nullopt when not spent.
common::Result<std::optional<KeyImageSpend>> from_rpc(const rpcclient::KeyImageStatus& status,
                                                      const muroknative::Hash32& asked) {
  muroknative::Hash32 named{};
  if (!common::from_hex_into(status.key_image, named) || named != asked) {
    return common::fail("bad key image status answer");
  }
  // Tested only after the key image matched, so even "not spent" must be about the right one;
  // otherwise a spent output could pass as free.
  if (!status.spent) return std::nullopt;
  KeyImageSpend spend{.height = status.height};
  // An empty txid is accepted and leaves the zero txid, the form for a spend known by presence
  // alone.
  if (!status.txid.empty() && !common::from_hex_into(status.txid, spend.txid)) {
    return common::fail("bad key image status answer");
  }
  return spend;
}

}  // namespace

common::Result<std::uint64_t> ChainOutputSource::get_out_count() {
  if (chain_ == nullptr) return common::fail("muroknative chainstate unavailable");
  return chain_->ring_state().outputs().out_count();
}

common::Result<std::optional<OutputRecord>> ChainOutputSource::get_output_record(std::uint64_t gidx) {
  if (chain_ == nullptr) return common::fail("muroknative chainstate unavailable");
  auto stored = chain_->ring_state().outputs().get_output(gidx);
  if (!stored) return std::unexpected(stored.error());
  // A failed read is an error, but a missing index is a successful result holding an empty
  // optional.
  if (!*stored) return std::nullopt;
  return OutputRecord{gidx, (*stored)->meta.height, (*stored)->meta.txid, (*stored)->meta.vout,
                      std::move((*stored)->out)};
}

common::Result<OutputRange> ChainOutputSource::get_outputs_range(std::uint64_t start, std::uint64_t limit) {
  // Read once, so the loop bound and the reported total agree.
  auto total = get_out_count();
  if (!total) return std::unexpected(total.error());
  OutputRange range{{}, *total};
  // Limit 0 becomes the count left: start 2 of 5 gives 3. A start at or past the end gives 0,
  // where the unsigned subtraction could wrap.
  if (limit == 0) limit = start < *total ? *total - start : 0;
  // The limit counts records found, not indexes tried: start 1, limit 2 with index 2 missing
  // returns 1 and 3.
  for (std::uint64_t gidx = start; gidx < *total && range.records.size() < limit; ++gidx) {
    auto record = get_output_record(gidx);
    if (!record) return std::unexpected(record.error());
    if (*record) range.records.push_back(std::move(**record));
  }
  return range;
}

common::Result<std::vector<std::optional<KeyImageSpend>>> ChainOutputSource::get_key_image_spends(
    std::span<const muroknative::Hash32> key_images) {
  if (chain_ == nullptr) return common::fail("muroknative chainstate unavailable");
  std::vector<std::optional<KeyImageSpend>> spends;
  spends.reserve(key_images.size());
  for (const muroknative::Hash32& key_image : key_images) {
    auto entry = chain_->ring_state().key_images().lookup(key_image);
    if (!entry) return std::unexpected(entry.error());
    if (!entry->spent) {
      spends.emplace_back();
    } else if (entry->native) {
      spends.push_back(KeyImageSpend{entry->native->height, entry->native->txid});
    } else {
      // A present but zeroed spend, distinct from the empty optional above that means not spent.
      spends.push_back(KeyImageSpend{});
    }
  }
  return spends;
}

common::Result<std::uint64_t> RpcOutputSource::get_out_count() {
  if (client_ == nullptr) return common::fail("nil rpc client");
  auto count = client_->get_murok_native_out_count();
  if (!count) return std::unexpected(count.error().error);
  return *count;
}

common::Result<std::optional<OutputRecord>> RpcOutputSource::get_output_record(std::uint64_t gidx) {
  auto record = rpcclient::find_output_by_gidx(client_, gidx);
  if (!record) return std::unexpected(record.error());
  if (!*record) return std::nullopt;
  return from_rpc(std::move(**record));
}

common::Result<OutputRange> RpcOutputSource::get_outputs_range(std::uint64_t start, std::uint64_t limit) {
  if (client_ == nullptr) return common::fail("nil rpc client");
  auto answer = client_->get_outputs_range(start, limit);
  if (!answer) return std::unexpected(answer.error().error);
  // Total and records come from the same reply, so no second request is needed.
  OutputRange range{{}, answer->total_outs};
  range.records.reserve(answer->outputs.size());
  for (rpcclient::OutputRecord& record : answer->outputs) range.records.push_back(from_rpc(std::move(record)));
  return range;
}

common::Result<std::vector<std::optional<KeyImageSpend>>> RpcOutputSource::get_key_image_spends(
    std::span<const muroknative::Hash32> key_images) {
  if (client_ == nullptr) return common::fail("nil rpc client");
  auto answer = client_->get_key_image_status(key_images);
  if (!answer) return std::unexpected(answer.error().error);
  // Must precede the loop, which indexes the answer by the question's positions and would run past
  // the end of a shorter one.
  if (answer->key_images.size() != key_images.size()) return common::fail("bad key image status answer");
  std::vector<std::optional<KeyImageSpend>> spends;
  spends.reserve(key_images.size());
  for (std::size_t i = 0; i < key_images.size(); ++i) {
    auto spend = from_rpc(answer->key_images[i], key_images[i]);
    if (!spend) return std::unexpected(spend.error());
    // The inner optional is pushed even when empty, which keeps one entry per key image.
    spends.push_back(*spend);
  }
  return spends;
}

}  // namespace tarvel::wallet
