#include "tarvel/merchant/http/detail_paths.h"

#include <algorithm>

#include "tarvel/merchant/http/guards.h"

namespace tarvel::merchant {

DetailRequest parse_detail_request(std::string_view method, std::string_view path, std::string_view prefix,
                                   std::initializer_list<std::string_view> actions) {
  std::vector<std::string> segments = split_tail(path, prefix);
  if (segments.empty() || segments.front().empty()) return {.shape = DetailRequest::Shape::missing_id};
  if (method != "POST" || segments.size() != 2 || std::ranges::find(actions, segments[1]) == actions.end()) {
    return {};
  }
  return {.shape = DetailRequest::Shape::action, .id = std::move(segments[0]), .action = std::move(segments[1])};
}

}  // namespace tarvel::merchant
