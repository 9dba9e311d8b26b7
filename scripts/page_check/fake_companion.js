// A scripted stand-in for the local wallet companion (tarvel client-scannerd) for browser checks of
// the pages that call it: the dashboard console and the wallet-lite page. It listens where the real
// one does, 127.0.0.1:28777, inside the check's own network namespace, and keeps to the real one's
// contract where pages can see it:
//   - every answer carries the CORS headers; the allow-origin header echoes only an admitted origin
//     ("http://127.0.0.1" or "http://localhost", alone or with a port, and the dashboard origin
//     when one is given);
//   - OPTIONS answers 204 on any path; a Host that is not this machine 403 {"error":"host not
//     allowed"}; a foreign Origin 403 {"error":"origin not allowed"};
//   - the stateless wallet routes read only a POST typed application/json: another method answers
//     400 {"error":"POST required"}, another type 415 {"error":"content type must be
//     application/json"}; the vault and wallet routes answer a wrong method 405 (enrolment in the
//     second factor is a POST, as the real one keeps it: a GET any page can cause changes nothing);
//   - an unknown path answers 404 in plain text.
// What it computes is scripted by the check: which 24 words give which address, which outputs of
// the feed a wallet owns, and what each build answers. It keeps a log of every request it was sent.
"use strict";
const http = require("http");

const kPort = 28777;
// The version the real companion reports on /health, and the one the console expects.
const kVersion = "buildfix14cr5t2-download-link-static-route-v1";

function admitted(origin, dashboardOrigin) {
  if (dashboardOrigin && origin === dashboardOrigin) return true;
  return /^http:\/\/(127\.0\.0\.1|localhost)(:[0-9]{1,5})?$/.test(origin);
}

function loopbackHost(host) {
  return /^(127\.0\.0\.1|localhost|\[::1\])(:[0-9]{1,5})?$/i.test(host || "");
}

function wordsOf(mnemonic) {
  return String(mnemonic || "").trim().split(/\s+/).filter(Boolean);
}

