#pragma once
// The two resources the companion serves itself, each one fixed body: the local vault import page
// and the browser script through which pages of other origins reach the companion.

#include <string_view>

namespace tarvel::companion {

// The script's version, which it reports and announces when it has loaded.
inline constexpr std::string_view kScriptVersion = "buildfix14cr5j-cn-dashboard-balance-qr-autolock-polish-v1";

// A self-contained page (no outside resource) that imports 24 words into a local vault, or creates
// a wallet there, by posting to the vault routes of its own origin. "text/html; charset=utf-8".
std::string_view vault_import_page();

// Defines `tarvelClientScanner` with the stateless wallet calls, each posting JSON to
// 127.0.0.1:28777 and then localhost:28777, and raises "tarvel-client-scanner-loaded" with its
// version. "application/javascript; charset=utf-8".
std::string_view browser_script();

}  // namespace tarvel::companion
