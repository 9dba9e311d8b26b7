/*
 * Answers from a single store read whether a key image is spent and, when the value has the native
 * layout, at which height and by which transaction.
 */
#include "tarvel/state/chainstate/key_image_set.h"

#include <algorithm>

#include "common/bytes.h"
#include "tarvel/state/dbkeys/keys.h"

namespace tarvel::chainstate {
namespace {

constexpr std::size_t kNativeSpendBytes = 4 + 32;

}  // namespace

common::Result<bool> KeyImageSet::has(const muroknative::Hash32& key_image) const {
  auto stored = db_.get(dbkeys::key_image(key_image));
  if (!stored) return std::unexpected(stored.error());
  return stored->has_value();
}

common::Result<KeyImageEntry> KeyImageSet::lookup(const muroknative::Hash32& key_image) const {
  auto stored = db_.get(dbkeys::key_image(key_image));
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return KeyImageEntry{};
  KeyImageEntry entry{.spent = true, .native = std::nullopt};
  const common::Bytes& value = **stored;
  // Length alone picks the format: 36 bytes split into height and id, while any other size still
  // counts as spent with native left empty.
  if (value.size() == kNativeSpendBytes) {
    NativeSpend spend{.height = common::load_le32(value.data()), .txid = {}};
    std::copy(value.begin() + 4, value.end(), spend.txid.begin());
    entry.native = spend;
  }
  return entry;
}

}  // namespace tarvel::chainstate
