/*
 * Builds the public chain explorer as one HTML document with its style and script inline. The
 * render function joins fixed pieces around three configured texts, each HTML-escaped: the brand
 * name as title, the tagline and the support contact. A policy made from the digests of the style
 * and script constants goes into the head, so both must reach the page byte for byte. No block
 * data is in the document: once loaded, the script fetches the summary, nodes, blocks and
 * downloads from its own origin and fills elements the body pieces declare by id.
 */
#include "tarvel/merchant/web/vorn_page.h"

#include "common/base64.h"
#include "common/strings.h"
#include "primitives/digest.h"
#include "tarvel/merchant/web/page_template.h"

namespace tarvel::merchant {
namespace {

// The page's look.
constexpr std::string_view kStyle = R"vorn(:root { color-scheme: dark; --bg: #060b16; --panel: #0d1628; --line: #1f2d4a; --text: #dce6f7; --dim: #8193b2;
  --cyan: #38d9f5; --violet: #a68bff; --gold: #f5c451; --mint: #4fe3b0; }
* { box-sizing: border-box; }
html, body { margin: 0; background: var(--bg); color: var(--text); font: 15px/1.45 system-ui, sans-serif; }
a { color: var(--cyan); }
button, select, input { font: inherit; color: var(--text); background: #13203a; border: 1px solid var(--line);
  border-radius: 8px; padding: 6px 10px; }
button { cursor: pointer; }
button:hover { border-color: var(--cyan); }
.wrap { max-width: 1180px; margin: 0 auto; padding: 16px; }
header.top { display: flex; flex-wrap: wrap; gap: 12px; align-items: flex-start; justify-content: space-between; }
.tagline { margin: 0; color: var(--dim); font-size: 12px; text-transform: uppercase; letter-spacing: .08em; }
h1 { margin: 2px 0; font-size: 28px; }
.lede { margin: 0; color: var(--dim); }
.actions { display: flex; flex-wrap: wrap; gap: 8px; align-items: center; }
.support { color: var(--dim); font-size: 13px; overflow-wrap: anywhere; }
.ribbon { display: flex; flex-wrap: wrap; gap: 6px; margin: 12px 0; }
.chip { border: 1px solid var(--line); border-radius: 999px; padding: 2px 10px; font-size: 12px; color: var(--dim); }
.menu { position: relative; }
.menu-panel { position: absolute; right: 0; z-index: 5; width: min(440px, 92vw); background: var(--panel);
  border: 1px solid var(--line); border-radius: 10px; padding: 10px; box-shadow: 0 10px 30px #0009; }
.menu-panel ul { list-style: none; margin: 0; padding: 0; }
.menu-panel li { border-bottom: 1px solid var(--line); padding: 6px 0; display: grid; gap: 2px; }
.menu-panel .meta { color: var(--dim); font-size: 12px; overflow-wrap: anywhere; }
.marker { color: var(--dim); font-size: 11px; margin-top: 6px; overflow-wrap: anywhere; }
.toolbar { display: flex; flex-wrap: wrap; gap: 8px; align-items: center; margin: 10px 0; }
.toolbar input { flex: 1 1 160px; min-width: 0; }
.search-result { color: var(--dim); min-height: 1.4em; overflow-wrap: anywhere; }
.cards { display: grid; grid-template-columns: repeat(auto-fit, minmax(150px, 1fr)); gap: 8px; }
.card { background: var(--panel); border: 1px solid var(--line); border-radius: 10px; padding: 10px; min-width: 0; }
.card .k { color: var(--dim); font-size: 12px; }
.card .v { font-size: 18px; overflow-wrap: anywhere; }
section { margin: 16px 0; }
h2 { font-size: 18px; margin: 0 0 8px; }
.split { display: grid; grid-template-columns: minmax(0, 340px) minmax(0, 1fr); gap: 12px; }
@media (max-width: 760px) { .split { grid-template-columns: minmax(0, 1fr); } }
canvas#globe { width: 100%; max-width: 320px; aspect-ratio: 1; cursor: zoom-in; display: block; margin: 0 auto; }
.node-list { list-style: none; margin: 0; padding: 0; display: grid; gap: 4px; }
.node-list button { width: 100%; text-align: left; display: grid; gap: 2px; }
.node-list button.selected { border-color: var(--violet); }
.node-list .sub { color: var(--dim); font-size: 12px; overflow-wrap: anywhere; }
.node-card div { overflow-wrap: anywhere; }
.overlay { position: fixed; inset: 0; background: #000c; z-index: 10; display: flex; align-items: center;
  justify-content: center; padding: 12px; }
.overlay[hidden] { display: none; }
.map-box { background: var(--panel); border: 1px solid var(--line); border-radius: 12px; padding: 10px;
  width: min(1040px, 100%); max-height: 100%; overflow: auto; }
.map-box svg { width: 100%; height: auto; display: block; }
.map-cards { display: grid; grid-template-columns: repeat(auto-fit, minmax(180px, 1fr)); gap: 6px; margin-top: 8px; }
.vorns { display: grid; grid-template-columns: repeat(auto-fit, minmax(200px, 1fr)); gap: 10px; }
.vorn { text-align: center; }
.sphere { border-radius: 50%; margin: 6px auto; position: relative;
  background: radial-gradient(circle at 35% 30%, #fff8, var(--tone) 45%, #0008 100%);
  box-shadow: 0 0 24px var(--tone); animation: spin 6s linear infinite; }
.tone-cyan { --tone: var(--cyan); } .tone-violet { --tone: var(--violet); }
.tone-gold { --tone: var(--gold); } .tone-mint { --tone: var(--mint); }
.badge { position: absolute; right: -4px; top: -4px; background: #000b; border: 1px solid var(--tone);
  border-radius: 999px; font-size: 12px; padding: 1px 7px; }
.vorn.flash .sphere { animation: spin 6s linear infinite, pulse .5s ease-in-out 3; }
@keyframes spin { to { filter: hue-rotate(40deg); } }
@keyframes pulse { 50% { transform: scale(1.12); box-shadow: 0 0 48px var(--tone); } }
.bar { height: 6px; background: #ffffff14; border-radius: 3px; overflow: hidden; }
.bar > div { height: 100%; background: var(--tone); }
.cue { color: var(--dim); font-size: 13px; }
.chain { display: flex; flex-wrap: wrap; gap: 8px; }
.block { display: grid; justify-items: center; gap: 2px; width: 128px; padding: 8px 4px; }
.block.selected { border-color: var(--gold); }
.block .sphere { --tone: var(--cyan); animation: none; }
.block.reward .sphere { --tone: var(--mint); }
.block.busy .sphere { --tone: var(--gold); }
.block .hash { font-family: monospace; font-size: 11px; color: var(--dim); }
.detail table { width: 100%; border-collapse: collapse; table-layout: fixed; }
.detail td { padding: 3px 6px; border-bottom: 1px solid var(--line); overflow-wrap: anywhere; vertical-align: top; }
.detail td:first-child { color: var(--dim); width: 34%; }
.error { color: #ff8a8a; }
footer { color: var(--dim); font-size: 13px; margin: 24px 0; }
:fullscreen body { background: var(--bg); }
)vorn";

// The page's behaviour: it polls the summary every 8 s and the node list with it, and fills every
// part of itself through textContent.
constexpr std::string_view kScript = R"vorn("use strict";
(() => {
  const $ = (id) => document.getElementById(id);
  // Every text from the service (block data, node and heartbeat descriptions, errors) enters the page
  // through textContent only.
  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }
  const BUILTIN_NODES = [
    { id: "na-1", code: "NA-1", name: "Atlas", label: "Atlas (NA-1)", continent: "North America",
      region: "North America", role: "Relay Node", kind: "public relay / node", status: "online", accent: "cyan",
      lat: 39.8, lon: -98.6, sort: 10, ip_redacted: true, approx_location: "North America region" },
    { id: "ap-1", code: "AP-1", name: "Meridian", label: "Meridian (AP-1)", continent: "Asia",
      region: "Asia / Singapore", role: "Core Node", kind: "public node", status: "online", accent: "gold",
      lat: 1.3521, lon: 103.8198, sort: 20, ip_redacted: true, approx_location: "Singapore region" },
    { id: "eu-1", code: "EU-1", name: "Beacon", label: "Beacon (EU-1)", continent: "Europe",
      region: "Europe / France", role: "Dashboard Hub", kind: "dashboard + node", status: "online",
      accent: "violet", lat: 48.8566, lon: 2.3522, sort: 30, ip_redacted: true, approx_location: "France region" },
  ];
  const ACCENTS = { cyan: "#38d9f5", violet: "#a68bff", gold: "#f5c451", mint: "#4fe3b0" };
  const tone = (accent) => (ACCENTS[accent] ? accent : "mint");
  const state = {
    summary: null, blocks: [], nodes: BUILTIN_NODES, selectedNode: "eu-1", selectedHash: null,
    auto: true, replay: null, loaded: false, lastHeight: null, lastProgress: {}, recentTransfers: [],
  };

  async function getJSON(url) {
    const response = await fetch(url, { cache: "no-store", headers: { Accept: "application/json" } });
    let body = null;
    try { body = await response.json(); } catch (error) { body = null; }
    if (!response.ok) throw new Error((body && typeof body.error === "string") ? body.error : "HTTP " + response.status);
    return body;
  }
  const text = (value, fallback = "–") => (value === undefined || value === null || value === "" ? fallback : String(value));
  function formatBytes(n) {
    if (typeof n !== "number" || !isFinite(n)) return "size unknown";
    const units = ["B", "KB", "MB", "GB"];
    let i = 0;
    while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
    return (i === 0 ? n : n.toFixed(1)) + " " + units[i];
  }
  const dateOf = (unix) => (unix ? new Date(unix * 1000).toISOString().replace("T", " ").slice(0, 19) + " UTC" : "–");

  // ---- download menu ----
  async function loadDownloads() {
    const list = $("download-list");
    try {
      const manifest = await getJSON("/api/v1/vorn-chain/miner-downloads");
      const items = (Array.isArray(manifest.platforms) ? manifest.platforms : []).map((entry) => {
        const item = el("li");
        item.append(el("strong", null, text(entry.label)), el("span", "meta", text(entry.platform) + " • " +
          (entry.ok ? formatBytes(entry.size_bytes) : "not available")));
        const detail = entry.ok && typeof entry.sha256 === "string" ? "sha256 " + entry.sha256.slice(0, 18)
          : (entry.error || "package not installed on this relay");
        item.append(el("span", "meta", detail));
        const url = typeof entry.download_url === "string" ? entry.download_url : "";
        if (entry.ok && url.startsWith("/")) {
          const link = el("a", null, "Download");
          link.href = url;
          item.append(link);
        } else {
          item.append(el("span", "meta", "Pending"));
        }
        return item;
      });
      list.replaceChildren(...items);
      $("download-marker").textContent = text(manifest.download_hub_marker, "");
    } catch (error) {
      list.replaceChildren(el("li", "error", "Failed to load miner download manifest: " + error.message));
    }
  }
  $("downloads-toggle").addEventListener("click", () => {
    const panel = $("downloads");
    panel.hidden = !panel.hidden;
    $("downloads-toggle").setAttribute("aria-expanded", String(!panel.hidden));
    if (!panel.hidden) loadDownloads();
  });

  // ---- nodes: globe, list, card, world map ----
  async function loadNodes() {
    try {
      const answer = await getJSON("/api/v1/vorn-chain/nodes");
      state.nodes = Array.isArray(answer.nodes) && answer.nodes.length > 0 ? answer.nodes : BUILTIN_NODES;
    } catch (error) {
      state.nodes = BUILTIN_NODES;
    }
    if (!state.nodes.some((node) => node.id === state.selectedNode)) state.selectedNode = state.nodes[0].id;
    renderNodes();
  }
  const selectedNode = () => state.nodes.find((node) => node.id === state.selectedNode) || state.nodes[0];
  function renderNodes() {
    const items = state.nodes.map((node) => {
      const button = el("button", node.id === state.selectedNode ? "selected" : "");
      button.type = "button";
      button.dataset.node = String(node.id);
      button.append(el("span", null, text(node.label)),
        el("span", "sub", [node.continent, node.role, node.status].map((part) => text(part)).join(" • ")));
      button.addEventListener("click", () => { state.selectedNode = node.id; renderNodes(); });
      const item = el("li");
      item.append(button);
      return item;
    });
    $("node-list").replaceChildren(...items);
    const node = selectedNode();
    const card = $("node-card");
    card.replaceChildren(
      el("strong", null, text(node.code) + " • IP hidden"), el("div", null, text(node.name)),
      el("div", "sub", "Region: " + text(node.region)), el("div", "sub", "Role: " + text(node.role)),
      el("div", "sub", "Status: " + text(node.status)), el("div", "sub", "Kind: " + text(node.kind)),
      el("div", "sub", "Approximate location: " + text(node.approx_location)));
    const height = state.summary && state.summary.stats ? state.summary.stats.height : "–";
    $("node-summary").textContent = state.nodes.length + " nodes • registry-driven • height " + height;
    if (!$("world").hidden) renderWorld();
  }
  let spin = 0;
  function drawGlobe() {
    const canvas = $("globe");
    const g = canvas.getContext("2d");
    const r = canvas.width / 2 - 8, cx = canvas.width / 2, cy = canvas.height / 2;
    g.clearRect(0, 0, canvas.width, canvas.height);
    const shade = g.createRadialGradient(cx - r / 3, cy - r / 3, r / 8, cx, cy, r);
    shade.addColorStop(0, "#1d3b6b");
    shade.addColorStop(1, "#050a14");
    g.fillStyle = shade;
    g.beginPath(); g.arc(cx, cy, r, 0, Math.PI * 2); g.fill();
    g.strokeStyle = "#2a4472"; g.lineWidth = 1;
    const focus = Number(selectedNode().lon) || 0;
    const centre = (focus + spin) * Math.PI / 180;
    const project = (lat, lon) => {
      const phi = lat * Math.PI / 180, lambda = lon * Math.PI / 180 - centre;
      return { x: cx + r * Math.cos(phi) * Math.sin(lambda), y: cy - r * Math.sin(phi),
        front: Math.cos(phi) * Math.cos(lambda) > 0 };
    };
    for (let lon = -180; lon < 180; lon += 30) {
      g.beginPath();
      let pen = false;
      for (let lat = -90; lat <= 90; lat += 5) {
        const p = project(lat, lon);
        if (!p.front) { pen = false; continue; }
        if (pen) g.lineTo(p.x, p.y); else g.moveTo(p.x, p.y);
        pen = true;
      }
      g.stroke();
    }
    for (let lat = -60; lat <= 60; lat += 30) {
      g.beginPath(); g.ellipse(cx, cy - r * Math.sin(lat * Math.PI / 180), r * Math.cos(lat * Math.PI / 180), 1, 0, 0, Math.PI * 2);
      g.stroke();
    }
    for (const node of state.nodes) {
      const p = project(Number(node.lat) || 0, Number(node.lon) || 0);
      if (!p.front) continue;
      g.fillStyle = ACCENTS[tone(node.accent)];
      g.beginPath(); g.arc(p.x, p.y, node.id === state.selectedNode ? 7 : 5, 0, Math.PI * 2); g.fill();
    }
    spin = (spin + 0.15) % 360;
    requestAnimationFrame(drawGlobe);
  }
  const SVG = "http://www.w3.org/2000/svg";
  function svg(tag, attributes) {
    const node = document.createElementNS(SVG, tag);
    for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, String(value));
    return node;
  }
  function renderWorld() {
    const map = $("world-map");
    const shapes = [svg("rect", { x: 0, y: 0, width: 1000, height: 500, fill: "#071327" })];
    // Rough land masses, enough to place the markers.
    for (const [x, y, rx, ry] of [[230, 150, 130, 80], [300, 330, 60, 100], [520, 140, 70, 50], [540, 290, 80, 110],
      [720, 160, 170, 80], [830, 370, 70, 45]]) {
      shapes.push(svg("ellipse", { cx: x, cy: y, rx, ry, fill: "#12284a" }));
    }
    const cards = [];
    for (const node of state.nodes) {
      const x = Math.min(992, Math.max(8, (Number(node.lon) + 180) / 360 * 1000));
      const y = Math.min(490, Math.max(10, (90 - Number(node.lat)) / 180 * 500));
      const dot = svg("circle", { cx: isFinite(x) ? x : 500, cy: isFinite(y) ? y : 250, r: 8, fill: ACCENTS[tone(node.accent)] });
      const title = svg("title", {});
      title.textContent = text(node.label);
      dot.append(title);
      shapes.push(dot);
      const card = el("div", "card");
      card.append(el("strong", null, text(node.label)), el("div", "sub", text(node.approx_location)),
        el("div", "sub", "Source: " + text(node.source, "registry")));
      cards.push(card);
    }
    map.replaceChildren(...shapes);
    $("world-cards").replaceChildren(...cards);
  }
  $("globe").addEventListener("click", () => { $("world").hidden = false; renderWorld(); });
  $("world-close").addEventListener("click", () => { $("world").hidden = true; });

  // ---- summary: statistics, cores, chain ----
  function renderStats(stats) {
    $("stat-height").textContent = text(stats.height);
    $("stat-best").textContent = stats.best_hash ? String(stats.best_hash).slice(0, 18) : "–";
    $("stat-interval").textContent = (stats.height < 2 || !(stats.avg_interval_sec > 0)) ? "warming up"
      : Number(stats.avg_interval_sec).toFixed(1) + " s";
    $("stat-tx").textContent = Number(stats.avg_tx_per_block || 0).toFixed(2);
    $("stat-weight").textContent = String(Math.round(Number(stats.avg_weight || 0)));
    const fee = stats.fee_final_per_kb || stats.fee_per_kb;
    $("stat-fee").textContent = fee ? fee + " / KB" : "–";
    $("stat-mempool").textContent = text(stats.mempool_bytes, "0");
    $("stat-health").textContent = text(stats.health);
  }
  function flash(id, seconds) {
    const core = document.querySelector('.vorn[data-id="' + id + '"]');
    if (!core) return;
    core.classList.add("flash");
    setTimeout(() => core.classList.remove("flash"), seconds * 1000);
  }
  function renderCandidates(candidates, height) {
    const cores = candidates.map((candidate) => {
      const core = el("div", "card vorn tone-" + tone(candidate.accent_tone));
      core.dataset.id = String(candidate.id);
      const size = Math.max(40, Math.min(140, Number(candidate.radius) || 80));
      const sphere = el("div", "sphere");
      sphere.style.width = size + "px";
      sphere.style.height = size + "px";
      sphere.append(el("span", "badge", "~" + text(candidate.tx_hint, "0") + " tx"));
      const bar = el("div", "bar");
      const fill = el("div");
      fill.style.width = Math.max(0, Math.min(100, Number(candidate.progress) * 100)) + "%";
      bar.append(fill);
      core.append(el("strong", null, text(candidate.label)), sphere, el("div", null, text(candidate.phase)), bar,
        el("p", "cue", text(candidate.cue)));
      return core;
    });
    $("vorns").replaceChildren(...cores);
    for (const candidate of candidates) {
      const before = state.lastProgress[candidate.id];
      const threshold = candidate.id === "vorn-active" ? 0.015 : 0.05;
      if (before !== undefined && candidate.progress - before > threshold) {
        flash(candidate.id, candidate.id === "vorn-active" ? 1.5 : 1.2);
      }
      state.lastProgress[candidate.id] = candidate.progress;
    }
    if (state.lastHeight !== null && height > state.lastHeight) flash("vorn-active", 1.8);
    state.lastHeight = height;
  }
  function visibleBlocks() {
    const filter = $("filter").value;
    return state.blocks.filter((block) => {
      if (filter === "busy") return block.tx_count > 1 || block.busy_score >= 3;
      if (filter === "reward") return block.tx_count <= 1 || (block.coinbase_txid && block.tx_count <= 2);
      return true;
    });
  }
  function renderChain() {
    const buttons = visibleBlocks().map((block) => {
      const kind = block.tx_count <= 1 ? " reward" : block.tx_count >= 4 ? " busy" : "";
      const button = el("button", "block" + kind + (block.hash === state.selectedHash ? " selected" : ""));
      button.type = "button";
      button.dataset.hash = String(block.hash);
      const size = Math.max(52, Math.min(110, 48 + 5 * (Number(block.tx_count) || 0)));
      const sphere = el("div", "sphere");
      sphere.style.width = size + "px";
      sphere.style.height = size + "px";
      button.append(sphere, el("strong", null, "#" + text(block.height)),
        el("span", "cue", text(block.tx_count, "0") + " tx • " + dateOf(block.time_unix)),
        el("span", "hash", String(block.hash || "").slice(0, 14)));
      button.addEventListener("click", () => showBlock(block));
      return button;
    });
    $("chain").replaceChildren(...buttons);
  }
  function showBlock(block) {
    state.selectedHash = block.hash;
    for (const button of document.querySelectorAll("#chain .block")) {
      button.classList.toggle("selected", button.dataset.hash === String(block.hash));
    }
    const rows = [
      ["Height", block.height], ["Hash", block.hash], ["Previous hash", block.prev_hash],
      ["Time", dateOf(block.time_unix)], ["Transactions", block.tx_count], ["Weight", block.weight],
      ["Bits / nonce", text(block.bits) + " / " + text(block.nonce)],
      ["Interval", block.interval_sec ? block.interval_sec + " s" : "–"], ["Coinbase id", block.coinbase_txid],
      ["Privacy note", text(block.privacy_note, "Metadata only.")],
    ];
    if (block.parse_error) rows.push(["Parse error", block.parse_error]);
    const table = el("table");
    for (const [key, value] of rows) {
      const row = el("tr");
      row.append(el("td", null, key), el("td", null, text(value)));
      table.append(row);
    }
    for (const tx of Array.isArray(block.transactions) ? block.transactions : []) {
      const row = el("tr");
      row.append(el("td", null, String(tx.txid || "").slice(0, 16)),
        el("td", null, [tx.kind, "v" + text(tx.version), text(tx.inputs) + " in / " + text(tx.outputs) + " out",
          "weight " + text(tx.weight)].join(" • ")));
      table.append(row);
    }
    $("detail").replaceChildren(el("h2", null, "Block " + text(block.height)), table);
  }
  async function loadSummary() {
    try {
      const summary = await getJSON("/api/v1/vorn-chain/summary?window=" + encodeURIComponent($("window").value));
      state.summary = summary;
      state.blocks = Array.isArray(summary.blocks) ? summary.blocks : [];
      state.recentTransfers = Array.isArray(summary.recent_transfers) ? summary.recent_transfers : [];
      renderStats(summary.stats || {});
      renderCandidates(Array.isArray(summary.candidates) ? summary.candidates : [], Number(summary.stats && summary.stats.height));
      renderChain();
      const selected = state.blocks.find((block) => block.hash === state.selectedHash) || visibleBlocks()[0];
      if (selected) showBlock(selected);
      state.loaded = true;
    } catch (error) {
      if (!state.loaded) $("detail").replaceChildren(el("p", "error", "Failed to load vorn chain: " + error.message));
    }
    loadNodes();
  }

  // ---- toolbar ----
  $("window").addEventListener("change", loadSummary);
  $("refresh").addEventListener("click", loadSummary);
  $("filter").addEventListener("change", renderChain);
  $("auto").addEventListener("click", () => {
    state.auto = !state.auto;
    $("auto").textContent = "Auto refresh: " + (state.auto ? "on" : "off");
  });
  function stepBlock() {
    const blocks = visibleBlocks();
    if (blocks.length === 0) return;
    const at = blocks.findIndex((block) => block.hash === state.selectedHash);
    showBlock(blocks[(at + 1) % blocks.length]);
  }
  $("next").addEventListener("click", stepBlock);
  $("replay").addEventListener("click", () => {
    if (state.replay) {
      clearInterval(state.replay);
      state.replay = null;
    } else {
      state.replay = setInterval(stepBlock, 1800);
    }
    $("replay").textContent = state.replay ? "Stop replay" : "Start replay";
  });
  async function search() {
    const query = $("search").value.trim();
    const result = $("search-result");
    if (query === "") { result.textContent = ""; return; }
    if (/^[0-9]+$/.test(query)) {
      try {
        const block = await getJSON("/api/v1/vorn-chain/block?height=" + query);
        showBlock(block);
        result.textContent = "Block " + text(block.height) + " loaded.";
      } catch (error) {
        result.textContent = error.message;
      }
      return;
    }
    const prefix = query.toLowerCase();
    const blocks = visibleBlocks();
    const found = blocks.find((block) => String(block.hash || "").toLowerCase().startsWith(prefix)) ||
      blocks.find((block) => (block.transactions || []).some((tx) => String(tx.txid || "").toLowerCase().startsWith(prefix)));
    if (found) {
      showBlock(found);
      result.textContent = "Block " + text(found.height) + " selected.";
    } else {
      result.textContent = "No match in the current public window.";
    }
  }
  $("search-go").addEventListener("click", search);
  $("search").addEventListener("keydown", (event) => { if (event.key === "Enter") search(); });
  $("fullscreen").addEventListener("click", () => {
    if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
    else if (document.documentElement.requestFullscreen) document.documentElement.requestFullscreen().catch(() => {});
  });

  // ---- start ----
  if ($("support").textContent.trim() === "Support:") $("support").hidden = true;
  renderNodes();
  requestAnimationFrame(drawGlobe);
  loadDownloads();
  loadNodes().then(loadSummary);
  setInterval(() => { if (state.auto) loadSummary(); }, 8000);
})();
)vorn";

// The body, cut at its two text slots: the line above the heading and the support contact.
constexpr std::string_view kBodyToTagline = R"vorn(<body>
<div class="wrap">
<header class="top">
  <div>
    <p class="tagline" id="tagline">)vorn";

// Starts by closing the tagline paragraph left open by the piece before and ends inside the
// support span, so the pieces are well formed only when joined in order. The script compares the
// trimmed span with "Support:" and hides it when no contact follows, so a change to this label
// must be made there too. The downloads panel starts hidden and its button starts with
// aria-expanded false; each click derives the second from the first. The list is filled once at
// start and again whenever the panel opens.
constexpr std::string_view kBodyToSupport = R"vorn(</p>
    <h1>Tarvel Vorn Chain</h1>
    <p class="lede">Privacy-safe public chain rhythm explorer.</p>
  </div>
  <div class="actions">
    <div class="menu">
      <button id="downloads-toggle" type="button" aria-expanded="false">Download miner files</button>
      <div class="menu-panel" id="downloads" hidden>
        <ul id="download-list"></ul>
        <div class="marker" id="download-marker"></div>
      </div>
    </div>
    <a id="open-wallet" href="/wallet">Open wallet</a>
    <button id="fullscreen" type="button">Full screen</button>
    <span class="support" id="support">Support: )vorn";

