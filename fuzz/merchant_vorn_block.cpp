// The chain view's two readers of outside text, picked by the first byte: the block route's query
// string (even), which asks for a height of at least 0 or else a trimmed, non-empty hash, preferring
// a height whenever one is given; and a raw block in hex as the node sends it (odd), whose summary
// counts its fingerprints, keeps its busy score within 0.5..99 and always writes as JSON.

#include "common/json_writer.h"
#include "common/strings.h"
#include "fuzz/fuzz.h"
#include "tarvel/merchant/chainview/vorn_chain.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel::merchant;
  tarvel::fuzz::FuzzInput input(data, size);
  const bool raw_block = (input.u8() & 1) != 0;
  const std::string_view text = tarvel::fuzz::FuzzInput::text(input.rest());
  if (!raw_block) {
    auto query = parse_vorn_block_query(text);
    if (!query) {
      FUZZ_CHECK(query.error().message() == "bad height" || query.error().message() == "height or hash required");
      return 0;
    }
    if (query->height) {
      FUZZ_CHECK(*query->height >= 0 && query->hash.empty());
    } else {
      FUZZ_CHECK(!query->hash.empty() && common::trim_space(query->hash) == query->hash);
    }
    return 0;
  }
  auto block = parse_vorn_block_raw(text);
  if (!block) return 0;
  FUZZ_CHECK(block->tx_count == static_cast<int>(block->transactions.size()));
  FUZZ_CHECK(block->busy_score >= 0.5 && block->busy_score <= 99);
  FUZZ_CHECK(block->approx_size >= 81);
  FUZZ_CHECK(common::to_json(*block).has_value());
  return 0;
}