// Options (all optional):
//   wallets: [{mnemonic, address}]  the words the companion knows; "/create-wallet" hands out the
//                                   ones not yet derived, in order
//   owned: {gidx: amount}           outputs of the feed that every known wallet owns
//   builds: [answer, ...]           the "/build-transfer" answers in turn (the last repeats); an
//                                   answer with "status" is sent with it
//   version: text                   the "/health" version
//   dashboardOrigin: text           an admitted origin besides loopback
//   canCreate: bool                 false: "/create-wallet" fails as a companion without it does
//   status: {key: value}            more keys of the "/health" and "/v1/status" answers (markers)
//   vault: {email, addresses, wallets}  the vault "/v1/wallet/address" names while it is unlocked;
//                                   none: that route answers 404 "no active vault", as the real one
//                                   does before a vault is registered
//   vaultPassword: text             the vault starts locked; "/v1/vault/login" with its e-mail and
//                                   this password unlocks it
//   newWallet: {mnemonic, ...}      the "/v1/vault/create-wallet" answer for the unlocked vault's
//                                   e-mail and password; none: that route answers "vault locked"
//   balance: {available, pending}   the "/v1/wallet/balance" answer
//   receiveQr: text or null         the "qr_svg" of "/v1/wallet/receive-qr"; null: a companion
//                                   without that route (404)
//   enroll: {qr_svg, otpauth_uri}   the "/v1/vault/2fa/enroll" answer
// The check may set script.beforeBuild to an async function of the build's body: each
// "/build-transfer" awaits it before answering (to move the world while the companion builds).
async function startFakeCompanion(options = {}) {
  const script = {
    wallets: [...(options.wallets || [])],
    owned: { ...(options.owned || {}) },
    builds: [...(options.builds || [])],
    version: options.version || kVersion,
    dashboardOrigin: options.dashboardOrigin || "",
    canCreate: options.canCreate !== false,
    status: { ...(options.status || {}) },
    vault: options.vault || null,
    unlocked: !options.vaultPassword,
    balance: options.balance || { available: "0", pending: "0" },
    receiveQr: options.receiveQr === undefined ? "<svg xmlns=\"http://www.w3.org/2000/svg\"/>" : options.receiveQr,
    enroll: options.enroll || null,
    beforeBuild: null,
  };
  const vaultAddresses = () => (script.vault && script.unlocked ? script.vault.addresses || [] : []);
  const vaultAnswer = () => ({ ok: true, email: script.vault.email, addresses: vaultAddresses(),
                               wallets: script.vault.wallets || [] });
  const log = [];
  const handedOut = new Set();

  const addressOf = (mnemonic) => {
    const words = wordsOf(mnemonic);
    if (words.length !== 24) return { error: "wallet mnemonic requires 24 words" };
    const known = script.wallets.find((w) => wordsOf(w.mnemonic).join(" ") === words.join(" "));
    return known ? { address: known.address } : { error: "wallet mnemonic contains unknown word" };
  };

  const scan = (body) => {
    const wallet = addressOf(body.mnemonic);
    if (wallet.error) return [400, { error: wallet.error }];
    if (body.address && body.address !== wallet.address) {
      return [400, { error: "address does not match mnemonic" }];
    }
    const mine = (body.outputs || []).filter((o) => script.owned[o.gidx] !== undefined);
    const balance = mine.reduce((sum, o) => sum + script.owned[o.gidx], 0);
    return [200, {
      state: "client_scanner_visible", address: wallet.address, balance, have: balance,
      transferable_balance: balance, spendable_outputs: mine.length, decrypted_outputs: mine.length,
      spendable_gidxs: mine.map((o) => o.gidx), tip_height: body.tip_height, total_outs: body.total_outs,
    }];
  };

  const routes = {
    "/health": { accepts: "any", run: () => [200, status()] },
    "/v1/status": { accepts: "any", run: () => [200, status()] },
    "/derive-address": { accepts: "json", run: (body) => {
      const wallet = addressOf(body.mnemonic);
      if (wallet.error) return [400, { error: wallet.error }];
      handedOut.add(wallet.address);
      return [200, { address: wallet.address, address_class: "murok-v3-mlkem", server_secret_storage: "none",
                     local_companion: true }];
    } },
    "/create-wallet": { accepts: "json", run: () => {
      if (!script.canCreate) return [404, { error: "not found" }];
      const fresh = script.wallets.find((w) => !handedOut.has(w.address));
      if (!fresh) return [500, { error: "random source failed" }];
      handedOut.add(fresh.address);
      return [200, { ok: true, address: fresh.address, mnemonic: fresh.mnemonic, address_class: "murok-v3-mlkem",
                     local_companion: true, version: "buildfix14cr5j-cn-dashboard-balance-qr-autolock-polish-v1",
                     dynamic_fee_policy: true }];
    } },
    "/scan-outputs": { accepts: "json", run: scan },
    "/quote-transfer": { accepts: "json", run: (body) => {
      // Without words the quote is of the unlocked vault's own address.
      if (body.mnemonic === undefined) {
        if (!vaultAddresses().includes(body.from_address)) return [401, { error: "vault locked" }];
        const fee = 1000000;
        return [200, { client_side: true, from_vault: true, can_send: true, amount: Number(body.amount || 0),
                       estimated_fee: fee, max_auto_fee: body.max_auto_fee, to_address: body.to_address }];
      }
      const [code, scanned] = scan(body);
      if (code !== 200) return [code, scanned];
      const fee = 1000000;
      const need = Number(body.amount || 0) + fee;
      const excluded = new Set((body.excluded_gidxs || []).map(Number));
      const largest = Math.max(0, ...(body.outputs || [])
        .filter((o) => script.owned[o.gidx] !== undefined && !excluded.has(o.gidx))
        .map((o) => script.owned[o.gidx]));
      return [200, { client_side: true, can_send: largest >= need, have: scanned.balance, need, estimated_fee: fee,
                     estimated_total: need, amount: Number(body.amount || 0), vweight: 40000,
                     memo_bytes: new TextEncoder().encode(body.memo || "").length, memo_max_bytes: 240 }];
    } },
    "/build-transfer": { accepts: "json", run: async (body) => {
      if (script.beforeBuild) await script.beforeBuild(body);
      const wallet = addressOf(body.mnemonic);
      if (wallet.error) return [400, { error: wallet.error }];
      const answer = script.builds.length > 1 ? script.builds.shift() : script.builds[0];
      if (!answer) return [500, { error: "no build scripted" }];
      const { status: code = 200, ...rest } = answer;
      return [code, rest];
    } },
    "/v1/wallet/address": { accepts: "get", run: () => {
      if (!script.vault) return [404, { error: "no active vault" }];
      return [200, vaultAddresses().length ? vaultAnswer() : { ok: false }];
    } },
    "/v1/wallet/balance": { accepts: "get", run: () => [200, script.balance] },
    "/v1/wallet/scan-balance": { accepts: "post", run: (body) => {
      if (!vaultAddresses().includes(body.address)) return [401, { error: "vault locked" }];
      const mine = (body.outputs || []).filter((o) => script.owned[o.gidx] !== undefined);
      const sum = mine.reduce((total, o) => total + script.owned[o.gidx], 0);
      return [200, { available: String(sum / 100000000), pending: "0", owned_outputs: mine.length,
                     encrypted_outputs_seen: (body.outputs || []).length }];
    } },
    "/v1/wallet/receive-qr": { accepts: "post", refusal: "POST required", run: () =>
      (script.receiveQr === null ? [404, { error: "not found" }] : [200, { qr_svg: script.receiveQr }]) },
    "/v1/vault/login": { accepts: "post", run: (body) => {
      if (!script.vault || !options.vaultPassword || body.email !== script.vault.email ||
          body.password !== options.vaultPassword) {
        return [401, { error: "invalid vault credentials" }];
      }
      script.unlocked = true;
      return [200, vaultAnswer()];
    } },
    "/v1/vault/register": { accepts: "post", run: () => [400, { error: "vault already exists" }] },
    "/v1/vault/create-wallet": { accepts: "post", run: (body) => {
      const unlocked = options.newWallet && vaultAddresses().length && body.email === script.vault.email &&
        body.password === options.vaultPassword;
      return unlocked ? [200, options.newWallet] : [401, { error: "vault locked" }];
    } },
    "/v1/vault/2fa/enroll": { accepts: "post", run: () => (script.enroll ? [200, script.enroll] : [401, { error: "vault locked" }]) },
    "/v1/vault/2fa/verify": { accepts: "post", run: () => [401, { error: "vault locked" }] },
  };

  function status() {
    return { ok: true, service: "tarvel-client-scannerd", version: script.version, network: "mainnet",
             cr5t2_version: script.version, transfer_sign_compatible: true, build_transfer_subprocess: true,
             build_transfer_subprocess_marker: "TARVEL_BUILD_TRANSFER_SUBPROCESS=1", ...script.status };
  }

  const server = http.createServer((request, response) => {
    const chunks = [];
    request.on("data", (chunk) => chunks.push(chunk));
    request.on("end", async () => {
      const text = Buffer.concat(chunks).toString("utf8");
      const origin = request.headers.origin;
      const path = request.url.split("?")[0];
      const entry = { method: request.method, path, origin: origin || "", type: request.headers["content-type"] || "",
                      body: null, status: 0 };
      log.push(entry);
      const headers = {
        "Access-Control-Allow-Methods": "GET, POST, OPTIONS",
        "Access-Control-Allow-Headers": "Content-Type",
        "Access-Control-Allow-Private-Network": "true",
      };
      if (origin && admitted(origin, script.dashboardOrigin)) {
        headers["Access-Control-Allow-Origin"] = origin;
        headers.Vary = "Origin";
      }
      const send = (code, body, type = "application/json") => {
        entry.status = code;
        response.writeHead(code, { ...headers, "Content-Type": type });
        response.end(type === "application/json" ? JSON.stringify(body) + "\n" : body);
      };
      if (request.method === "OPTIONS") return send(204, "", "text/plain");
      if (!loopbackHost(request.headers.host)) return send(403, { error: "host not allowed" });
      if (origin && !admitted(origin, script.dashboardOrigin)) return send(403, { error: "origin not allowed" });
      const route = routes[path];
      if (!route) return send(404, "404 page not found\n", "text/plain; charset=utf-8");
      if (route.accepts === "get" && request.method !== "GET") return send(405, { error: "method not allowed" });
      if (route.accepts === "post" && request.method !== "POST") {
        return send(405, { error: route.refusal || "method not allowed" });
      }
      let body = {};
      if (route.accepts === "json" || route.accepts === "post") {
        if (request.method !== "POST") return send(400, { error: "POST required" });
        if (!/^application\/json\s*(;|$)/i.test(entry.type)) {
          return send(415, { error: "content type must be application/json" });
        }
        try {
          body = JSON.parse(text || "null") || {};
        } catch (error) {
          return send(400, { error: "invalid character in JSON body" });
        }
        entry.body = body;
      }
      const [code, answer] = await route.run(body);
      send(code, answer);
    });
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(kPort, "127.0.0.1", resolve);
  });
  const sockets = new Set();
  server.on("connection", (socket) => {
    sockets.add(socket);
    socket.on("close", () => sockets.delete(socket));
  });

  return {
    log,
    script,
    // The logged requests to `path`, in order, CORS preflights (OPTIONS) included.
    calls(path) {
      return log.filter((entry) => entry.path === path);
    },
    // Stops listening and drops open connections; resolves once the port is free.
    close() {
      for (const socket of sockets) socket.destroy();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}

module.exports = { startFakeCompanion, kCompanionVersion: kVersion, kCompanionPort: kPort };
