#pragma once
// The consumer wallet-lite page, served at "/wallet" and every path below "/wallet/"
// (routes/wallet_lite_contracts.h): a page that runs in the browser and keeps every wallet secret in
// the local companion on 127.0.0.1:28777; the service only serves it (pages/wallet_lite.html and
// pages/wallet_lite_script.html, carried inside the program) and the public routes it reads.
//
// The page is composed on every request, in this order: the head-and-body document (which ends
// inside the footer's comment), the eleven capability markers HTML-escaped and joined by one blank,
// the joint that closes the comment and the two containers and opens the script's constant
// `requiredMarker`, the wallet-lite marker escaped for a single-quoted script text, and the script
// document, which closes the constant. Two settings fill the head: the Chain link goes to the
// configured dashboard address (`app_url`) plus "/vorn", or to "/vorn" of this site when none is
// set; the outside QR-code image origin (`qr_image_origin`), when set, lets the receive card show
// the payment URI as a picture from there; when unset it shows the URI as text only.
//
// Threading: pure functions of the configuration; any number of request tasks at once.

#include <array>
#include <string>
#include <string_view>

#include "tarvel/merchant/service/config.h"

namespace tarvel::merchant {

// The markers of the footer's comment, in the page's order.
inline constexpr std::array<std::string_view, 11> kWalletLitePageMarkers = {
    "TARVEL_CR5T18_CONSUMER_WALLET_LITE=1",       "TARVEL_CR5T19_WALLET_VAULT_ONBOARDING=1",
    "TARVEL_CR5T19G_COMPANION_ZIP_INSTALLER=1",   "TARVEL_CR5T19H_HIDE_PUBLIC_DEBUG_MARKERS=1",
    "TARVEL_CR5T19I_NEW_WALLET_MULTI_VAULT=1",    "TARVEL_CR5T19I_WALLET_BALANCE_SCAN=1",
    "TARVEL_CR5T19I_CHAIN_RECORDS_QUERY=1",       "TARVEL_CR5T19J_LOGIN_BALANCE_WITHOUT_COMPANION=1",
    "TARVEL_CR5T19J_COMPANION_COMPATIBILITY_MATRIX=1", "TARVEL_CR5T19J_BALANCE_STATE_CLASSIFIER=1",
    "TARVEL_CR5T19J_TRANSFER_SIGN_COMPAT=1",
};

// The text fit for the inside of a quoted script string and unable to end the script element:
// backslash, both quotes, angle brackets, ampersand and the equals sign written as \uXXXX escapes
// (\ as \u005C, ' as \u0027, " as \u0022, < as \u003C, > as \u003E, & as \u0026, = as \u003D).
std::string script_text_escape(std::string_view text);

// The whole page for the configuration.
std::string compose_wallet_lite_page(const Config& config);

}  // namespace tarvel::merchant