// The script looks these ids up as it runs and attaches listeners without testing for null, so a
// renamed control would stop it at that statement. The starting labels match its initial state:
// refresh on, replay stopped. The window values are sent in the summary request, and a filter
// value other than "busy" or "reward" shows all blocks. The map's viewBox of 1000 by 500 is also
// written into the marker arithmetic: longitude 103.8198 gives x = 283.8198 / 360 * 1000, about
// 788, and latitude 1.3521 gives y of about 246.
constexpr std::string_view kBodyRest = R"vorn(</span>
  </div>
</header>
<div class="ribbon">
  <span class="chip">TARVEL_R11_VORN_TECH_UI=1</span>
  <span class="chip">PQ-only chain visualizer</span>
  <span class="chip">ML-KEM / Murok native</span>
  <span class="chip">Client-held wallet secrets</span>
</div>
<div class="toolbar">
  <label>Window <select id="window">
    <option value="20">20 blocks</option>
    <option value="48" selected>48 blocks</option>
    <option value="96">96 blocks</option>
  </select></label>
  <button id="refresh" type="button">Refresh</button>
  <button id="auto" type="button">Auto refresh: on</button>
  <button id="replay" type="button">Start replay</button>
  <button id="next" type="button">Next block</button>
  <select id="filter">
    <option value="all">All visible blocks</option>
    <option value="busy">Busy blocks only</option>
    <option value="reward">Reward-focused blocks</option>
  </select>
  <input id="search" type="search" placeholder="Height, block hash or tx id prefix" autocomplete="off">
  <button id="search-go" type="button">Search</button>
