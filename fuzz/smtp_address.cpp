// The mail sender's address check: an address is refused exactly when it holds a carriage return,
// a line feed or a NUL byte, any of which would end an SMTP command and start another.

#include "common/smtp_client.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view address = tarvel::fuzz::FuzzInput::text({data, size});
  const bool breaks = address.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
  const auto checked = common::smtp::check_address(address);
  FUZZ_CHECK(checked.has_value() != breaks);
  if (!checked) FUZZ_CHECK(checked.error().is(common::smtp::kLineBreakInAddressError));
  return 0;
}
