// The detail paths of the merchant dashboard's users and beneficiaries: a method (length-prefixed),
// a byte choosing the collection, then the path. A request that acts names a non-empty id without
// "/" and one of the collection's actions, is a POST, and the path built again from its id and
// action asks the same; a request without an id has no first segment after the prefix.

#include "fuzz/fuzz.h"
#include "tarvel/merchant/http/detail_paths.h"
#include "tarvel/merchant/http/guards.h"
#include "tarvel/merchant/routes/security_handlers.h"
#include "tarvel/merchant/routes/user_handlers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel::merchant;
  using tarvel::fuzz::FuzzInput;
  FuzzInput input(data, size);
  const std::string_view method = FuzzInput::text(input.short_part());
  const bool users = input.flag();
  const std::string_view path = FuzzInput::text(input.rest());
  const std::string_view prefix = users ? kUserDetailPath : kBeneficiaryDetailPath;
  const auto parse = [&](std::string_view m, std::string_view p) {
    return users ? parse_detail_request(m, p, prefix, {"lock", "unlock"})
                 : parse_detail_request(m, p, prefix, {"activate", "revoke"});
  };

  const DetailRequest detail = parse(method, path);
  const std::vector<std::string> segments = split_tail(path, prefix);
  switch (detail.shape) {
    case DetailRequest::Shape::missing_id:
      FUZZ_CHECK(segments.empty() || segments.front().empty());
      break;
    case DetailRequest::Shape::action: {
      FUZZ_CHECK(method == "POST");
      FUZZ_CHECK(!detail.id.empty() && detail.id.find('/') == std::string::npos);
      FUZZ_CHECK(segments.size() == 2 && segments[0] == detail.id && segments[1] == detail.action);
      const DetailRequest again = parse("POST", std::string(prefix) + detail.id + "/" + detail.action);
      FUZZ_CHECK(again.shape == DetailRequest::Shape::action && again.id == detail.id && again.action == detail.action);
      break;
    }
    case DetailRequest::Shape::other:
      FUZZ_CHECK(!segments.empty() && !segments.front().empty());
      break;
  }
  return 0;
}
