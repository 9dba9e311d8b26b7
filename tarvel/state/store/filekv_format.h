#pragma once
// The data file of the single-file back end: the complete map in one length-prefixed encoding.
//
//   magic        8 bytes "tvlfkv1\n"
//   entry count  CompactSize
//   per entry    key as varbytes, value as varbytes; keys strictly ascending (bytewise)
//
// and nothing after the last entry. The encoding of a map is unique, so decode(encode(m)) == m and
// encode(decode(b)) == b for every file that decodes. An empty file stands for the empty map.

#include <map>

#include "common/bytes.h"
#include "common/error.h"
#include "tarvel/state/store/batch.h"

namespace tarvel::store {

using KvMap = std::map<common::Bytes, common::Bytes, BytesLess>;

common::Bytes encode_filekv(const KvMap& map);

// Decodes outside input (a file on disk). Errors: "filekv: bad magic", "filekv: short key",
// "filekv: short value" (a length past the end), "filekv: keys out of order" (duplicates
// included), "filekv: trailing bytes", or the varint reader's errors ("short varint" where the
// file ends before a count or length). Allocates only as entries are read, whatever the count.
common::Result<KvMap> decode_filekv(common::ByteSpan file);

}  // namespace tarvel::store
