#pragma once
// Whether a rule with an activation height applies at a block height: a height H >= 0 activates
// it at every height h >= H; a negative H means never.

#include <cstdint>

namespace tarvel::script {

constexpr bool active_at(std::int64_t activation_height, std::int64_t height) {
  return activation_height >= 0 && height >= activation_height;
}

}  // namespace tarvel::script
