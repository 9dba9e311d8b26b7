#pragma once
// The set of key images (nullifiers, linking tags) spent on the canonical chain, under "b2:ki:".
// The family is shared with the chain's transparent ring key images, which store another value:
// presence alone means spent.
//
// Threading: each call is a single store read; safe from any thread.

#include <cstdint>
#include <optional>

#include "common/error.h"
#include "tarvel/protocol/muroknative/domain_hash.h"
#include "tarvel/state/store/db.h"

namespace tarvel::chainstate {

// Where a native transaction spent a key image: the height of its block and its id.
struct NativeSpend {
  std::uint32_t height = 0;
  muroknative::Hash32 txid{};
  bool operator==(const NativeSpend&) const = default;
};

// What "b2:ki:" holds for one key image.
struct KeyImageEntry {
  bool spent = false;                 // the entry is present
  std::optional<NativeSpend> native;  // its value read as a native spend (36 bytes: height u32 LE ‖ txid);
                                      // absent for a value of another length (a transparent ring's)
  bool operator==(const KeyImageEntry&) const = default;
};

class KeyImageSet {
 public:
  // `db` must outlive the set.
  explicit KeyImageSet(const store::DB& db) : db_(db) {}

  // Whether "b2:ki:" + key image is present. Store errors are returned.
  common::Result<bool> has(const muroknative::Hash32& key_image) const;
  // The entry of "b2:ki:" + key image. Store errors are returned.
  common::Result<KeyImageEntry> lookup(const muroknative::Hash32& key_image) const;

 private:
  const store::DB& db_;
};

}  // namespace tarvel::chainstate
