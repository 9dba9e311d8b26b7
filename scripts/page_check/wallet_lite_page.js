// Drives the system's Chromium over the consumer wallet-lite page of a merchant service whose fake
// node holds a short chain and an output feed, with the scripted fake companion (fake_companion.js)
// on 127.0.0.1:28777: the companion's states (latest, legacy, without a vault yet, not running, and
// blocked because the page is no secure context), the balance over the whole feed, masked addresses copied whole, the
// receive and two-factor images of the companion shown as pictures only, the transfer preflight,
// the chain records, the chain check's fallbacks, the timers, and a clean page at 390 px.
// Usage: node wallet_lite_page.js ORIGIN LOCALHOST_ORIGIN NAMED_ORIGIN ADDRESS OTHER_ADDRESS FEED_TOTAL
//        BLOCK_HEIGHT BLOCK_HASH
// (NAMED_ORIGIN: a plain-HTTP origin under the name wallet.test, which the browser maps to 127.0.0.1;
// BLOCK_HASH: the hash of the block at BLOCK_HEIGHT, which the records search finds).
// Prints "page check ok" and exits 0, or prints what failed and exits 1.
"use strict";
const { expect, runPageCheck } = require("./page_check");
const { startFakeCompanion } = require("./fake_companion");

const [origin, localhostOrigin, namedOrigin, address, otherAddress, feedTotal, blockHeight, blockHash] =
  process.argv.slice(2);
const COMPANION = "http://127.0.0.1:28777";
const REQUIRED = "TARVEL_CR5T18_CONSUMER_WALLET_LITE=1";
const EMAIL = "vault@wallet.example";
// Outputs of the feed the vault owns, in base units: 5 + 1 TARVEL, one of them on the second page.
const OWNED = { 0: 500000000, [Number(feedTotal) - 1]: 100000000 };
// An SVG whose scripts would run if the page put it in as markup.
const HOSTILE_SVG = '<svg xmlns="http://www.w3.org/2000/svg" onload="window.__ran=1"><script>window.__ran=2</script>' +
  '<rect width="10" height="10"/></svg>';

// Installed before the page's own script: intervals of 10 s or more wait for the check
// (__runHeld(delay)), every timer's delay is kept, the clipboard is a box the check reads, and the
// methods of the page's own fetches are kept.
const PAGE_HOOKS = `(() => {
  const realSetInterval = window.setInterval.bind(window);
  const realSetTimeout = window.setTimeout.bind(window);
  window.__held = [];
  window.__timeouts = [];
  window.setInterval = (fn, delay, ...rest) => {
    if (delay >= 10000) { window.__held.push({ fn, delay }); return 0; }
    return realSetInterval(fn, delay, ...rest);
  };
  window.setTimeout = (fn, delay, ...rest) => { window.__timeouts.push(delay); return realSetTimeout(fn, delay, ...rest); };
  window.__runHeld = (delay) => Promise.all(window.__held.filter((t) => t.delay === delay).map((t) => t.fn()));
  performance.setResourceTimingBufferSize(100000);
  window.__copied = [];
  Object.defineProperty(navigator, "clipboard", { value: { writeText: async (t) => { window.__copied.push(t); } } });
})();`;

// The companion's logged requests to `path` of `method` (its log holds the CORS preflights too).
const sent = (companion, path, method = "POST") => companion.calls(path).filter((e) => e.method === method);

const masked = (a) => (a.length > 24 ? a.slice(0, 16) + "…" + a.slice(-12) : a);

// The page at `url` at 390 px; requests elsewhere than its origin and the companion are refused and
// kept, requests to the paths in `failing` are refused, and the methods of its own requests kept.
async function openPage(browser, url, failing = []) {
  const page = await browser.newPage();
  const own = new URL(url).origin;
  page.outside = [];
  page.ownPosts = [];
  await page.send("Emulation.setDeviceMetricsOverride", { width: 390, height: 844, deviceScaleFactor: 1, mobile: true });
  await page.send("Page.addScriptToEvaluateOnNewDocument", { source: PAGE_HOOKS });
  page.connection.on("Fetch.requestPaused", page.sessionId, ({ requestId, request }) => {
    const at = new URL(request.url);
    const allowed = at.origin === own || at.origin === COMPANION;
    if (!allowed) page.outside.push(request.url);
    if (at.origin === own && request.method !== "GET") page.ownPosts.push(request.method + " " + at.pathname);
    if (!allowed || (at.origin === own && failing.includes(at.pathname))) {
      page.send("Fetch.failRequest", { requestId, errorReason: "BlockedByClient" }).catch(() => {});
    } else {
      page.send("Fetch.continueRequest", { requestId }).catch(() => {});
    }
  });
  await page.send("Fetch.enable", { patterns: [{ urlPattern: "*" }] });
  await page.goto(url);
  return page;
}

