/*
 * Builds the two dashboard pages as complete HTML documents held in memory. A shared helper joins
 * the head, a common style, the page's own style and its body; each accessor runs it once, on its
 * first call, and then returns a view of the same text. No node data goes into that text: the
 * script in each body fetches JSON in the browser, fills elements found by id, and repeats on a
 * timer.
 */
#include "tarvel/node/dashboard/pages.h"

#include <string>

namespace tarvel::dashboard {
namespace {

// The look both pages share.
constexpr std::string_view kStyle = R"css(
body { font-family: sans-serif; margin: 1.5em; background: #f6f7f9; color: #1d2330; }
.card { background: #fff; border: 1px solid #d8dce3; border-radius: 6px; padding: 0.8em 1.2em; margin: 0.8em 0; }
)css";

// Inserts its arguments as they stand, without escaping, so they must already be valid HTML or
// CSS. It opens the html element but closes only the head, so the body argument has to bring its
// own body tags and the closing html tag.
std::string page(std::string_view title, std::string_view style, std::string_view body) {
  std::string text = "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>";
  // The page's style follows the shared one, so where two rules have equal specificity the page's
  // rule wins.
  text.append(title).append("</title>\n<style>").append(kStyle).append(style).append("</style>\n</head>\n");
  return text.append(body);
}

// The td:first-child rule grays the name cell that row() in the script puts first, and the #log
// rule styles the div that log() adds for each message.
constexpr std::string_view kNodeStyle = R"css(h2 { font-size: 1.05em; margin: 0.2em 0 0.6em; }
td { padding: 0.15em 0.8em 0.15em 0; vertical-align: top; }
td:first-child { color: #5a6270; }
pre, code { font-family: monospace; white-space: pre-wrap; word-break: break-all; }
#log div { font-family: monospace; }
)css";

// refresh() awaits its requests one after another, so a failure adds a log line and leaves the
// later cards as they were: if the peers request fails, the node table is already new while peers,
// mesh and pool keep their old text. Ids in the markup must match those passed to $(), since a
// missing element is null and throws at its step. The genesis card shows only while
// genesis_missing is set. Its URL is encoded so that & or ? stays inside the url parameter, and a
// successful import refreshes at once.
constexpr std::string_view kNodeBody = R"html(<body>
<h1>Tarvel Node Dashboard</h1>
<p>Refreshes every 2 s. Endpoints: <code>/api/status</code>, <code>/api/sync</code>, <code>/api/peers</code>,
<code>/api/coinbases</code>, <code>/api/mempool</code>, <code>/api/relay_mesh</code>, <code>/api/pool/status</code>,
<code>/api/genesis</code>, <code>/genesis.json</code>.</p>
<div class="card"><h2>Node</h2><table><tbody id="node"></tbody></table></div>
<div class="card"><h2>Peers</h2><ul id="peers"></ul></div>
<div class="card"><h2>Mining Pool</h2><pre id="pool"></pre><a href="/pool">pool page</a></div>
<div class="card"><h2>Relay Mesh</h2><pre id="mesh"></pre></div>
<div class="card" id="genesis" hidden><h2>Genesis Setup</h2>
<p>This data directory has no genesis block. Import it from a configured genesis URL:</p>
<input id="genesis-url" size="60" placeholder="http://127.0.0.1:8000/genesis.json">
<button id="genesis-import">Import genesis</button></div>
<div class="card"><h2>Log</h2><div id="log"></div></div>
<script>
"use strict";
const $ = (id) => document.getElementById(id);
function log(text) {
  const line = document.createElement("div");
  line.textContent = new Date().toISOString() + " " + text;
  $("log").prepend(line);
}
async function getJSON(path) {
  const answer = await fetch(path, {cache: "no-store"});
  return answer.json();
}
function row(name, value) {
  const tr = document.createElement("tr");
  for (const text of [name, String(value)]) {
    const td = document.createElement("td");
    td.textContent = text;
    tr.append(td);
  }
  return tr;
}
function tunnelText(t) {
  if (!t || !t.name) return "disabled";
  return t.name + " " + (t.healthy ? "ok" : "down") + " " + t.detail;
}
function poolText(p) {
  if (!p.enabled) return "pool not loaded: " + p.error + "\npath: " + p.path;
  const s = p.status;
  return "pool: " + s.pool_name + "\naccounting: " + s.accounting_mode + "\nshare window: " + s.share_window +
    "\ntotal weight: " + s.total_weight + "\nmining workers: " + s.mining_worker_count + " (" +
    s.online_mining_workers + " online)\naccepted shares: " + s.accepted_shares_last_10m + " in 10 min, " +
    s.accepted_shares_last_1h + " in 1 h\nprimary coinbase: " + s.primary_coinbase + "\n" + s.marker;
}
async function refresh() {
  try {
    const status = await getJSON("/api/status");
    const rows = [["net", status.net], ["chain_id", status.chain_id], ["height", status.height],
      ["head_le", status.head_le], ["mempool_txs", status.mempool_txs], ["pqc_height", status.deploy.pqc_height],
      ["ring_height", status.deploy.ring_height], ["peer_count", status.peer_count], ["min_peers", status.min_peers],
      ["seeds", (status.seeds || []).join(", ")], ["tunnel", tunnelText(status.tunnel)]];
    $("node").replaceChildren(...rows.map(([k, v]) => row(k, v)));
    $("genesis").hidden = !status.genesis_missing;
    const peers = await getJSON("/api/peers");
    $("peers").replaceChildren(...(peers.peers || []).map((addr) => {
      const li = document.createElement("li");
      li.textContent = addr;
      return li;
    }));
    $("mesh").textContent = JSON.stringify(await getJSON("/api/relay_mesh"), null, 2);
    $("pool").textContent = poolText(await getJSON("/api/pool/status"));
  } catch (e) {
    log("refresh error: " + e);
  }
}
$("genesis-import").addEventListener("click", async () => {
  const url = $("genesis-url").value.trim();
  if (!url) {
    log("missing genesis url");
    return;
  }
  try {
    const answer = await fetch("/api/genesis/fetch?url=" + encodeURIComponent(url), {method: "POST"});
    const body = await answer.json();
    if (body.ok) {
      log("genesis imported");
      refresh();
    } else {
      log(body.error);
    }
  } catch (e) {
    log("genesis import error: " + e);
  }
});
refresh();
setInterval(refresh, 2000);
</script>
</body>
</html>
)html";

// The .bar rule sets color and height but no width: the bar is an empty div whose width the script
// sets in percent.
constexpr std::string_view kPoolStyle = R"css(table { border-collapse: collapse; }
td, th { padding: 0.2em 0.7em; text-align: left; border-bottom: 1px solid #eceef2; }
.bar { background: #3b7ddd; height: 0.8em; }
)css";

// A participant's share is weight * 100 / total: weight 30 of total 240 gives 12.5, shown as
// "12.50%" with the bar at 12.5%. A total of zero gives 0 instead of dividing, and the bar is
// capped at 100%. The graph takes every participant, the workers table only those with the role
// mining_worker. When the pool is disabled both tables are emptied before the early return, so no
// old rows remain; after a failed request they stay, below the error in the summary.
constexpr std::string_view kPoolBody = R"html(<body>
<h1>Tarvel Mining Pool</h1>
<p>Accounting is PPLNS-weighted over accepted shares. Worker tokens are never displayed.</p>
<div class="card" id="summary"></div>
<div class="card"><h2>Share graph</h2><table><tbody id="graph"></tbody></table></div>
<div class="card"><h2>Workers</h2><table><thead><tr><th>Name</th><th>Status</th><th>Worker ID</th><th>Address</th>
<th>Diff</th><th>Shares/min 10m</th><th>Accepted/Rejected</th><th>Work</th><th>Weight</th></tr></thead>
<tbody id="workers"></tbody></table></div>
<p id="marker"></p>
<script>
"use strict";
const $ = (id) => document.getElementById(id);
function cells(values) {
  const tr = document.createElement("tr");
  for (const value of values) {
    const td = document.createElement("td");
    if (value instanceof Node) td.append(value); else td.textContent = String(value);
    tr.append(td);
  }
  return tr;
}
function lines(target, pairs) {
  target.replaceChildren(...pairs.map(([k, v]) => {
    const div = document.createElement("div");
    div.textContent = k + ": " + v;
    return div;
  }));
}
async function refresh() {
  try {
    const answer = await fetch("/api/pool/status", {cache: "no-store"});
    const p = await answer.json();
    if (!p.enabled) {
      lines($("summary"), [["Pool disabled or not initialized", (p.error || "no config") + " (" + p.path + ")"]]);
      $("graph").replaceChildren();
      $("workers").replaceChildren();
      $("marker").textContent = p.marker || "";
      return;
    }
    const s = p.status;
    lines($("summary"), [["Pool", s.pool_name], ["Path", p.path], ["Payout mode", s.payout_mode],
      ["Accounting", s.accounting_mode], ["Share window", s.share_window], ["Minimum difficulty", s.min_difficulty],
      ["Mining workers", s.mining_worker_count], ["Online mining workers", s.online_mining_workers],
      ["Total payout weight", s.total_weight], ["Accepted shares 10 min", s.accepted_shares_last_10m],
      ["Accepted shares 1 h", s.accepted_shares_last_1h], ["Primary coinbase", s.primary_coinbase],
      ["Warning", s.warning]]);
    const total = s.total_weight || 0;
    $("graph").replaceChildren(...(s.participants || []).map((x) => {
      const share = total > 0 ? x.weight * 100 / total : 0;
      const bar = document.createElement("div");
      bar.className = "bar";
      bar.style.width = Math.min(share, 100) + "%";
      return cells([x.name, x.role, x.weight, share.toFixed(2) + "%", bar, x.address]);
    }));
    $("workers").replaceChildren(...(s.workers || []).filter((w) => w.role === "mining_worker").map((w) =>
      cells([w.name, w.online ? "online" : "offline", w.id, w.address, w.difficulty, w.shares_per_min_10m.toFixed(2),
        w.accepted_shares + "/" + w.rejected_shares, w.total_accepted_work, w.current_weight])));
    $("marker").textContent = s.marker;
  } catch (e) {
    $("summary").textContent = "refresh error: " + e;
  }
}
refresh();
setInterval(refresh, 5000);
</script>
</body>
</html>
)html";

}  // namespace

// The view points into a function-local static, so it stays valid until the program's statics are
// destroyed. The language runs that initialization once even when several threads make the first
// call together; later calls only read the finished string.
std::string_view node_page() {
  static const std::string text = page("Tarvel Node Dashboard", kNodeStyle, kNodeBody);
  return text;
}

// Has a static string of its own, built and kept as in node_page(), so asking for one page does
// not build the other.
std::string_view pool_page() {
  static const std::string text = page("Tarvel Mining Pool", kPoolStyle, kPoolBody);
  return text;
}

}  // namespace tarvel::dashboard
