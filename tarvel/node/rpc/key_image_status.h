#pragma once
// "getmuroknativekeyimagestatus": whether the chain has spent each of a list of key images, so that
// a wallet restored from its words (which has no journal of its own sends) finds the spends of its
// outputs. Answered by both kinds of server from the key-image set the node's applied private state
// wrote, under one shared chain lock for the whole list.
//
// Params: [[key image, ...]], 1 to kMaxKeyImagesPerRequest key images of 64 hex digits each.
// Result: {"key_images": [{"height", "key_image", "spent", "txid"}, ...] in the order asked, and
// "tip_height" (-1 without a tip)}. "height" and "txid" come only with a native spend (the entry's
// value is the block height u32 LE then the spending txid); another family's entry under the same
// key says "spent" alone.
// Refusals (-32602): "missing key images" (no list, or an empty one), "too many key images", "bad
// key image" (an element that is not 64 hex digits). A store error is -32000 with its text.

#include <cstddef>

#include "tarvel/node/rpc/server.h"
#include "tarvel/node/rpc/services.h"

namespace tarvel::rpc {

inline constexpr std::size_t kMaxKeyImagesPerRequest = 1000;

MethodResult key_image_status(const NodeServices& services, common::json_view::Value params);

}  // namespace tarvel::rpc
