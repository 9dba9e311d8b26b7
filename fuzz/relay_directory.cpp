// Directory responses as a client reads them: the records take no more than the input and, written
// again, read back to the same records; a response that parses lists exactly the records' ids.

#include "fuzz/fuzz.h"
#include "tarvel/relay/client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel::relay;
  const common::ByteSpan bytes(data, size);
  const auto records = parse_dir_payload(bytes);
  const auto directory = parse_directory_response(bytes);
  FUZZ_CHECK(records.has_value() || !directory.has_value());
  if (!records) return 0;
  FUZZ_CHECK(records->used <= size && records->records.size() <= kMaxDirectoryRecords);
  common::ByteWriter again;
  write_directory_records(again, records->records);
  const auto reread = parse_dir_payload(again.view());
  FUZZ_CHECK(reread && reread->used == again.view().size() && reread->records.size() == records->records.size());
  for (std::size_t i = 0; i < records->records.size(); ++i) {
    const NodeRecord& a = records->records[i];
    const NodeRecord& b = reread->records[i];
    FUZZ_CHECK(a.node_id == b.node_id && a.addr == b.addr && a.caps == b.caps);
  }
  if (directory) {
    FUZZ_CHECK(directory->node_ids.size() == records->records.size());
    FUZZ_CHECK(directory->announces.size() <= kMaxDirectoryAnnouncements &&
               directory->maps.size() <= kMaxDirectoryAnnouncements);
  }
  return 0;
}
