// Filling a page document in: escaped values, kept and dropped sections, nesting.
#include "tarvel/merchant/web/page_template.h"

#include <gtest/gtest.h>

namespace tarvel::merchant {
namespace {

// The cases cover all five escaped characters, unknown and empty values, a shown section inside a
// dropped one, a closing mark with nothing open, and an unfinished mark both in plain text and
// within a dropped section.
TEST(PageTemplate, FillsValuesEscapedAndKeepsOnlyShownSections) {
  const PageValues values{.texts = {{"name", R"(<a href="x">'&'</a>)"}, {"empty", ""}}, .shown = {"outer", "inner"}};
  const struct {
    std::string_view document;
    std::string_view page;
  } cases[] = {
      {"<p>{{name}}</p>", "<p>&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;</p>"},
      {"a{{unknown}}b{{empty}}c", "abc"},
      {"{{#outer}}1{{#inner}}2{{/inner}}3{{/outer}}", "123"},
      {"{{#outer}}1{{#hidden}}2{{#inner}}{{name}}{{/inner}}{{/hidden}}3{{/outer}}4", "134"},
      {"{{#hidden}}x{{/hidden}}y{{/hidden}}", "y"},
      {"tail {{ open", "tail {{ open"},
      {"{{#hidden}}tail {{ open", ""},
  };
  // The document is printed on failure to tell which case broke.
  for (const auto& c : cases) EXPECT_EQ(render_page(c.document, values), c.page) << c.document;
}

}  // namespace
}  // namespace tarvel::merchant
