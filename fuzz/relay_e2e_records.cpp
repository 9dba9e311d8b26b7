// Sealed records of the end-to-end channel under a fixed key, read in pieces as the responder: a
// reader hands over no more than it was given, and what it hands over from the first record was
// sealed by the initiator with that key, so sealing it again gives that record's exact bytes.

#include "common/memory_conn_test_support.h"
#include "fuzz/fuzz.h"
#include "tarvel/relay/secure_channel.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel::relay;
  tarvel::fuzz::FuzzInput input(data, size);
  const std::size_t piece = 1 + input.u8();
  const auto bytes = input.rest();
  const common::Bytes key(32, 0x42);
  SecureConn reader(std::make_shared<common::testing::MemoryConn>(common::Bytes(bytes.begin(), bytes.end()), piece),
                    common::SecretBytes(key), kRoleResponder);
  // Large enough for any record, so each read hands over the rest of one record.
  common::Bytes buffer(kE2EMaxCiphertext);
  std::vector<common::Bytes> chunks;
  std::size_t total = 0;
  while (auto n = reader.read_some(buffer)) {
    chunks.emplace_back(buffer.begin(), buffer.begin() + std::ptrdiff_t(*n));
    total += *n;
  }
  FUZZ_CHECK(total <= bytes.size());
  if (chunks.empty() || chunks[0].size() > kE2EMaxPlaintext) return 0;
  const std::size_t first_record = 16 + common::load_le32(bytes.data());
  if (first_record != 16 + chunks[0].size() + 16) return 0;  // an empty first record was passed over
  auto wire = std::make_shared<common::testing::MemoryConn>(common::Bytes{});
  SecureConn writer(wire, common::SecretBytes(key), kRoleInitiator);
  FUZZ_CHECK(writer.write_all(chunks[0]).has_value());
  const common::Bytes written = wire->written();
  FUZZ_CHECK(written.size() == first_record && std::equal(written.begin(), written.end(), bytes.begin()));
  return 0;
}
