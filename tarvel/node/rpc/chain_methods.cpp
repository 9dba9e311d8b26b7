#include "tarvel/node/rpc/chain_methods.h"

#include <map>
#include <optional>
#include <vector>

#include "common/hex.h"

namespace tarvel::rpc {
namespace {

namespace json_view = common::json_view;
using chain::Chain;

std::unexpected<RpcError> refuse(std::int64_t code, std::string_view message) {
  return std::unexpected(RpcError{code, std::string(message)});
}

// Results shaped as maps are written with their keys in ascending order.
using JsonMap = std::map<std::string, common::RawJson>;

template <typename T>
std::string result_json(const T& value) {
  return common::to_json(value).value();  // results hold only text and integers, which always write
}

// "params" as an array of T, as lenient as the methods read them.
template <typename T>
std::vector<T> lenient_params(json_view::Value params) {
  std::vector<T> values;
  (void)json_view::decode(params, values);
  return values;
}

// The head hash (an unreadable head counts as an empty chain) and the tip height, which there is
// not for a zero head or a head without an index record.
struct Tip {
  chain::Hash head{};
  std::optional<std::int64_t> height;
};

Tip read_tip(const chain::ChainReader& reader) {
  Tip tip;
  tip.head = reader.head().value_or(chain::Hash{});
  if (tip.head != chain::Hash{}) {
    if (auto record = reader.get_bi(tip.head); record && *record) tip.height = (*record)->height;
  }
  return tip;
}

// The block hash parameter: "missing params" without one, "bad hash" unless 64 hex digits.
std::expected<chain::Hash, RpcError> block_hash_param(json_view::Value params) {
  const auto texts = lenient_params<std::string>(params);
  if (texts.empty()) return refuse(kInvalidParams, "missing params");
  chain::Hash hash{};
  if (!common::from_hex_into(texts[0], hash)) return refuse(kInvalidParams, "bad hash");
  return hash;
}

}  // namespace

void add_chain_block_methods(MethodTable& methods, const Chain& chain) {
  methods["getblockcount"] = {Access::both, [&chain](json_view::Value) -> MethodResult {
                                return result_json(read_tip(*chain.read()).height.value_or(-1));
                              }};
  methods["getbestblockhash"] = {Access::both, [&chain](json_view::Value) -> MethodResult {
                                   return result_json(common::to_hex(read_tip(*chain.read()).head));
                                 }};
  methods["getblock"] = {Access::both, [&chain](json_view::Value params) -> MethodResult {
                           auto hash = block_hash_param(params);
                           if (!hash) return std::unexpected(hash.error());
                           auto raw = chain.read()->raw_block_bytes(*hash);
                           if (!raw || !*raw) return refuse(kInvalidParams, "unknown block");
                           return result_json(common::to_hex(**raw));
                         }};
  methods["getblockheader"] = {Access::both, [&chain](json_view::Value params) -> MethodResult {
                                 auto hash = block_hash_param(params);
                                 if (!hash) return std::unexpected(hash.error());
                                 const auto reader = chain.read();
                                 auto record = reader->get_bi(*hash);
                                 if (!record || !*record) return refuse(kInvalidParams, "unknown block");
                                 auto raw = reader->raw_block_bytes(*hash);
                                 if (!raw || !*raw) return refuse(kInternalError, "missing raw block");
                                 if ((*raw)->size() < 80) return refuse(kInternalError, "bad raw block");
                                 JsonMap result;
                                 result["height"] = common::RawJson{result_json((*record)->height)};
                                 result["header80"] = common::RawJson{result_json(common::to_hex(common::ByteSpan(**raw).first(80)))};
                                 return result_json(result);
                               }};
  methods["getblockbyheight"] = {Access::both, [&chain](json_view::Value params) -> MethodResult {
                                   const auto heights = lenient_params<std::int64_t>(params);
                                   if (heights.empty() || heights[0] < 0) return refuse(kInvalidParams, "missing or bad height");
                                   const auto reader = chain.read();
                                   auto hash = reader->canon_hash(heights[0]);
                                   if (!hash || !*hash) return refuse(kInvalidParams, "unknown height");
                                   auto raw = reader->raw_block_bytes(**hash);
                                   if (!raw || !*raw) return refuse(kInternalError, "missing raw block");
                                   JsonMap result;
                                   result["height"] = common::RawJson{result_json(heights[0])};
                                   result["hash"] = common::RawJson{result_json(common::to_hex(**hash))};
                                   result["raw"] = common::RawJson{result_json(common::to_hex(**raw))};
                                   return result_json(result);
                                 }};
}

}  // namespace tarvel::rpc
