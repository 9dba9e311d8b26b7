/*
 * Composes a page in one forward pass over its document, copying plain text, escaping values and
 * skipping sections that are not shown.
 */
#include "tarvel/merchant/web/page_template.h"

#include <vector>

namespace tarvel::merchant {

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Each input character is handled once, so the '&' of a written reference is not escaped again.
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string render_page(std::string_view document, const PageValues& values) {
  std::string out;
  out.reserve(document.size());
  // The open sections, each with whether it is kept; text shows while every open one is kept.
  std::vector<std::pair<std::string_view, bool>> open;
  // Counts the open sections that are dropped. In {{#a}}{{#b}}x{{/b}}{{/a}} with only b shown it
  // stays 1 through b, so x is left out.
  std::size_t hidden = 0;
  while (!document.empty()) {
    const std::size_t start = document.find("{{");
    const std::size_t end = start == std::string_view::npos ? start : document.find("}}", start + 2);
    // With no complete mark left, the remaining text is copied as it stands, unless a dropped
    // section is open.
    if (end == std::string_view::npos) {
      if (hidden == 0) out += document;
      break;
    }
    if (hidden == 0) out += document.substr(0, start);
    const std::string_view mark = document.substr(start + 2, end - start - 2);
    // The mark still points into the document's storage, so it stays valid after this cut.
    document.remove_prefix(end + 2);
    if (mark.starts_with('#')) {
      const bool kept = values.shown.contains(mark.substr(1));
      open.emplace_back(mark.substr(1), kept);
      if (!kept) ++hidden;
    } else if (mark.starts_with('/') && !open.empty() && open.back().first == mark.substr(1)) {
      if (!open.back().second) --hidden;
      open.pop_back();
    } else if (hidden == 0) {
      const auto value = values.texts.find(mark);
      if (value != values.texts.end()) out += html_escape(value->second);
    }
  }
  return out;
}

}  // namespace tarvel::merchant
