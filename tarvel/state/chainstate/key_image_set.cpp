#include "tarvel/state/chainstate/key_image_set.h"

#include "tarvel/state/dbkeys/keys.h"

namespace tarvel::chainstate {

common::Result<bool> KeyImageSet::has(const muroknative::Hash32& key_image) const {
  auto stored = db_.get(dbkeys::key_image(key_image));
  if (!stored) return std::unexpected(stored.error());
  return stored->has_value();
}

}  // namespace tarvel::chainstate
