/*
 * Two repairs of the meta records that write only when the stored value is missing or disagrees,
 * so a second run on the repaired store writes nothing.
 */
#include "tarvel/state/chain/chain_meta.h"

#include "tarvel/state/chain/chain_reader.h"
#include "tarvel/state/dbkeys/keys.h"

namespace tarvel::chain {

common::Status ensure_meta(store::DB& db) {
  const common::ByteSpan key = common::as_bytes(dbkeys::kDbVersionKey);
  if (auto stored = db.get(key); stored && *stored) return {};
  common::ByteWriter version(4);
  version.u32le(kDbLayoutVersion);
  return db.put(key, version.view());
}

common::Status repair_meta(store::DB& db) {
  const ChainReader reader(db);
  auto head = reader.head();
  if (!head) return std::unexpected(head.error());
  if (*head == Hash{}) return {};
  auto record = reader.get_bi(*head);
  if (!record) return std::unexpected(record.error());
  // The zero hash is how an empty chain is stored, so the next run returns at the check above.
  if (!*record) return db.put(common::as_bytes(dbkeys::kHeadKey), Hash{});
  auto canonical = reader.canon_hash((*record)->height);
  if (canonical && *canonical == *head) return {};
  return db.put(dbkeys::canon((*record)->height), *head);
}

}  // namespace tarvel::chain