// Opens a panel by a click on its button. Should the layout still move (a status line that wraps
// anew), the press can land beside the button; so a press that opened nothing is repeated.
async function openPanel(page, name) {
  for (let attempt = 0; attempt < 5; attempt++) {
    await page.click(`#go-${name}`);
    const shown = await page.evaluate((name) => new Promise((resolve) =>
      requestAnimationFrame(() => requestAnimationFrame(() => resolve(visible(document.querySelector(`#panel-${name}`)))))), name);
    if (shown) return;
  }
  throw new Error(`the ${name} panel does not open`);
}

// Waits until the balance refresh that a login starts has scanned the feed: its last change of the
// layout above the panels.
const scanned = (page) => page.waitFor("the scanned balance", () =>
  document.querySelector("#balance-available").textContent === "6" &&
  visible(document.querySelector("#balance-diagnostic")));

const companionState = (page, state) =>
  page.waitFor("companion state " + state, (state) =>
    document.querySelector("#companion-status").dataset.state === state, state);

const startupDone = (page) => page.waitFor("the start-up checks", () => {
  const d = document.querySelector("#diagnostics").textContent;
  return /"check_chain_done":(1|-1)/.test(d) && /"downloads_done":(1|-1)/.test(d) && /"companion_done":(1|-1)/.test(d);
});

async function expectClean(page, where) {
  expect(page.errors.length === 0, `${where}: uncaught in the page: ${page.errors.join("; ")}`);
  const violations = await page.policyViolations();
  expect(violations.length === 0, `${where}: policy violations: ${violations.join("; ")}`);
  expect(page.outside.length === 0, `${where}: requests elsewhere: ${page.outside.join(" ")}`);
  expect(page.ownPosts.length === 0, `${where}: the page wrote to the service: ${page.ownPosts.join(" ")}`);
  expect(await page.evaluate(() => window.__ran === undefined), `${where}: companion markup ran as script`);
  const widths = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
  expect(widths[0] <= widths[1], `${where}: the page scrolls sideways: ${widths.join(" > ")}`);
}

