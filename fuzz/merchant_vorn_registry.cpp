// The node registry as the operator configures it: the first byte picks the text form (even) or the
// JSON form (odd), the rest is the registry. Text entries carry finite coordinates and the sorts of
// their pieces (10 i + 10, rising); every registry normalises to records that show a lower-case id,
// a known accent, no address and a sort order, and that JSON can always hold.

#include <algorithm>
#include <cmath>

#include "common/json_writer.h"
#include "common/strings.h"
#include "fuzz/fuzz.h"
#include "tarvel/merchant/chainview/vorn_nodes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel::merchant;
  tarvel::fuzz::FuzzInput input(data, size);
  const bool json = (input.u8() & 1) != 0;
  const std::string_view text = tarvel::fuzz::FuzzInput::text(input.rest());
  const std::vector<VornNodeLocation> nodes = json ? parse_vorn_node_registry_json(text) : parse_vorn_node_registry(text);
  if (!json) {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      FUZZ_CHECK(std::isfinite(nodes[i].lat) && std::isfinite(nodes[i].lon));
      FUZZ_CHECK(nodes[i].sort % 10 == 0 && (i == 0 || nodes[i].sort > nodes[i - 1].sort));
    }
  }
  const std::vector<VornNodeLocation> shown = normalize_vorn_nodes(nodes, builtin_vorn_nodes());
  FUZZ_CHECK(shown.size() == (nodes.empty() ? builtin_vorn_nodes().size() : nodes.size()));
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const VornNodeLocation& node = shown[i];
    FUZZ_CHECK(!node.id.empty() && node.id == common::to_lower(node.id));
    FUZZ_CHECK(node.accent == "cyan" || node.accent == "gold" || node.accent == "mint" || node.accent == "violet");
    FUZZ_CHECK(node.ip_redacted && !node.code.empty() && !node.label.empty() && !node.approx_location.empty());
    FUZZ_CHECK(i == 0 || shown[i - 1].sort <= node.sort);
  }
  FUZZ_CHECK(common::to_json(shown).has_value());
  return 0;
}
