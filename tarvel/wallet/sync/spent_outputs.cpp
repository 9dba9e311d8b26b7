#include "tarvel/wallet/sync/spent_outputs.h"

#include <algorithm>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "tarvel/wallet/scanner/scanner.h"
#include "tarvel/wallet/send/journal.h"

namespace tarvel::wallet {
namespace {

// The key image of an output as the store gives it: the stored one, or the one its spend secret
// derives (`derived` set); nullopt for one that is not a version-3 key image, or has nothing to
// derive one from, or a secret the library refuses (no spend of it can exist).
std::optional<Hash32> key_image_of(const KeyImageSource& row, bool& derived) {
  derived = false;
  Hash32 key_image{};
  if (row.key_image.size() == key_image.size()) {
    std::copy(row.key_image.begin(), row.key_image.end(), key_image.begin());
    return key_image;
  }
  if (!row.key_image.empty() || row.spend_secret.empty()) return std::nullopt;
  auto made = murok_output_key_image(row.spend_secret);
  if (!made) return std::nullopt;
  derived = true;
  return *made;
}

// The outputs under each key image: one, unless a payer sent two outputs under one spend secret (a
// spend of either spends both).
using OutputsByKeyImage = std::map<Hash32, std::vector<std::uint64_t>>;

// The chain's spend of each key image of `outputs`, asked kMaxKeyImagesPerQuery at a time; key
// images the chain does not hold are absent.
common::Result<std::map<Hash32, KeyImageSpend>> chain_spends(OutputSource& source, const OutputsByKeyImage& outputs) {
  std::vector<Hash32> key_images;
  key_images.reserve(outputs.size());
  for (const auto& entry : outputs) key_images.push_back(entry.first);
  std::map<Hash32, KeyImageSpend> spends;
  for (std::size_t first = 0; first < key_images.size(); first += kMaxKeyImagesPerQuery) {
    const auto asked = std::span(key_images).subspan(first, std::min(kMaxKeyImagesPerQuery, key_images.size() - first));
    auto answers = source.get_key_image_spends(asked);
    if (!answers) return std::unexpected(answers.error());
    if (answers->size() != asked.size()) return common::fail("bad key image status answer");
    for (std::size_t i = 0; i < asked.size(); ++i) {
      if ((*answers)[i]) spends.emplace(asked[i], *(*answers)[i]);
    }
  }
  return spends;
}

// Whether the chain's spend is the one recorded, as far as both know it.
bool same_spend(const RecordedSpend& recorded, const KeyImageSpend& chain) {
  const bool height_agrees = recorded.height == 0 || chain.height == 0 || recorded.height == chain.height;
  const bool txid_agrees =
      common::is_all_zero(recorded.txid) || common::is_all_zero(chain.txid) || recorded.txid == chain.txid;
  return height_agrees && txid_agrees;
}

}  // namespace

common::Result<std::int64_t> mark_outputs_spent_on_chain(OutputSource& source, SQLiteStore& store) {
  auto unspent = store.list_unspent_key_images();
  if (!unspent) return std::unexpected(unspent.error());

  OutputsByKeyImage outputs_of;
  std::vector<OutputKeyImage> learned;
  for (const KeyImageSource& row : *unspent) {
    bool derived = false;
    const std::optional<Hash32> key_image = key_image_of(row, derived);
    if (!key_image) continue;
    if (derived) learned.push_back({row.gidx, *key_image});
    outputs_of[*key_image].push_back(row.gidx);
  }

  auto held = chain_spends(source, outputs_of);
  if (!held) return std::unexpected(held.error());
  std::vector<ChainSpend> spends;
  for (const auto& [key_image, spend] : *held) {
    for (std::uint64_t gidx : outputs_of.at(key_image)) spends.push_back({gidx, spend.height, spend.txid});
  }
  if (learned.empty() && spends.empty()) return 0;
  return store.record_chain_spends(learned, spends);
}

common::Result<std::int64_t> take_back_spends_off_chain(OutputSource& source, SQLiteStore& store,
                                                        std::uint64_t from_height) {
  auto recorded = store.list_spends_from(from_height);
  if (!recorded) return std::unexpected(recorded.error());

  OutputsByKeyImage outputs_of;
  std::map<std::uint64_t, Hash32> key_image_by_gidx;
  for (const RecordedSpend& spend : *recorded) {
    bool derived = false;
    const std::optional<Hash32> key_image = key_image_of(spend.output, derived);
    if (!key_image) continue;  // nothing to ask the chain with: the record stands
    outputs_of[*key_image].push_back(spend.output.gidx);
    key_image_by_gidx.emplace(spend.output.gidx, *key_image);
  }
  if (outputs_of.empty()) return 0;

  auto held = chain_spends(source, outputs_of);
  if (!held) return std::unexpected(held.error());
  std::vector<std::uint64_t> off_chain;
  for (const RecordedSpend& spend : *recorded) {
    const auto key_image = key_image_by_gidx.find(spend.output.gidx);
    if (key_image == key_image_by_gidx.end()) continue;
    const auto on_chain = held->find(key_image->second);
    if (on_chain == held->end() || !same_spend(spend, on_chain->second)) off_chain.push_back(spend.output.gidx);
  }
  if (off_chain.empty()) return 0;
  // One write: another process never finds an output free between its take-back and its freezing
  // again for the open send that holds it.
  std::int64_t taken_back = 0;
  const common::Status written = store.atomically([&]() -> common::Status {
    if (auto reopened = reopen_sends_spending(store, off_chain); !reopened) return std::unexpected(reopened.error());
    auto taken = store.take_back_spends(off_chain);
    if (!taken) return std::unexpected(taken.error());
    taken_back = *taken;
    return hold_outputs_of_open_sends(store, off_chain);
  });
  if (!written) return std::unexpected(written.error());
  return taken_back;
}

}  // namespace tarvel::wallet