async function latestCompanion(browser) {
  const companion = await startFakeCompanion({
    owned: OWNED,
    status: { wallet_lite_marker: REQUIRED },
    vault: { email: EMAIL, addresses: [address, otherAddress], wallets: [{ label: "main" }, { label: "spare" }] },
    balance: { available_raw: 250000000, pending_raw: 0 },
    receiveQr: HOSTILE_SVG,
    enroll: { qr_svg: HOSTILE_SVG, otpauth_uri: "otpauth://totp/Tarvel:vault?secret=JBSWY3DPEHPK3PXP" },
  });
  const page = await openPage(browser, origin + "/wallet");
  await companionState(page, "connected_latest");
  await startupDone(page);

  // The vault's account, its first address masked and copied whole.
  await scanned(page);
  await page.waitForVisible("#account-summary");
  expect(await page.textContent("#summary-email") === EMAIL, "vault e-mail");
  expect(await page.textContent("#summary-address") === masked(address), "masked summary address: " +
    await page.textContent("#summary-address"));
  await page.click("#summary-address");
  await page.waitFor("the copied address", (a) => window.__copied.includes(a), address);
  expect(await page.isHidden("#go-login") && await page.isHidden("#go-register"), "log-in buttons stay after login");

  // The balance: the companion's own first, then the whole feed scanned by the companion.
  const pages = await page.evaluate(() => performance.getEntriesByType("resource").map((e) => e.name)
    .filter((n) => n.includes("/api/v1/client-scan/outputs?start=")).map((n) => new URL(n).search));
  expect(JSON.stringify(pages) === JSON.stringify(["?start=0", "?start=2048"]), "feed pages: " + pages.join(" "));
  const scans = sent(companion, "/v1/wallet/scan-balance");
  expect(scans.length >= 1, "no scan-balance");
  const scan = scans[0].body;
  expect(scan.network === "mainnet" && scan.address === address && scan.outputs.length === Number(feedTotal) &&
    scan.total_outs === Number(feedTotal) && scan.tip_height > 0, "scan-balance body: " +
    JSON.stringify({ ...scan, outputs: scan.outputs.length }));
  expect(sent(companion, "/v1/wallet/balance", "GET").length >= 1, "the companion's balance was not asked");

  // Chain status from the first contract, with its height.
  const chain = await page.textContent("#chain-status");
  expect(chain.includes("/api/v1/wallet-lite/status") && chain.includes("正常"), "chain line: " + chain);

  // The timers: reads abort after 8 s, writes after 12 s; the checks repeat every 30 s and 15 s.
  const timers = await page.evaluate(() => ({ held: window.__held.map((t) => t.delay).sort(), timeouts: window.__timeouts }));
  expect(JSON.stringify(timers.held) === "[15000,30000]", "repeating timers: " + timers.held.join(" "));
  expect(timers.timeouts.includes(8000) && timers.timeouts.includes(12000), "abort timers: " + timers.timeouts.join(" "));
  const statusCalls = sent(companion, "/v1/status", "GET").length;
  const chainCalls = () => page.evaluate(() => performance.getEntriesByType("resource")
    .filter((e) => e.name.endsWith("/api/v1/wallet-lite/status")).length);
  const chainBefore = await chainCalls();
  await page.evaluate(() => window.__runHeld(15000));
  expect(sent(companion, "/v1/status", "GET").length === statusCalls + 1, "the 15 s timer is not the companion check");
  await page.evaluate(() => window.__runHeld(30000));
  expect(await chainCalls() === chainBefore + 1, "the 30 s timer is not the chain check");
  expect(await page.textContent("#balance-available") === "6", "balance after the repeated check");

  // Receive: the companion's SVG as a picture from a data: URL; nothing of it runs.
  await openPanel(page, "receive");
  await page.fill("#receive-amount", "1.5");
  await page.click("#receive-show");
  await page.waitFor("the receive QR", () => document.querySelector("#receive-qr").children.length > 0);
  const receive = await page.evaluate(() => ({
    src: document.querySelector("#receive-qr img")?.src || "",
    scripts: document.querySelectorAll("#receive-qr script, #receive-qr svg").length,
    uri: document.querySelector("#receive-uri").textContent,
  }));
  expect(receive.src.startsWith("data:image/svg+xml"), "receive QR source: " + receive.src.slice(0, 40));
  expect(receive.scripts === 0, "the receive SVG became markup");
  expect(receive.uri === "tarvel:" + address + "?amount=1.5", "payment URI: " + receive.uri);
  const qrCall = sent(companion, "/v1/wallet/receive-qr")[0].body;
  expect(qrCall.address === address && qrCall.amount === "1.5", "receive-qr body: " + JSON.stringify(qrCall));

  // Two-factor binding: the same, with the provisioning URI as text.
  await openPanel(page, "2fa");
  await page.click("#twofa-enroll");
  await page.waitFor("the 2FA QR", () => document.querySelector("#twofa-qr").children.length > 0);
  expect(await page.evaluate(() => document.querySelector("#twofa-qr").firstChild.tagName === "IMG" &&
    document.querySelector("#twofa-qr img").src.startsWith("data:image/svg+xml")), "2FA QR is no data: picture");
  expect((await page.textContent("#twofa-uri")).startsWith("otpauth://totp/"), "provisioning URI");
  expect(sent(companion, "/v1/vault/2fa/enroll").length === 1, "2FA enrolment not one POST");

  // Send: a pasted URI fills the amount, the recipient shows masked, the preflight is a quote only.
  await openPanel(page, "send");
  await page.fill("#send-to", "tarvel:" + otherAddress + "?amount=1.25");
  await page.evaluate(() => document.querySelector("#send-to").dispatchEvent(new Event("change")));
  expect(await page.evaluate(() => document.querySelector("#send-amount").value) === "1.25", "URI amount not taken");
  expect(await page.textContent("#send-recipient") === masked(otherAddress), "recipient not masked");
  await page.click("#send-preflight");
  await page.waitFor("the preflight's answer", () => document.querySelector("#send-output").textContent.includes("can_send"));
  const quotes = sent(companion, "/quote-transfer");
  expect(quotes.length === 1, "quotes: " + quotes.length);
  const quote = quotes[0].body;
  const expected = { from_address: address, to_address: otherAddress, amount_text: "1.25", amount: 1.25,
                     fee_mode: "auto", max_auto_fee: 30000000 };
  expect(JSON.stringify(quote) === JSON.stringify(expected), "quote body: " + JSON.stringify(quote));
  expect(companion.calls("/build-transfer").length === 0, "the page built a transfer");

  // Chain records with their search.
  await openPanel(page, "records");
  await page.waitFor("the chain records", () => document.querySelectorAll("#records-body tr").length > 1);
  await page.fill("#records-search", blockHash.toUpperCase());
  await page.waitFor("the search by hash", (height) => {
    const rows = [...document.querySelectorAll("#records-body tr")];
    return rows.length >= 1 && rows.every((r) => r.firstChild.textContent === height);
  }, blockHeight);

  // No request carried words or keys.
  const secrets = companion.log.filter((e) => e.body && ("mnemonic" in e.body || "spend_key" in e.body));
  expect(secrets.length === 0, "a request carried a secret: " + secrets.map((e) => e.path).join(" "));
  await expectClean(page, "connected_latest");
  await companion.close();
}

