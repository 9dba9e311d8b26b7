// The key rotation route of the merchant web API: a method and a path (length-prefixed parts), then
// a request body. A path that names a key to rotate is a POST below the key path, and the key it
// names, written into a path again, is named again; a body's grace, when accepted, is within a day
// and reads back the same from the JSON that states it.

#include <fmt/format.h>

#include "fuzz/fuzz.h"
#include "tarvel/merchant/routes/api_key_rotation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel::merchant;
  using tarvel::fuzz::FuzzInput;
  FuzzInput input(data, size);
  const std::string_view method = FuzzInput::text(input.short_part());
  const std::string_view path = FuzzInput::text(input.short_part());
  const std::string_view body = FuzzInput::text(input.rest());

  if (const auto target = rotation_target(method, path)) {
    FUZZ_CHECK(method == "POST" && path.starts_with(kAPIKeyDetailPath));
    FUZZ_CHECK(target->find('/') == std::string::npos);
    if (!target->empty()) {
      FUZZ_CHECK(rotation_target("POST", fmt::format("{}{}/rotate", kAPIKeyDetailPath, *target)) == target);
    }
  }

  const auto grace = rotation_grace_seconds(body);
  if (grace && *grace) {
    FUZZ_CHECK(**grace >= 0 && **grace <= kMaxGraceSeconds);
    FUZZ_CHECK(tarvel::fuzz::holds(rotation_grace_seconds(fmt::format(R"({{"grace_seconds":{}}})", **grace)), *grace));
  }
  return 0;
}
