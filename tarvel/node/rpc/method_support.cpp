/*
 * Reads the hash parameters and the chain tip for the method modules. One function does the hash
 * parsing, and two thin wrappers fix its trimming and refusal texts.
 */
#include "tarvel/node/rpc/method_support.h"

#include "common/hex.h"
#include "common/strings.h"

namespace tarvel::rpc::detail {

std::expected<chain::Hash, RpcError> hash_param(common::json_view::Value params, bool trim, std::string_view missing,
                                                std::string_view bad) {
  // An element that is not a string reads as empty text, so [7] is refused with `bad`, while []
  // gets `missing`.
  const auto texts = lenient_params<std::string>(params);
  if (texts.empty()) return refuse(kInvalidParams, missing);
  chain::Hash hash{};
  const std::string_view text = trim ? common::trim_space(texts[0]) : std::string_view(texts[0]);
  if (!common::from_hex_into(text, hash)) return refuse(kInvalidParams, bad);
  return hash;
}

Tip read_tip(const chain::ChainReader& reader) {
  Tip tip;
  tip.head = reader.head().value_or(chain::Hash{});
  if (tip.head != chain::Hash{}) {
    // A failed read or an absent record leaves the height unset, and each caller picks its own
    // fallback.
    if (auto record = reader.get_bi(tip.head); record && *record) tip.height = (*record)->height;
  }
  return tip;
}

std::expected<chain::Hash, RpcError> block_hash_param(common::json_view::Value params) {
  return hash_param(params, false, "missing params", "bad hash");
}

std::expected<chain::Hash, RpcError> txid_param(common::json_view::Value params) {
  return hash_param(params, true, "missing txid", "bad txid");
}

}  // namespace tarvel::rpc::detail