</div>
<div class="search-result" id="search-result"></div>
<section class="cards" id="stats">
  <div class="card"><div class="k">Height</div><div class="v" id="stat-height">–</div></div>
  <div class="card"><div class="k">Best hash</div><div class="v" id="stat-best">–</div></div>
  <div class="card"><div class="k">Average interval</div><div class="v" id="stat-interval">–</div></div>
  <div class="card"><div class="k">Tx per block</div><div class="v" id="stat-tx">–</div></div>
  <div class="card"><div class="k">Average block weight</div><div class="v" id="stat-weight">–</div></div>
  <div class="card"><div class="k">Fee pressure</div><div class="v" id="stat-fee">–</div></div>
  <div class="card"><div class="k">Mempool bytes</div><div class="v" id="stat-mempool">–</div></div>
  <div class="card"><div class="k">Chain health</div><div class="v" id="stat-health">–</div></div>
</section>
<section>
  <h2>Network globe</h2>
  <div class="split">
    <div><canvas id="globe" width="320" height="320" title="Open the world map"></canvas>
      <p class="cue" id="node-summary"></p></div>
    <div><div class="card node-card" id="node-card"></div><ul class="node-list" id="node-list"></ul></div>
  </div>
</section>
<div class="overlay" id="world" hidden>
  <div class="map-box">
    <div class="actions"><h2>World map</h2><button id="world-close" type="button">Close</button></div>
    <svg id="world-map" viewBox="0 0 1000 500" role="img" aria-label="World map of public nodes"></svg>
    <div class="map-cards" id="world-cards"></div>
  </div>