// A companion without the wallet-lite marker and without receive QR codes, whose vault is locked
// until the page logs in; on an origin whose browser store holds no account yet.
async function legacyCompanion(browser) {
  const password = "vault password 7";
  const words = Array.from({ length: 23 }, (_, i) => "word" + i).concat("<b>last</b>");
  const companion = await startFakeCompanion({ owned: OWNED, receiveQr: null, vaultPassword: password,
                                               vault: { email: EMAIL, addresses: [address] },
                                               newWallet: { ok: true, mnemonic: words.join("  \n"), wallet_count: 2 } });
  const page = await openPage(browser, localhostOrigin + "/wallet/vault");
  await companionState(page, "connected_legacy");
  await startupDone(page);
  expect(await page.isHidden("#download-actions"), "downloads show beside a running companion");
  expect(await page.isHidden("#account-summary"), "logged in while the vault is locked");

  await openPanel(page, "login");
  await page.fill("#login-email", EMAIL);
  await page.fill("#login-password", "wrong password");
  await page.click("#login-submit");
  await page.waitFor("the refusal", () => document.querySelector("#login-output").textContent.includes("401"));
  await page.fill("#login-password", password);
  await page.click("#login-submit");
  await page.waitForVisible("#panel-account");
  await scanned(page);
  expect(await page.textContent("#account-addresses") === masked(address), "account addresses: " +
    await page.textContent("#account-addresses"));
  const logins = sent(companion, "/v1/vault/login").map((e) => e.body);
  expect(JSON.stringify(logins[1]) === JSON.stringify({ email: EMAIL, password }), "login body: " +
    JSON.stringify(logins[1]));

  // A new wallet's words shown once, as text, with the vault's wallet count.
  await openPanel(page, "wallet");
  await page.fill("#wallet-label", "spare");
  await page.fill("#wallet-password", password);
  await page.click("#wallet-create");
  await page.waitFor("the new words", () => document.querySelectorAll("#wallet-words li").length > 0);
  const shown = await page.evaluate(() => ({
    words: [...document.querySelectorAll("#wallet-words li")].map((li) => li.textContent),
    markup: document.querySelectorAll("#wallet-words b").length,
    output: document.querySelector("#wallet-output").textContent,
    password: document.querySelector("#wallet-password").value,
  }));
  expect(JSON.stringify(shown.words) === JSON.stringify(words) && shown.markup === 0, "words: " + JSON.stringify(shown));
  expect(shown.output.includes("2") && shown.password === "", "new wallet line: " + JSON.stringify(shown));
  const made = sent(companion, "/v1/vault/create-wallet").map((e) => e.body);
  expect(JSON.stringify(made) === JSON.stringify([{ email: EMAIL, password, label: "spare" }]),
    "create-wallet body: " + JSON.stringify(made));

  // Without the companion's QR and without an outside image service: the URI as text only.
  await openPanel(page, "receive");
  await page.click("#receive-show");
  await page.waitFor("the payment URI", (a) => document.querySelector("#receive-uri").textContent === "tarvel:" + a,
    address);
  await page.waitFor("the refused receive-qr", () => /HTTP 404/.test(document.querySelector("#diagnostics").textContent));
  expect(await page.evaluate(() => document.querySelector("#receive-qr").children.length) === 0,
    "an image without a QR source");
  await expectClean(page, "connected_legacy");
  await companion.close();
}

