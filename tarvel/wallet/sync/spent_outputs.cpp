#include "tarvel/wallet/sync/spent_outputs.h"

#include <algorithm>
#include <map>
#include <span>
#include <vector>

#include "tarvel/wallet/scanner/scanner.h"

namespace tarvel::wallet {

common::Result<std::int64_t> mark_outputs_spent_on_chain(OutputSource& source, SQLiteStore& store) {
  auto unspent = store.list_unspent_key_images();
  if (!unspent) return std::unexpected(unspent.error());

  // The outputs under each key image: one, unless a payer sent two outputs under one spend secret
  // (a spend of either spends both).
  std::map<Hash32, std::vector<std::uint64_t>> outputs_of;
  std::vector<OutputKeyImage> learned;
  for (const UnspentKeyImage& row : *unspent) {
    Hash32 key_image{};
    if (row.key_image.size() == key_image.size()) {
      std::copy(row.key_image.begin(), row.key_image.end(), key_image.begin());
    } else if (!row.key_image.empty() || row.spend_secret.empty()) {
      continue;  // not a version-3 key image, or nothing to derive one from
    } else if (auto derived = murok_output_key_image(row.spend_secret)) {
      key_image = *derived;
      learned.push_back({row.gidx, key_image});
    } else {
      continue;  // a secret the library refuses: no spend of it can exist
    }
    outputs_of[key_image].push_back(row.gidx);
  }

  std::vector<Hash32> key_images;
  key_images.reserve(outputs_of.size());
  for (const auto& entry : outputs_of) key_images.push_back(entry.first);
  std::vector<ChainSpend> spends;
  for (std::size_t first = 0; first < key_images.size(); first += kMaxKeyImagesPerQuery) {
    const auto asked = std::span(key_images).subspan(first, std::min(kMaxKeyImagesPerQuery, key_images.size() - first));
    auto answers = source.get_key_image_spends(asked);
    if (!answers) return std::unexpected(answers.error());
    if (answers->size() != asked.size()) return common::fail("bad key image status answer");
    for (std::size_t i = 0; i < asked.size(); ++i) {
      const std::optional<KeyImageSpend>& spend = (*answers)[i];
      if (!spend) continue;
      for (std::uint64_t gidx : outputs_of.at(asked[i])) spends.push_back({gidx, spend->height, spend->txid});
    }
  }
  if (learned.empty() && spends.empty()) return 0;
  return store.record_chain_spends(learned, spends);
}

}  // namespace tarvel::wallet
