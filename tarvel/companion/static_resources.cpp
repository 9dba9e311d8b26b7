/*
 * Holds two browser resources as raw string constants compiled into the program and hands them out
 * as views, so serving them reads no disk. The page is one constant returned unchanged, while the
 * script is kept in two halves that browser_script joins around kScriptVersion on its first call
 * and then keeps. Both views point into storage that lasts until program exit, so callers may hold
 * them without copying. The page calls its own origin by relative paths; the script uses fixed
 * loopback addresses, because it runs inside pages of other origins.
 */
#include "tarvel/companion/static_resources.h"

#include <string>

namespace tarvel::companion {
namespace {

// The data: icon keeps the browser from asking for /favicon.ico. Each click hides the words box
// first, so a failed second attempt doesn't leave an earlier wallet's words in it. post shows the
// raw answer through textContent, which renders it as text rather than markup, and doesn't look at
// the HTTP status, so an error body is simply displayed. The create handler then fills the box
// only when the answer parses as JSON with an array under mnemonic_words; a plain-text answer
// becomes null and leaves the box hidden.
constexpr std::string_view kImportPage = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<link rel="icon" href="data:,">
<title>Tarvel Local Vault Import</title>
<style>
body { font-family: sans-serif; margin: 0; padding: 2em; background: #11151c; color: #dde3ec; }
main { max-width: 44em; margin: 0 auto; }
h1 { font-size: 1.4em; }
.warning { border: 1px solid #a0752b; background: #2a2115; color: #f3d9a4; padding: 0.8em 1em; border-radius: 6px; }
label { display: block; margin-top: 1em; color: #9aa5b5; }
input, textarea { width: 100%; box-sizing: border-box; margin-top: 0.3em; padding: 0.5em; background: #1b212b;
  color: #eef2f8; border: 1px solid #364152; border-radius: 4px; font: inherit; }
textarea { min-height: 6em; }
button { margin: 1.2em 0.6em 0 0; padding: 0.55em 1.2em; background: #2d5fa8; color: #fff; border: 0;
  border-radius: 4px; font: inherit; cursor: pointer; }
pre { white-space: pre-wrap; word-break: break-all; background: #0b0e13; border: 1px solid #2a3240;
  padding: 0.8em; border-radius: 4px; min-height: 1.5em; }
#words { font-family: monospace; border: 1px solid #3f7d4f; background: #122117; color: #c9f0d2; padding: 0.8em;
  border-radius: 4px; }
</style>
</head>
<body>
<main>
<h1>Tarvel Local Vault Import</h1>
<p class="warning">This page is served by the local companion on 127.0.0.1. Your 24 words stay on this machine:
they never go to the dashboard server.</p>
<label>E-mail or vault label <input id="email" autocomplete="username"></label>
<label>Vault password <input id="password" type="password" autocomplete="current-password"></label>
<label>Authenticator code (when the vault's second factor is on) <input id="code" inputmode="numeric" autocomplete="one-time-code"></label>
<label>24 words <textarea id="mnemonic" autocomplete="off" spellcheck="false"></textarea></label>
<button id="import" type="button">Import into local vault</button>
<button id="create" type="button">Create new wallet</button>
<pre id="answer"></pre>
<div id="words" hidden></div>
</main>
<script>
"use strict";
const field = (id) => document.getElementById(id);

async function post(path, request) {
  const response = await fetch(path, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(request),
  });
  const text = await response.text();
  field("answer").textContent = text;
  return text;
}

field("import").addEventListener("click", async () => {
  field("words").hidden = true;
  try {
    await post("/v1/vault/import-mnemonic",
      { email: field("email").value, password: field("password").value, code: field("code").value,
        mnemonic: field("mnemonic").value });
  } catch (error) {
    field("answer").textContent = String(error);
  }
});

field("create").addEventListener("click", async () => {
  field("words").hidden = true;
  try {
    const text = await post("/v1/vault/create-wallet",
      { email: field("email").value, password: field("password").value, code: field("code").value });
    let answer = null;
    try { answer = JSON.parse(text); } catch (ignored) { answer = null; }
    if (answer && Array.isArray(answer.mnemonic_words)) {
      field("words").textContent = answer.mnemonic_words.join(" ");
      field("words").hidden = false;
    }
  } catch (error) {
    field("answer").textContent = String(error);
  }
});
</script>
</body>
</html>
)html";

// Ends inside an open JavaScript string: its last character is the quote after VERSION =, and the
// second half begins with the quote that closes it. Neither half is a valid script alone, and the
// version goes in unescaped, so it must hold no double quote, backslash or line break.
constexpr std::string_view kScriptBeforeVersion = R"js((function () {
  "use strict";
  // Fixed addresses: the companion's default listener, by address and by name.
  var BASES = ["http://127.0.0.1:28777", "http://localhost:28777"];
  var VERSION = ")js";

// post and get treat failures differently. In post, an answer with an error member, or a non-empty
// one that isn't JSON, throws outside the inner try and ends the call: a 400 with {"error":"x"}
// from the first address never reaches localhost. A 500 with an empty body parses as {} and does
// move on; if localhost fails too, that later failure is thrown. get tries the next address on an
// error member as well, and wraps plain text as {text}, which a 2xx status makes a valid answer.
// The global object is set before the event is raised, so listeners can call it at once.
constexpr std::string_view kScriptAfterVersion = R"js(";

  function parse(text, unparsed) {
    if (text === "") return {};
    try {
      return JSON.parse(text);
    } catch (error) {
      return unparsed(text);
    }
  }

  function hasError(answer) {
    return answer !== null && typeof answer === "object" && Object.prototype.hasOwnProperty.call(answer, "error");
  }

  // An answer that names an error ends the call at once; an HTTP or network failure moves on to
  // the next address.
  async function post(path, request) {
    var last = null;
    for (var i = 0; i < BASES.length; i++) {
      var response, text;
      try {
        response = await fetch(BASES[i] + path, {
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify(request === undefined || request === null ? {} : request),
        });
        text = await response.text();
      } catch (error) {
        last = error;
        continue;
      }
      var answer = parse(text, function (raw) { return { error: raw }; });
      if (hasError(answer)) throw new Error("Local companion " + path + " failed: " + answer.error);
      if (response.status < 200 || response.status > 299) {
        last = new Error("Local companion " + path + " HTTP " + response.status);
        continue;
      }
      return answer;
    }
    throw last || new Error("Tarvel local scanner companion is not reachable on 127.0.0.1:28777. Run: tarvel client-scannerd");
  }

  async function get(path) {
    var last = null;
    for (var i = 0; i < BASES.length; i++) {
      var response, text;
      try {
        response = await fetch(BASES[i] + path);
        text = await response.text();
      } catch (error) {
        last = error;
        continue;
      }
      var answer = parse(text, function (raw) { return { text: raw }; });
      if (response.status < 200 || response.status > 299 || hasError(answer)) {
        last = new Error(hasError(answer) ? answer.error : "HTTP " + response.status);
        continue;
      }
      return answer;
    }
    throw last || new Error("local scanner unavailable");
  }

  window.tarvelClientScanner = {
    companion: true,
    version: VERSION,
    adaptive_prover_timeout_marker: "TARVEL_TRANSFER_ADAPTIVE_PROVER_TIMEOUT_BW=1",
    local_only_marker: "TARVEL_CREATE_WALLET_LOCAL_ONLY=1",
    health: function () { return get("/health"); },
    deriveAddress: function (request) { return post("/derive-address", request); },
    scanOutputs: function (request) { return post("/scan-outputs", request); },
    quoteTransfer: function (request) { return post("/quote-transfer", request); },
    buildTransfer: function (request) { return post("/build-transfer", request); },
    createWallet: function (request) { return post("/create-wallet", request); },
  };
  window.dispatchEvent(new CustomEvent("tarvel-client-scanner-loaded", { detail: { version: VERSION } }));
})();
)js";

}  // namespace

std::string_view vault_import_page() { return kImportPage; }

std::string_view browser_script() {
  // Initialised once, even when several threads make the first call, and static because the
  // returned view points into it; with an ordinary local the view would dangle.
  static const std::string script =
      std::string(kScriptBeforeVersion).append(kScriptVersion).append(kScriptAfterVersion);
  return script;
}

}  // namespace tarvel::companion