</div>
<section>
  <h2>Live mining vorns</h2>
  <div class="vorns" id="vorns"></div>
</section>
<section>
  <h2>Visible vorn chain</h2>
  <div class="chain" id="chain"></div>
</section>
<section class="card detail" id="detail"></section>
<section class="card">
  <h2>Practical value</h2>
  <p>Operators see the chain's rhythm, fee pressure and network spread at a glance; merchants can show customers
  that blocks keep coming; miners find their packages and see their heartbeat on the map. Nothing here needs an
  account, and nothing here can spend.</p>
</section>
<footer>Wallet linkage stays hidden: this view shows block metadata and transaction fingerprints only, never
addresses, amounts or the accounts behind a transfer.</footer>
</div>
)vorn";

// The document's policy admits only its own style and script (by digest) and requests to its own
// origin, so no outside resource can load even if a text slipped through as markup.
std::string content_security_policy() {
  // Hashes a constant exactly as it will stand between its tags. The browser hashes an inline
  // element's whole text, so the newline that ends each raw string counts, while the raw string's
  // delimiters do not. Because the same constants are hashed here and appended to the page, an
  // edit to the style or script changes its digest along with it and nothing has to be updated by
  // hand. Altering the text on its way into the page, even by one space, would make the browser
  // refuse that element.
  const auto digest = [](std::string_view text) {
    // Gives one source expression of the policy. The base64 is taken over the raw digest, not over
    // its hex form, as the policy syntax expects. In standard base64 32 bytes become 44
    // characters, the last one padding, so with the prefix and the two quotes an expression is 1 +
    // 7 + 44 + 1 = 53 characters long. The single quotes belong to the syntax: without them the
    // browser would not read the text as a digest.
    return "'sha256-" + common::Base64::standard().encode(primitives::sha256(common::as_bytes(text))) + "'";
  };
  // Everything starts refused, and the later directives open only what the page uses. connect-src
  // 'self' is needed for the script's fetches. base-uri and form-action do not fall back to
  // default-src, so they are named themselves; the search box needs no form, as it works through
  // click and key listeners. The digests cover the two inline elements but not style attributes or
  // on-event attributes in markup. That is why the script sets sizes through element.style and
  // attaches its handlers with addEventListener; new markup has to keep to the same pattern.
  return "default-src 'none'; connect-src 'self'; img-src 'self' data:; style-src " + digest(kStyle) +
         "; script-src " + digest(kScript) + "; base-uri 'none'; form-action 'none'";
}