// A current companion before any vault is registered answers the vault routes 404 "no active
// vault": the page asks for a vault, not for a newer companion, and offers no download.
async function companionWithoutVault(browser) {
  const companion = await startFakeCompanion({ status: { wallet_lite_marker: REQUIRED } });
  const page = await openPage(browser, localhostOrigin + "/wallet");
  await companionState(page, "no_vault");
  await startupDone(page);
  const line = await page.textContent("#companion-status");
  expect(line.includes("尚無保管庫") && !line.includes("更新"), "companion line: " + line);
  expect(await page.isHidden("#download-actions"), "downloads show beside a running companion");
  expect(sent(companion, "/v1/wallet/address", "GET").length >= 1, "the vault was not asked for");
  await expectClean(page, "no vault");
  await companion.close();
}

async function noCompanion(browser) {
  // The logged-in account of before keeps its last balance, and is not asked to install.
  const cached = await openPage(browser, origin + "/wallet");
  await companionState(cached, "not_running_or_cors");
  await startupDone(cached);
  expect(await cached.textContent("#balance-available") === "6", "cached balance: " +
    await cached.textContent("#balance-available"));
  expect(await cached.isHidden("#download-actions"), "download actions for a logged-in user");
  await expectClean(cached, "not running, logged in");

  // A fresh browser store: the download actions show, with the links of the downloads contract.
  const fresh = await openPage(browser, localhostOrigin + "/wallet");
  await companionState(fresh, "not_running_or_cors");
  await fresh.waitForVisible("#download-actions");
  await fresh.waitFor("the downloads", () => /"downloads_done":1/.test(document.querySelector("#diagnostics").textContent));
  const links = await fresh.evaluate(() => [document.querySelector("#zip-link").getAttribute("href"),
    document.querySelector("#linux-link").getAttribute("href")]);
  expect(links[0] === "/downloads/tarvel-wallet-companion/windows-amd64/tarvel_wallet_companion_windows_amd64.zip" &&
    links[1] === "/downloads/tarvel-wallet-companion/linux-amd64/tarvel_linux_amd64_prod", "links: " + links.join(" "));
  expect(await fresh.textContent("#balance-available") === "0", "a balance without a vault");
  await expectClean(fresh, "not running, fresh");

  // Plain HTTP under a public name: the page says the browser blocks the companion there.
  const named = await openPage(browser, namedOrigin + "/wallet");
  await companionState(named, "blocked_insecure_context");
  expect((await named.textContent("#companion-status")).includes("HTTPS"), "the cause is not named");
  await startupDone(named);
  await expectClean(named, "insecure context");
}

async function chainFallbacks(browser) {
  const second = await openPage(browser, origin + "/wallet", ["/api/v1/wallet-lite/status"]);
  await second.waitFor("the second chain path", () =>
    document.querySelector("#chain-status").dataset.path === "/wallet-lite/status");
  const third = await openPage(browser, origin + "/wallet", ["/api/v1/wallet-lite/status", "/wallet-lite/status"]);
  await third.waitFor("the health path", () => document.querySelector("#chain-status").dataset.path === "/healthz");
  const none = await openPage(browser, origin + "/wallet",
    ["/api/v1/wallet-lite/status", "/wallet-lite/status", "/healthz"]);
  await none.waitFor("the failed chain check", () =>
    /"check_chain_done":-1/.test(document.querySelector("#diagnostics").textContent));
  expect((await none.textContent("#chain-status")).includes("無法連線"), "failed chain line");
}

runPageCheck(async (browser) => {
  await latestCompanion(browser);
  await noCompanion(browser);
  await legacyCompanion(browser);
  await companionWithoutVault(browser);
  await chainFallbacks(browser);
}, ["--host-resolver-rules=MAP wallet.test 127.0.0.1"]);
