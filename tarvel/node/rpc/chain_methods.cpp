/*
 * Fills the method table with handlers that look up blocks of the stored chain and answer in hex.
 * Each handler checks its parameters first, then takes a reader, which holds the chain lock while
 * it lives, and looks up the block by hash or by height. What the caller got wrong is answered as
 * invalid parameters; a block that the index knows but whose bytes are missing or too short is an
 * internal error.
 */
#include "tarvel/node/rpc/chain_methods.h"

#include "common/hex.h"
#include "tarvel/node/rpc/method_support.h"

namespace tarvel::rpc {
namespace {

namespace json_view = common::json_view;
using chain::Chain;
using namespace detail;  // the shared helpers of the method modules

}  // namespace

void add_chain_block_methods(MethodTable& methods, const Chain& chain) {
  // The temporary reader lives until the end of the return statement, so the lock covers the tip
  // read. A chain without a tip answers -1.
  methods["getblockcount"] = {Access::both, [&chain](json_view::Value) -> MethodResult {
                                return result_json(read_tip(*chain.read()).height.value_or(-1));
                              }};
  methods["getbestblockhash"] = {Access::both, [&chain](json_view::Value) -> MethodResult {
                                   return result_json(common::to_hex(read_tip(*chain.read()).head));
                                 }};
  methods["getblock"] = {Access::both, [&chain](json_view::Value params) -> MethodResult {
                           auto hash = block_hash_param(params);
                           if (!hash) return std::unexpected(hash.error());
                           // The outer test is for a failed read, the inner one for an absent
                           // block; both get the same answer. The local name hides the helper
                           // raw(), which the handlers below need, so they call theirs "block".
                           auto raw = chain.read()->raw_block_bytes(*hash);
                           if (!raw || !*raw) return refuse(kInvalidParams, "unknown block");
                           return result_json(common::to_hex(**raw));
                         }};
  methods["getblockheader"] = {Access::both, [&chain](json_view::Value params) -> MethodResult {
                                 auto hash = block_hash_param(params);
                                 if (!hash) return std::unexpected(hash.error());
                                 // One reader serves both lookups, so the record and the bytes
                                 // come from the same state of the chain.
                                 const auto reader = chain.read();
                                 auto record = reader->get_bi(*hash);
                                 if (!record || !*record) return refuse(kInvalidParams, "unknown block");
                                 auto block = reader->raw_block_bytes(*hash);
                                 // The record was found, so the hash was right and the fault is
                                 // not the caller's.
                                 if (!block || !*block) return refuse(kInternalError, "missing raw block");
                                 // first(80) below requires at least that many bytes.
                                 if ((*block)->size() < 80) return refuse(kInternalError, "bad raw block");
                                 JsonMap result;
                                 result["height"] = raw((*record)->height);
                                 result["header80"] = raw(common::to_hex(common::ByteSpan(**block).first(80)));
                                 return result_json(result);
                               }};
  methods["getblockbyheight"] = {Access::both, [&chain](json_view::Value params) -> MethodResult {
                                   // The final 0 is the lowest height let through, so -1 gets the
                                   // same message as an absent one.
                                   const auto height = required_integer_param<std::int64_t>(
                                       params, 0, "missing or bad height", "missing or bad height", 0);
                                   if (!height) return std::unexpected(height.error());
                                   const auto reader = chain.read();
                                   // Heights lead to blocks through the canonical chain's hash; a
                                   // height above the tip has none.
                                   auto hash = reader->canon_hash(*height);
                                   if (!hash || !*hash) return refuse(kInvalidParams, "unknown height");
                                   auto block = reader->raw_block_bytes(**hash);
                                   if (!block || !*block) return refuse(kInternalError, "missing raw block");
                                   JsonMap result;
                                   result["height"] = raw(*height);
                                   result["hash"] = raw(common::to_hex(**hash));
                                   result["raw"] = raw(common::to_hex(**block));
                                   return result_json(result);
                                 }};
}

}  // namespace tarvel::rpc
