/*
 * Reads ring key images out of transparent inputs and, separately, refuses blocks with transparent
 * transactions beyond a leading coinbase. The extension reader walks one input's type-length-value
 * records and stops at the first fault. The block collector runs it over the inputs in order, adds
 * the position to its errors and keeps one set of key images for the whole block.
 */
#include "tarvel/state/chain/ring_key_images.h"

#include <algorithm>
#include <set>

#include "tarvel/protocol/wire/compact_size.h"
#include "tarvel/protocol/wire/ring_witness.h"
#include "tarvel/protocol/wire/tlv.h"

namespace tarvel::chain {

common::Result<std::vector<hash::Hash>> collect_ring_key_images_from_witness_ext(common::ByteSpan ext) {
  if (ext.size() > kMaxWitnessExtBytes) return common::fail(wire::kTlvTooLargeError);
  std::vector<hash::Hash> key_images;
  std::set<std::uint16_t> types;
  common::ByteReader in(ext);
  while (!in.empty()) {
    // Repeated types are refused, so the set's size is the number of records read. Testing it
    // before the next read lets 64 records pass and refuses a 65th whatever its bytes are.
    if (types.size() == kMaxWitnessExtRecords) return common::fail("too many tlvs");
    auto type = in.u16le();
    if (!type) return common::fail("malformed ring extension");
    if (!types.insert(*type).second) return common::fail("duplicate tlv type");
    auto length = wire::read_compact_size(in);
    if (!length) return std::unexpected(length.error());
    // Must precede the cast and the unchecked dereference below, which rely on the length fitting
    // what is left.
    if (*length > in.remaining()) return common::fail("malformed ring extension");
    const common::ByteSpan value = *in.bytes(std::size_t(*length));
    // Records of other types are skipped unread, yet they still count towards the limit and the
    // duplicate check.
    if (*type != wire::kTlvHybridRing) continue;
    if (auto checked = wire::cheap_check_hybrid_ring(value); !checked) return std::unexpected(checked.error());
    auto key_image = wire::extract_ring_key_image(value);
    if (!key_image) return std::unexpected(key_image.error());
    key_images.push_back(*key_image);
  }
  return key_images;
}

common::Result<std::vector<hash::Hash>> collect_ring_key_images(std::span<const wire::TxV1> txs) {
  std::vector<hash::Hash> key_images;
  std::set<hash::Hash> seen;
  for (std::size_t i = 0; i < txs.size(); ++i) {
    if (txs[i].is_coinbase()) continue;
    for (std::size_t k = 0; k < txs[i].tx_in.size(); ++k) {
      const common::Bytes& ext = txs[i].tx_in[k].witness_ext;
      if (ext.empty()) continue;
      auto found = collect_ring_key_images_from_witness_ext(ext);
      if (!found) return common::wrapf(found.error(), "ring ext invalid (tx={} in={})", i, k);
      for (const hash::Hash& key_image : *found) {
        // One extension yields at most one key image, so a repeat here comes from another input,
        // of the same or another transaction.
        if (!seen.insert(key_image).second) return common::fail("duplicate keyimage in block");
        key_images.push_back(key_image);
      }
    }
  }
  return key_images;
}

common::Status reject_legacy_transparent_block(std::span<const wire::TxV1> txs) {
  for (std::size_t i = 0; i < txs.size(); ++i) {
    if (i == 0 && txs[i].is_coinbase()) continue;
    const common::Error rejected(kTransparentTxRejectedError);
    // The sentinel is kept as the cause, so callers can test for it with is() instead of comparing
    // text.
    const common::Error versioned = common::Error::with_cause(
        fmt::format("{}: transparent tx version={}; use Murok-v3 native payload", rejected.message(), txs[i].version),
        rejected);
    return common::wrapf(versioned, "transparent tx[{}]", i);
  }
  return {};
}

}  // namespace tarvel::chain