// Chooses between a configured text and its default without copying either. The result is a view
// of one of the two arguments, so that argument's storage must outlive its use; here the view is
// escaped into a new string within the same expression, while the config is still alive.
std::string_view or_default(std::string_view value, std::string_view fallback) {
  // Trimming only decides whether the text is blank; the value itself is returned untouched. Thus
  // "   " gives the fallback, while " Shop " comes back with both its spaces. The login page
  // differs here: it tests the brand for emptiness before trimming, and trims the text it shows.
  return common::trim_space(value).empty() ? fallback : value;
}

}  // namespace

// Depends on the config alone and reads no store, so two calls with equal settings give the same
// page, whatever the chain is doing. Brand name and tagline fall back to the defaults when blank.
// The support contact has no default: an empty one leaves the bare label, which the script then
// hides. Apart from the policy, which is constant once built, the function works on its own local
// string, so concurrent calls share nothing that changes.
std::string render_vorn_chain_page(const Config& config) {
  // Built on the first call and kept for the life of the process, so the two constants are hashed
  // once and not for every page. This is right only while the policy depends on nothing but those
  // constants; a part taken from the config would stay frozen at the first caller's value. The
  // language makes the initialization of a local static safe when several threads arrive together:
  // one builds it and the others wait.
  static const std::string policy = content_security_policy();
  // Joined by plain appends, not through render_page, which is used here only for its escaping
  // function. The style and script therefore arrive unchanged, as their digests require, and no
  // pair of braces in them can be taken for a template mark. In exchange, each configured text has
  // to be passed through html_escape by hand where it is appended.
  std::string page;
  // Reserves room for the five large constants and 1024 bytes for the rest: the head's markup, the
  // policy, the closing tags and the three escaped texts. The policy takes 228 of these: 72 before
  // the first digest, 53 for it, 13 up to the second, 53 again and 37 after it. Escaping lengthens
  // text, as one quote becomes five characters, but a long brand or tagline costs at most another
  // allocation. The figure is a hint and limits nothing, so a new piece left out of the sum would
  // still be appended whole.
  page.reserve(kStyle.size() + kScript.size() + kBodyToTagline.size() + kBodyToSupport.size() + kBodyRest.size() + 1024);
  // The order in this chain matters. The charset comes first, since the script holds characters
  // outside ASCII and would no longer match its digest if decoded differently. A policy given in a
  // meta element governs only what follows it, so it stands before the style. It is appended
  // unescaped because it contains single quotes but no double quote that could end the attribute.
  // Nothing may be put between the style or script tags and their constants. The script comes
  // after the whole body because it looks elements up at once, without waiting for a load event.
  page.append("<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n")
      .append("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n")
      .append("<meta http-equiv=\"Content-Security-Policy\" content=\"").append(policy).append("\">\n<title>")
      .append(html_escape(or_default(config.brand_name, kDefaultBrandName)))
      .append("</title>\n<style>").append(kStyle).append("</style>\n</head>\n")
      .append(kBodyToTagline)
      .append(html_escape(or_default(config.brand_tagline, kDefaultBrandTagline)))
      .append(kBodyToSupport)
      .append(html_escape(config.support_email))
      .append(kBodyRest)
      .append("<script>").append(kScript).append("</script>\n</body>\n</html>\n");
  // What is returned is complete but shows placeholders: the statistics read "–" until the first
  // summary arrives. In the browser the script first draws its three built-in nodes, then loads
  // the node list and after it the summary; a failed node request falls back to the built-in list,
  // so the summary is still requested. From then on a timer reloads the summary every 8 seconds
  // while automatic refresh is on. A failed summary shows an error only if none has succeeded yet;
  // later failures leave the last data in place.
  return page;
}

}  // namespace tarvel::merchant
