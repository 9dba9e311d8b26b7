// The event metadata of a scanner-reported payment, built from the report's address, txid and
// global index: whatever the texts, it parses back as one JSON object with exactly the keys
// "receive_address", "txid" and "gidx" in that order, the index unchanged and each text unchanged
// when it was UTF-8 (its other bytes read back as U+FFFD); and the values read back make the same
// metadata again.

#include <boost/json.hpp>

#include "common/unicode.h"
#include "fuzz/fuzz.h"
#include "tarvel/merchant/store/payment_credits.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tarvel::fuzz::FuzzInput;
  FuzzInput input(data, size);
  std::uint64_t gidx = 0;
  for (std::uint8_t byte : input.take(8)) gidx = gidx << 8 | byte;
  const std::string_view address = FuzzInput::text(input.short_part());
  const std::string_view txid = FuzzInput::text(input.rest());

  const std::string metadata = tarvel::merchant::address_output_metadata(address, txid, gidx);
  FUZZ_CHECK(metadata.find('\n') == std::string::npos);
  boost::system::error_code ec;
  const boost::json::value parsed = boost::json::parse(metadata, ec);
  FUZZ_CHECK(!ec && parsed.is_object());
  const boost::json::object& object = parsed.get_object();
  FUZZ_CHECK(object.size() == 3);
  const auto* member = object.begin();
  FUZZ_CHECK(member[0].key() == "receive_address" && member[0].value().is_string());
  FUZZ_CHECK(member[1].key() == "txid" && member[1].value().is_string());
  FUZZ_CHECK(member[2].key() == "gidx");
  const boost::json::value& index = member[2].value();
  FUZZ_CHECK((index.is_uint64() && index.get_uint64() == gidx) ||
             (index.is_int64() && index.get_int64() >= 0 && static_cast<std::uint64_t>(index.get_int64()) == gidx));

  const std::string_view address_back = member[0].value().get_string();
  const std::string_view txid_back = member[1].value().get_string();
  if (common::is_valid_utf8(address)) FUZZ_CHECK(address_back == address);
  if (common::is_valid_utf8(txid)) FUZZ_CHECK(txid_back == txid);
  // The values read back make the same metadata: the same bytes when the texts were UTF-8, else the
  // same value (a U+FFFD read back is written as itself, not escaped).
  const std::string again = tarvel::merchant::address_output_metadata(address_back, txid_back, gidx);
  if (common::is_valid_utf8(address) && common::is_valid_utf8(txid)) FUZZ_CHECK(again == metadata);
  FUZZ_CHECK(boost::json::parse(again, ec) == parsed && !ec);
  return 0;
}
