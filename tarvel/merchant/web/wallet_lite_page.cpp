/*
 * Joins the page by plain appending, so each piece must leave open exactly what the next one
 * closes. The two settings are trimmed here and escaped by the template, whereas the markers added
 * after it are escaped by hand, for HTML in the comment and for script in the constant.
 */
#include "tarvel/merchant/web/wallet_lite_page.h"

#include <fmt/format.h>

#include "common/strings.h"
#include "tarvel/merchant/pages/documents.h"
#include "tarvel/merchant/web/page_template.h"

namespace tarvel::merchant {
namespace {

// Closes the footer's comment, the footer and the page's main container, and opens the constant.
constexpr std::string_view kJoint = " -->\n</footer>\n</main>\n<script>\nconst requiredMarker = '";

// The Chain link: the dashboard's public address, when set, else this site.
std::string chain_url(const Config& config) {
  std::string_view base = common::trim_space(config.app_url);
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + "/vorn";
}

}  // namespace

std::string script_text_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the backslash of an escape just written is not escaped again.
  for (const char c : text) {
    switch (c) {
      case '\\': case '\'': case '"': case '<': case '>': case '&': case '=':
        out += fmt::format("\\u{:04X}", static_cast<unsigned char>(c));
        break;
      default: out += c;
    }
  }
  return out;
}

std::string compose_wallet_lite_page(const Config& config) {
  PageValues values;
  values.texts.emplace("chain_url", chain_url(config));
  values.texts.emplace("qr_origin", std::string(common::trim_space(config.qr_image_origin)));
  std::string page = render_page(pages::wallet_lite_html, values);
  for (std::size_t i = 0; i < kWalletLitePageMarkers.size(); ++i) {
    if (i > 0) page += ' ';
    page += html_escape(kWalletLitePageMarkers[i]);
  }
  page += kJoint;
  page += script_text_escape(kWalletLitePageMarkers[0]);
  page += pages::wallet_lite_script_html;
  return page;
}

}  // namespace tarvel::merchant
