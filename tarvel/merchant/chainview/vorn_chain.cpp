/*
 * Fetches blocks, tip and fees from the node and transfers from the store, and assembles them into
 * the public chain summary or a single block's record. Decoding, linking and statistics are left
 * to the pure functions of vorn_blocks.h; the code here decides what happens when a source fails.
 * For the summary, a missing tip height is an error, while other failed calls just leave their
 * part out. A block that arrives but cannot be decoded becomes a record with its parse error, not
 * a failed call. The query parsers at the end turn request text into the arguments of the loaders.
 */
#include "tarvel/merchant/chainview/vorn_chain.h"

#include <optional>
#include <string>

#include "common/form_input.h"
#include "common/strconv.h"
#include "common/strings.h"
#include "tarvel/merchant/store/transfers.h"

namespace tarvel::merchant {
namespace {

// The summary asks the store for this many transfers.
constexpr int kRecentTransfers = 8;

// The node's answer to "getblockbyheight".
struct BlockByHeight {
  std::int64_t height = 0;
  std::string hash;
  // The block as hex text, handed unchanged to parse_vorn_block_raw.
  std::string raw;
};

common::Status read_json(common::json_view::Value json, BlockByHeight& out) {
  return common::json_view::Fields::of(json, "rpcBlockByHeightResult")
      .field("height", out.height)
      .field("hash", out.hash)
      .field("raw", out.raw)
      .finish();
}

// The node's answer to "getblockheader"; only the height is read.
struct BlockHeader {
  std::int64_t height = 0;
};

common::Status read_json(common::json_view::Value json, BlockHeader& out) {
  return common::json_view::Fields::of(json, "rpcBlockHeaderResult").field("height", out.height).finish();
}

// The counts and the busy score stay 0, and since decoded blocks score at least 0.5, a score of 0
// occurs just for these records.
VornBlockSummary metadata_only(std::int64_t height, std::string hash, const common::Error& error) {
  return {.height = height,
          .hash = std::move(hash),
          .parse_error = error.message(),
          .privacy_note = std::string(kVornMetadataOnlyNote)};
}

// Zero stands for "no time", and the JSON writer leaves such a key out.
std::int64_t unix_or_zero(const common::Time& time) {
  return time.is_zero() || time.unix_seconds() < 0 ? 0 : time.unix_seconds();
}

std::string_view privacy_caption(std::string_view state) {
  if (state == "confirmed") return "Private transfer • settled, accounts hidden";
  if (state == "pending" || state == "preparing") return "Private transfer • routing in progress";
  return "Private transfer • accounts hidden";
}

std::string query_text(std::string_view query, std::string_view name) {
  return std::string(common::trim_space(common::query_value(query, name).value_or(std::string())));
}

}  // namespace

// An error here means that the node call failed.
rpcclient::CallResult<VornBlockSummary> load_vorn_block_by_height(const Service& service, std::int64_t height,
                                                                  std::stop_token stop) {
  BlockByHeight answer;
  if (auto called = service.rpc().call_into("getblockbyheight", std::vector<std::int64_t>{height}, answer, stop);
      !called) {
    return std::unexpected(called.error());
  }
  std::string hash(common::trim_space(answer.hash));
  auto decoded = parse_vorn_block_raw(answer.raw);
  // The requested height is used here, whereas a decoded block takes the height the node reported.
  if (!decoded) return metadata_only(height, std::move(hash), decoded.error());
  decoded->height = answer.height;
  decoded->hash = std::move(hash);
  return std::move(*decoded);
}

// The hash is recorded as the caller gave it and is not recomputed from the block.
rpcclient::CallResult<VornBlockSummary> load_vorn_block_by_hash(const Service& service, std::string_view hash,
                                                                std::stop_token stop) {
  const std::vector<std::string_view> params{hash};
  std::string raw;
  if (auto called = service.rpc().call_into("getblock", params, raw, stop); !called) {
    return std::unexpected(called.error());
  }
  auto decoded = parse_vorn_block_raw(raw);
  if (!decoded) return metadata_only(0, std::string(hash), decoded.error());
  decoded->hash = std::string(hash);
  // The block's own bytes are not read for a height, so the header is asked for it. If that call
  // fails, the block is still returned, with height 0.
  if (BlockHeader header; service.rpc().call_into("getblockheader", params, header, stop)) {
    decoded->height = header.height;
  }
  return std::move(*decoded);
}

common::Result<std::vector<VornRecentTransfer>> build_recent_vorn_transfers(const Service& service, int limit) {
  auto transfers = list_recent_public_transfers(service.store(), limit);
  if (!transfers) return common::fail(transfers.error());
  const bool details = service.config().vorn_public_transfer_details;
  std::vector<VornRecentTransfer> out;
  out.reserve(transfers->size());
  for (const Transfer& t : *transfers) {
    VornRecentTransfer entry{.id = t.id,
                             .state = t.state,
                             .last_status = t.last_status,
                             .confirmed_unix = unix_or_zero(t.confirmed_at),
                             .updated_unix = unix_or_zero(t.updated_at),
                             .privacy_caption = std::string(privacy_caption(t.state))};
    // Without the operator's setting the three optionals stay unset, so their keys do not appear
    // at all. The id, state, times and caption are shown either way.
    if (details) {
      entry.txid = std::string(common::trim_space(t.txid));
      entry.amount = t.amount;
      entry.fee = t.fee;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

rpcclient::CallResult<VornChainResponse> build_vorn_chain_response(const Service& service, int window,
                                                                   std::stop_token stop) {
  // Going through the text form applies the same default and bounds as for a request: 0 becomes 48
  // and 500 becomes 120.
  window = vorn_window(std::to_string(window));
  const rpcclient::Client& rpc = service.rpc();
  auto tip = rpc.get_block_count(stop);
  if (!tip) return std::unexpected(tip.error());

  std::string best_hash;
  // A blank hash is accepted by the statistics, but it rules out the health word "healthy".
  if (!rpc.call_into("getbestblockhash", std::vector<int>{}, best_hash, stop)) best_hash.clear();
  std::optional<rpcclient::EstimateFeeResult> fees;
  if (auto estimate = rpc.estimate_fee(stop)) fees = std::move(*estimate);

  std::vector<VornBlockSummary> blocks;
  // Tip 100 with window 48 gives 53, so heights 100 down to 53 make 48 blocks. A tip below the
  // window size starts at genesis, height 0.
  const std::uint64_t lowest = *tip >= std::uint64_t(window) ? *tip - std::uint64_t(window) + 1 : 0;
  // The comparison comes before the decrement, so the body sees the tip first and the lowest
  // height last, and an unsigned h works even when the lowest is 0.
  for (std::uint64_t h = *tip + 1; h-- > lowest;) {
    // A height whose call fails is skipped, so the list may be shorter than the window; if it ends
    // up empty, the health word is "degraded".
    if (auto block = load_vorn_block_by_height(service, static_cast<std::int64_t>(h), stop)) {
      blocks.push_back(std::move(*block));
    }
  }
  // Has to precede the statistics, which average the intervals set here.
  link_vorn_blocks(blocks);

  VornChainResponse response;
  response.generated_at = service.now().utc();
  response.stats = build_vorn_stats(*tip, best_hash, blocks, fees, response.generated_at);
  response.candidates = build_vorn_candidates(response.stats);
  response.chain_name = std::string(kVornChainName);
  response.window = window;
  response.blocks = std::move(blocks);
  // A store error costs just the transfer list; the chain part is still answered.
  if (auto transfers = build_recent_vorn_transfers(service, kRecentTransfers)) {
    response.recent_transfers = std::move(*transfers);
  }
  return response;
}

int parse_vorn_window_query(std::string_view query) { return vorn_window(query_text(query, "window")); }

common::Result<VornBlockQuery> parse_vorn_block_query(std::string_view query) {
  // Height wins when both are given, and a bad height is an error even beside a usable hash. A
  // blank height counts as absent, and 0 is accepted.
  if (const std::string height = query_text(query, "height"); !height.empty()) {
    auto parsed = common::parse_int(height, 10, 64);
    if (!parsed || *parsed < 0) return common::fail("bad height");
    return VornBlockQuery{.height = *parsed, .hash = {}};
  }
  std::string hash = query_text(query, "hash");
  if (hash.empty()) return common::fail("height or hash required");
  return VornBlockQuery{.height = std::nullopt, .hash = std::move(hash)};
}

}  // namespace tarvel::merchant
