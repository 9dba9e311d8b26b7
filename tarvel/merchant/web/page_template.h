#pragma once
// The one way a page of the service is composed from its document and the request's values. A
// document is HTML with two kinds of marks:
//   {{name}}                 replaced by the value of `name`, HTML-escaped (an unknown name gives "");
//   {{#name}} ... {{/name}}  kept when `name` is among the shown sections, dropped with its marks
//                            otherwise; sections nest.
// Values are always escaped, so no outside text can open an element or leave an attribute.
// Pure functions; any number of request tasks may call them at once.

#include <map>
#include <set>
#include <string>
#include <string_view>

namespace tarvel::merchant {

// The text with &, <, >, " and ' written as character references, fit for element content and
// for quoted attribute values.
std::string html_escape(std::string_view text);

struct PageValues {
  std::map<std::string, std::string, std::less<>> texts;
  std::set<std::string, std::less<>> shown;
};

// The document with its marks resolved. REQUIRES: every section is closed by its own name, in
// order (the documents are the program's own; a closing mark of no open section is dropped).
std::string render_page(std::string_view document, const PageValues& values);

}  // namespace tarvel::merchant
