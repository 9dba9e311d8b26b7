// Snapshot files as snapshot-import reads them (header, block index entries, UTXO records) and as
// checkpoint-embed reads them (the header alone): whatever was read writes back and reads again as
// the same values, and a file that reads whole has a header that reads alone.

#include <vector>

#include "common/hex.h"
#include "fuzz/fuzz.h"
#include "tarvel/cli/snapshot_commands.h"
#include "tarvel/node/ops/snapshot_file.h"

namespace {

using namespace tarvel::ops::snapshot;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const common::ByteSpan input(data, size);

  // The header alone, as checkpoint-embed reads it; its source names both hashes.
  MemorySource header_only(input);
  auto alone = read_header(header_only);
  if (alone) {
    const std::string source = tarvel::cli::snapshot::checkpoint_source("mainnet", *alone, "fuzz.bin.gz");
    FUZZ_CHECK(source.find(common::to_hex(alone->best_hash)) != std::string::npos);
    FUZZ_CHECK(source.find(common::to_hex(alone->utxo_set_hash)) != std::string::npos);
  }

  MemorySource in(input);
  auto header = read_header(in);
  FUZZ_CHECK(header.has_value() == alone.has_value());
  if (!header) return 0;
  auto entries = read_block_index_entries(in);
  if (!entries) return 0;
  std::vector<UtxoRecord> records;
  auto read = read_utxo_records(in, [&records](UtxoRecord&& record) -> common::Status {
    records.push_back(std::move(record));
    return {};
  });
  if (!read) return 0;

  MemorySink sink;
  FUZZ_CHECK(write_snapshot(sink, *header, *entries, records).has_value());
  MemorySource again(sink.data);
  FUZZ_CHECK(tarvel::fuzz::holds(read_header(again), *header));
  FUZZ_CHECK(tarvel::fuzz::holds(read_block_index_entries(again), *entries));
  std::vector<UtxoRecord> reread;
  FUZZ_CHECK(read_utxo_records(again, [&reread](UtxoRecord&& record) -> common::Status {
               reread.push_back(std::move(record));
               return {};
             }).has_value());
  FUZZ_CHECK(reread == records);
  return 0;
}
