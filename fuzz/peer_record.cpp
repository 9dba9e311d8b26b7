// Address-book records: a value the book accepts writes back as canonical JSON that reads as the
// same record, and that canonical form is a fixed point of reading and writing.

#include "fuzz/fuzz.h"
#include "tarvel/p2p/peer_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel::p2p;
  const auto record = decode_peer_record(tarvel::fuzz::FuzzInput::text(common::ByteSpan(data, size)));
  if (!record) return 0;
  const std::string json = encode_peer_record(*record);
  const auto again = decode_peer_record(json);
  FUZZ_CHECK(again.has_value() && *again == *record);
  FUZZ_CHECK(encode_peer_record(*again) == json);

  PeerRecord classified = *record;
  classify_buckets(classified);
  FUZZ_CHECK(classified.new_bucket == record->new_bucket || (record->new_bucket <= 0 && classified.new_bucket < 1024));
  FUZZ_CHECK(classified.tried_bucket == record->tried_bucket ||
             (record->tried_bucket <= 0 && classified.tried_bucket < 256));
  return 0;
}
