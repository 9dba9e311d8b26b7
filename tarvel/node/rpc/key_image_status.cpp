/*
 * Tells for a list of key images whether each is spent, and where. The whole list is parsed before
 * the chain lock is taken, so a malformed request never holds it. The answer is then written entry
 * by entry in the order of the request.
 */
#include "tarvel/node/rpc/key_image_status.h"

#include <string>
#include <vector>

#include "common/hex.h"
#include "tarvel/node/rpc/method_support.h"

namespace tarvel::rpc {
namespace {

namespace json_view = common::json_view;
using detail::refuse;

std::expected<std::vector<chain::Hash>, RpcError> key_images_param(json_view::Value params) {
  const auto values = detail::lenient_params<json_view::Value>(params);
  if (values.empty() || values[0].kind != json_view::Kind::array) return refuse(kInvalidParams, "missing key images");
  const std::vector<json_view::Value> elements = json_view::elements(values[0]);
  if (elements.empty()) return refuse(kInvalidParams, "missing key images");
  // Checked before the result is allocated, so the limit also bounds that memory.
  if (elements.size() > kMaxKeyImagesPerRequest) return refuse(kInvalidParams, "too many key images");
  std::vector<chain::Hash> key_images(elements.size());
  std::string scratch;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    // The kind is tested first, as only a string can be viewed as text. One bad element refuses
    // the whole request.
    if (elements[i].kind != json_view::Kind::string ||
        !common::from_hex_into(json_view::string_view_of(elements[i], scratch), key_images[i])) {
      return refuse(kInvalidParams, "bad key image");
    }
  }
  return key_images;
}

}  // namespace

MethodResult key_image_status(const NodeServices& s, json_view::Value params) {
  const auto key_images = key_images_param(params);
  if (!key_images) return std::unexpected(key_images.error());
  // Kept until the end, so the entries and the tip height describe the same chain state; the set
  // below is not reached through it.
  const auto held = s.chain->read();
  const chainstate::KeyImageSet& spent = s.chain->ring_state().key_images();
  common::JsonWriter answer;
  answer.begin_object().key("key_images").begin_array();
  for (const chain::Hash& key_image : *key_images) {
    auto entry = spent.lookup(key_image);
    // A failed lookup drops the half-written answer.
    if (!entry) return refuse(kOperationFailed, entry.error().message());
    answer.begin_object();
    // Height and txid are written only when the entry has a native record. The split into two
    // tests keeps the keys in ascending order.
    if (entry->native) answer.field("height", entry->native->height);
    answer.field("key_image", common::to_hex(key_image)).field("spent", entry->spent);
    if (entry->native) answer.field("txid", common::to_hex(entry->native->txid));
    answer.end_object();
  }
  answer.end_array().field("tip_height", detail::read_tip(*held).height.value_or(-1)).end_object();
  return answer.finish().value();
}

}  // namespace tarvel::rpc
