#pragma once
// The dashboard's two HTML pages. Their scripts put every value from the answers into the page as
// text (textContent), never as markup.

#include <string_view>

namespace tarvel::dashboard {

// "Tarvel Node Dashboard": node, peers, mining pool, relay mesh, genesis setup and a log; polls
// "/api/status", "/api/peers", "/api/relay_mesh" and "/api/pool/status" every 2 s.
std::string_view node_page();

// "Tarvel Mining Pool": the pool's settings, share graph and workers; polls "/api/pool/status"
// every 5 s.
std::string_view pool_page();

}  // namespace tarvel::dashboard
