// Witness extension records: the records read re-encode to exactly the extension, and the cheap
// type pre-check accepts only streams the full decoder accepts, reporting the same types.

#include <set>

#include "fuzz/fuzz.h"
#include "tarvel/protocol/wire/tlv.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel::wire;
  tarvel::fuzz::FuzzInput input(data, size);
  const int record_limit = input.u8() % 80;
  const common::ByteSpan ext = input.rest();

  const auto records = decode_tlvs(ext, 0);
  if (records) {
    common::ByteWriter again;
    for (const TLV& record : *records) write_tlv(again, record.type, record.value);
    FUZZ_CHECK(again.view() == common::Bytes(ext.begin(), ext.end()));
  }

  const auto types = cheap_check_tlv_types(ext, 0, record_limit);
  if (!types) return 0;
  FUZZ_CHECK(records.has_value() && types->size() == records->size());
  for (std::size_t i = 0; i < types->size(); ++i) FUZZ_CHECK((*types)[i] == (*records)[i].type);
  FUZZ_CHECK(std::set<std::uint16_t>(types->begin(), types->end()).size() == types->size());
  FUZZ_CHECK(types->size() <= std::size_t(record_limit <= 0 ? kDefaultTlvRecordLimit : record_limit));
  return 0;
}
