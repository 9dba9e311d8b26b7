#pragma once
// The public Vorn chain view: the summary of the newest blocks of the node the service follows and
// one block by height or by hash, rebuilt for every request from the node and the store; nothing is
// kept between requests. Its routes are routes/chain_view_endpoints.h.
//
// Threading: every function may run on any number of request tasks at once; they share only the
// service's RPC client and store.

#include <cstdint>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>
#include <vector>

#include "tarvel/merchant/chainview/vorn_blocks.h"
#include "tarvel/merchant/service/service.h"

namespace tarvel::merchant {

// The summary of `window` heights (clamped as vorn_window does for numbers) down from the node's
// tip. Fails only when the tip height cannot be had (that call's error); a best hash or fee answer
// that fails leaves its figures empty, a block whose call fails is left out, a block that does not
// decode is kept with its parse error, and a failing store leaves the transfers out.
rpcclient::CallResult<VornChainResponse> build_vorn_chain_response(const Service& service, int window,
                                                                   std::stop_token stop = {});

// The block at `height` as the node gives it ("getblockbyheight"); the call's error, else the
// decoded block or, when its bytes do not decode, a metadata-only summary with the parse error.
rpcclient::CallResult<VornBlockSummary> load_vorn_block_by_height(const Service& service, std::int64_t height,
                                                                  std::stop_token stop = {});
// The block of `hash` ("getblock", then "getblockheader" for its height, 0 when that fails).
rpcclient::CallResult<VornBlockSummary> load_vorn_block_by_hash(const Service& service, std::string_view hash,
                                                                std::stop_token stop = {});

// What a block request asks for: a height (the trimmed query value "height", when not empty: a
// decimal integer of at least 0) or else a hash (the trimmed "hash"). Errors: "bad height", "height
// or hash required".
struct VornBlockQuery {
  std::optional<std::int64_t> height;
  std::string hash;  // when there is no height
};
common::Result<VornBlockQuery> parse_vorn_block_query(std::string_view query);

// The window a summary request asks for: vorn_window of the trimmed query value "window".
int parse_vorn_window_query(std::string_view query);

// The newest public merchant transfers, at most `limit`; the store's error. Amount, fee and
// transaction id are filled only when the configuration's vorn_public_transfer_details is set.
common::Result<std::vector<VornRecentTransfer>> build_recent_vorn_transfers(const Service& service, int limit);

}  // namespace tarvel::merchant
