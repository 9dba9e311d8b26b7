#pragma once
// The set of key images (nullifiers, linking tags) spent on the canonical chain, under "b2:ki:".
// The family is shared with the chain's transparent ring key images, which store another value:
// presence alone means spent.
//
// Threading: a single store read; safe from any thread.

#include "common/error.h"
#include "tarvel/protocol/muroknative/domain_hash.h"
#include "tarvel/state/store/db.h"

namespace tarvel::chainstate {

class KeyImageSet {
 public:
  // `db` must outlive the set.
  explicit KeyImageSet(const store::DB& db) : db_(db) {}

  // Whether "b2:ki:" + key image is present. Store errors are returned.
  common::Result<bool> has(const muroknative::Hash32& key_image) const;

 private:
  const store::DB& db_;
};

}  // namespace tarvel::chainstate
