// In-band records, open records among them, as a bridge reads them from a stream: a record read is
// written again to exactly the bytes it came from, and no payload is over its bound.

#include "common/memory_conn_test_support.h"
#include "fuzz/fuzz.h"
#include "tarvel/relay/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel::relay;
  tarvel::fuzz::FuzzInput input(data, size);
  const std::size_t piece = 1 + input.u8();
  const auto bytes = input.rest();
  common::testing::MemoryConn conn(common::Bytes(bytes.begin(), bytes.end()), piece);
  std::size_t offset = 0;
  while (auto record = read_prefixed(conn)) {
    FUZZ_CHECK(record->payload.size() <= kMaxRecordPayload);
    const common::Bytes again = encode_record(record->type, record->payload);
    FUZZ_CHECK(offset + again.size() <= bytes.size());
    FUZZ_CHECK(std::equal(again.begin(), again.end(), bytes.begin() + std::ptrdiff_t(offset)));
    offset += again.size();
    if (record->type == kRecordOpen && record->payload.size() == kOpenRecordPayloadBytes) {
      NodeId target;
      std::copy(record->payload.begin() + 1, record->payload.end(), target.begin());
      if (record->payload[0] == kAddressKindNodeId) FUZZ_CHECK(encode_open_record(target) == again);
    }
  }
  return 0;
}
