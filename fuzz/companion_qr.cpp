// The companion's QR drawing of any payload. A payload blank after trimming, or over 134 bytes
// once trimmed, is refused with its own text; any other is drawn the same way twice, as one line
// framed as the SVG it must be, whose squares lie on the 41 x 41 grid, in reading order, never twice,
// with the three finder centres dark.

#include <set>
#include <string>

#include <fmt/format.h>

#include "common/strings.h"
#include "fuzz/fuzz.h"
#include "tarvel/companion/qr_code.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload = tarvel::fuzz::FuzzInput::text({data, size});
  const std::string_view trimmed = common::trim_space(payload);
  const auto svg = tarvel::companion::qr_code_svg(payload);
  if (trimmed.empty()) {
    FUZZ_CHECK(!svg && svg.error().message() == "empty QR payload");
    return 0;
  }
  if (trimmed.size() > tarvel::companion::kQrMaxPayloadBytes) {
    FUZZ_CHECK(!svg && svg.error().message() ==
                           fmt::format("QR payload too large for CR5T19B local QR encoder: {} > 134 bytes",
                                       trimmed.size()));
    return 0;
  }
  FUZZ_CHECK(svg.has_value());
  FUZZ_CHECK(*svg == *tarvel::companion::qr_code_svg(trimmed));
  const std::string_view head = "role=\"img\" aria-label=\"Tarvel local 2FA QR\"><rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>";
  const std::string_view tail = "<desc>TARVEL_CR5T19B_LOCAL_2FA_QR_SVG=1</desc></svg>";
  const std::size_t body_at = svg->find(head);
  FUZZ_CHECK(body_at != std::string::npos && svg->ends_with(tail) && svg->find('\n') == std::string::npos);

  std::string_view body(*svg);
  body = body.substr(body_at + head.size(), body.size() - body_at - head.size() - tail.size());
  std::set<int> dark;
  int last = -1;
  while (!body.empty()) {
    int x = 0, y = 0, consumed = 0;
    const std::string square(body.substr(0, body.find("/>") + 2));
    FUZZ_CHECK(std::sscanf(square.c_str(), "<rect x=\"%d\" y=\"%d\" width=\"6\" height=\"6\" fill=\"#000\"/>%n", &x, &y,
                           &consumed) == 2 &&
               consumed == int(square.size()));
    FUZZ_CHECK(x >= 24 && y >= 24 && (x - 24) % 6 == 0 && (y - 24) % 6 == 0 && x < 24 + 6 * 41 && y < 24 + 6 * 41);
    const int module = (y - 24) / 6 * 41 + (x - 24) / 6;
    FUZZ_CHECK(module > last);
    last = module;
    dark.insert(module);
    body.remove_prefix(square.size());
  }
  for (const int centre : {3 * 41 + 3, 3 * 41 + 37, 37 * 41 + 3, 34 * 41 + 34}) FUZZ_CHECK(dark.contains(centre));
  return 0;
}
