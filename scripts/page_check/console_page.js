// Drives the system's Chromium over the merchant dashboard's console, against the whole service
// (over a fake node whose output feed holds 2050 outputs) and the scripted fake companion
// (fake_companion.js) on 127.0.0.1:28777: connecting wallets with their 24 words, the local vault,
// the balance over the feed windows, address authorization, the event stream, the Security Center,
// the companion's launch link, the idle lock and the layout of every tab. The Send tab's client-held
// payouts have a check of their own (console_client_held.js).
// Usage: node console_page.js BASE_URL WALLETS_JSON CONTROL_URL (WALLETS_JSON: [{mnemonic,
// address}], three; CONTROL_URL: the test's actions, POST /service/restart (the service stops and
// starts again on its port)).
// Prints "page check ok" and exits 0, or prints what failed and exits 1.
"use strict";
const crypto = require("crypto");
const { expect, runPageCheck } = require("./page_check");
const { startFakeCompanion } = require("./fake_companion");
const {
  press, tab, text, clickFor, scriptPrompts, totp, openConsoleAt, connectWallet, signUp,
  expectClean: expectCleanConsole, PAGE_CLOCK,
} = require("./console_steps");

const [base, walletsJson, control] = process.argv.slice(2);
const wallets = JSON.parse(walletsJson);
const COMPANION = "http://127.0.0.1:28777";
const EMAIL = "owner@shop.example";
const PASSWORD = "owner password 1";
const VAULT_PASSWORD = "vault password 9";
const LAUNCH = "tarvel-companion://start?net=mainnet&listen=127.0.0.1:28777";
const MARKUP = (n) => `<img src=x onerror="window.__ran=${n}">`;
// Outputs of the feed the fake companion's wallets own, in base units.
const OWNED = { 0: 500000000, 1: 200000000, 2049: 100000000 };


// Asks the test for one of its actions (see the usage above).
async function act(path) {
  const answer = await fetch(control + path, { method: "POST" });
  expect(answer.ok, `test action ${path} answered ${answer.status}`);
  return answer.text();
}

// Known answers for the page's QR drawing: payloads (hex) and the SHA-256 of the symbol written in
// the companion's SVG form, from a drawing made apart from both (the companion's
// testdata/qr_svg_digests.txt).
const QR_KNOWN = [
  ["61", "b2b70c679f3dea9d84f09170c9d93effffd27eb56b9cb6d554af126fd3e0d544"],
  ["202074617276656c3a72416464723f616d6f756e743d312e35266c6162656c3d4d792b73686f70200a",
   "e255d08ef9f3c08dcdc4ac0de215099a99f5f11e85fc8119cbf2739853507bc7"],
  ["6f7470617574683a2f2f746f74702f54617276656c3a7573657240782e636f6d3f7365637265743d4a425357593344504548504b335058504a42535759334450" +
   "4548504b33505850266973737565723d54617276656c26616c676f726974686d3d53484131266469676974733d3626706572696f643d3330",
   "ccd05d3a2be0fdec26ec6145b2ff2083d0fa707b02f0e3b69ec4207c61b5c87e"],
  ["7a".repeat(133), "e8fb5a3c237998d792aa3790faf2497cb1bf81a50410e1cd024428e1aad4c4bf"],
  ["2122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f" +
   "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e303132333435363738396162636465666768696a6b6c6d6e6f707172737475767778797a41424344",
   "fbbf8633f3ed0f308e82b46c114870fc0faaaeb29915fca7c97721639fbe8ec0"],
  ["e98ca2e58c8520f09f9982", "be9a5f528e07a361e14bb05006cbe3d061cc482c76ab379d400d644bc0cb6fc9"],
];

function companionSvg(modules) {
  let svg = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 294 294" width="246" height="246" role="img" ' +
    'aria-label="Tarvel local 2FA QR"><rect width="100%" height="100%" fill="#fff"/>';
  modules.forEach((row, y) => row.forEach((dark, x) => {
    if (dark) svg += `<rect x="${24 + 6 * x}" y="${24 + 6 * y}" width="6" height="6" fill="#000"/>`;
  }));
  return svg + "<desc>TARVEL_CR5T19B_LOCAL_2FA_QR_SVG=1</desc></svg>";
}

const sha256 = (text) => crypto.createHash("sha256").update(text, "utf8").digest("hex");

// Errors the check expects the browser to log: the refusals the check provokes (401 before a
// workspace, 403 for a viewer), the launch link, which no handler takes in a headless browser, and
// the browser's own icon request on the login page.
const EXPECTED_ERRORS = [/tarvel-companion:/, /ERR_ABORTED/, /status of 403/, /status of 401/, /\/favicon\.ico: /];

async function expectClean(page, where) {
  await expectCleanConsole(page, where, EXPECTED_ERRORS);
  expect(await page.evaluate(() => window.__ran === undefined), `${where}: markup from outside ran as script`);
}

// The code of `secret` now.
const code = (secret) => totp(secret, Date.now());

// The reads the page repeats on its own (at start, on every stream event): one started before a
// window may be sent inside it, so a check that an action sent nothing counts every other request.
const REFRESH_READS = new Set(["/healthz", "/api/v1/runtime", "/api/v1/me", "/api/v1/events", "/api/v1/wallets",
  "/api/v1/payment-intents", "/api/v1/transfers"]);
const beyondRefreshes = (sent) => sent.filter((s) => s.method !== "GET" || !REFRESH_READS.has(new URL(s.url).pathname));

const openConsole = (page, at = base) => openConsoleAt(page, at);
const connectRestore = (page, words, address) => connectWallet(page, words, address, VAULT_PASSWORD);

runPageCheck(async (browser) => {
  const companion = await startFakeCompanion({ wallets, owned: OWNED });
  const page = await browser.newPage();
  await page.addInitScript(PAGE_CLOCK);

  // Sign an owner up through the JSON sign-up: the session and its workspace key.
  await signUp(page, base, EMAIL, PASSWORD);

  await openConsole(page);
  const shape = await page.evaluate(() => ({
    old: document.documentElement.outerHTML.includes("/dashboard/"),
    centers: document.querySelectorAll("#security-center").length,
    tabs: [...document.querySelectorAll("nav button")].map((b) => b.textContent),
    register: visible(document.querySelector("#register-panel")),
  }));
  expect(!shape.old && shape.centers === 1, "console shape: " + JSON.stringify(shape));
  expect(shape.tabs.join() === "Wallet,Receive,Send,Activity,Backup,Advanced", "tabs: " + shape.tabs.join());
  for (const [hex, digest] of QR_KNOWN) {
    const modules = await page.evaluate((text) => window.drawQrCode.matrix(text), Buffer.from(hex, "hex").toString("utf8"));
    expect(sha256(companionSvg(modules)) === digest, "QR symbol of payload " + hex.slice(0, 16) + "… differs from the known answer");
  }
  await page.waitFor("the companion's health", () => document.querySelector("#companion-state").textContent === "ready");
  await page.waitFor("the stream", () => document.querySelector("#st-stream").textContent === "connected");
  await page.waitFor("the runtime", () => /^ok/.test(document.querySelector("#st-runtime").textContent));

  // Connect: 23 words are refused before any request; a typed address that differs is refused.
  const [first, second, third] = wallets;
  let sentBefore = page.sent.length;
  let logBefore = companion.log.length;
  const short = await connectRestore(page, first.mnemonic.split(" ").slice(0, 23).join(" "), "");
  expect(/exactly 24 words/.test(short), "23 words: " + short);
  const unrequested = beyondRefreshes(page.sent.slice(sentBefore));
  expect(unrequested.length === 0 && companion.log.length === logBefore,
    "23 words sent requests: " + unrequested.map((s) => s.url).join(" "));
  const differs = await connectRestore(page, first.mnemonic, second.address);
  expect(/not the one these 24 words give/.test(differs), "typed address that differs: " + differs);
  expect(!page.sent.slice(sentBefore).some((s) => s.url.endsWith("/api/v1/wallets") && s.method === "POST"),
    "a differing address was registered");

  // 24 words: the address-only wallet on the server, the words in the local vault.
  sentBefore = page.sent.length;
  const connected = await connectRestore(page, first.mnemonic, "");
  expect(/"ok": true/.test(connected), "connect: " + connected);
  const posted = page.sent.slice(sentBefore).filter((s) => s.url === base + "/api/v1/wallets" && s.method === "POST");
  expect(posted.length === 1, "wallet registrations: " + posted.length);
  const body = JSON.parse(posted[0].body);
  expect(body.mode === "client_address" && body.address === first.address, "registration: " + posted[0].body.slice(0, 200));
  const walletId = JSON.parse(connected).wallet_id;
  const vault = await page.evaluate(async (walletId, password) => {
    const record = JSON.parse(localStorage.getItem("tarvel_wallet_vault_v1_" + walletId));
    const bytes = (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
    const base = await crypto.subtle.importKey("raw", new TextEncoder().encode(password), "PBKDF2", false, ["deriveKey"]);
    const key = await crypto.subtle.deriveKey({ name: "PBKDF2", hash: "SHA-256", salt: bytes(record.salt), iterations: 250000 },
      base, { name: "AES-GCM", length: 256 }, false, ["decrypt"]);
    const plain = await crypto.subtle.decrypt({ name: "AES-GCM", iv: bytes(record.iv) }, key, bytes(record.ct));
    return { record, opened: JSON.parse(new TextDecoder().decode(plain)) };
  }, walletId, VAULT_PASSWORD);
  expect(vault.record.kdf === "PBKDF2-SHA256-250000" && vault.record.cipher === "AES-256-GCM" && vault.record.v === 1,
    "vault record: " + JSON.stringify({ ...vault.record, ct: "…" }));
  expect(vault.opened.mnemonic === first.mnemonic && vault.opened.address === first.address && vault.opened.wallet_id === walletId,
    "vault contents differ from the words");

  // Balance: two feed windows, the pending send's output left out.
  await page.evaluate((walletId) => sessionStorage.setItem("tarvel_client_pending_fee_freeze_" + walletId,
    JSON.stringify([{ gidx: 1, txid: "t" }])), walletId);
  await tab(page, "wallet");
  sentBefore = page.sent.length;
  await press(page, `.wallet-card[data-wallet="${walletId}"] button[data-wallet="${walletId}"]`);
  await page.waitFor("the balance", (id) => /Balance/.test(document.getElementById("balance-" + id)?.textContent || ""), walletId);
  const shown = await text(page, `#balance-${walletId}`);
  expect(shown.startsWith("Balance 6 TVL"), "balance shown: " + shown);
  expect(await text(page, `#balance-button-${walletId}`) === "Refresh balance", "the balance action once shown");
  // Background refreshes of the shown balance may walk the feed again: every walk is the same.
  const windows = page.sent.slice(sentBefore).filter((s) => s.url.includes("/api/v1/client-scan/outputs")).map((s) => new URL(s.url).searchParams.get("start"));
  expect(windows.length >= 2 && windows.every((start, i) => start === (i % 2 ? "2048" : "0")), "feed windows: " + windows.join());
  const scanned = companion.calls("/scan-outputs").filter((c) => c.method === "POST").at(-1).body.outputs.map((o) => o.gidx);
  expect(scanned.length === 2049 && !scanned.includes(1) && scanned.includes(0) && scanned.includes(2049),
    "outputs given to the companion: " + scanned.length);

  // Address authorization: the posted values are the client contract's; the answer is reused.
  sentBefore = page.sent.length;
  await press(page, `.wallet-card[data-wallet="${walletId}"] button:nth-of-type(2)`);
  await page.waitFor("the token", () => /wallet_auth_token/.test(document.querySelector("#wallet-output").textContent));
  const authorize = page.sent.slice(sentBefore).find((s) => s.url === base + "/api/v1/wallet-auth/authorize");
  const posted2 = JSON.parse(authorize.body);
  const key = sha256("Tarvel wallet auth key v1\0" + first.mnemonic.trim().toLowerCase().split(/\s+/).join(" ") + "\0" + first.address);
  const verifier = sha256("Tarvel wallet auth verifier v1\0" + key);
  expect(posted2.wallet_auth_verifier === verifier && posted2.wallet_auth_pub === sha256("Tarvel wallet auth pub v1\0" + key),
    "authorization values differ from the contract's");
  const output = JSON.parse(await text(page, "#wallet-output"));
  expect(output.ok === true && output.wallet_auth_pub === posted2.wallet_auth_pub, "authorize answer: " + JSON.stringify(output));
  sentBefore = page.sent.length;
  await page.evaluate(() => { document.querySelector("#wallet-output").textContent = ""; });
  await press(page, `.wallet-card[data-wallet="${walletId}"] button:nth-of-type(2)`);
  await page.waitFor("the kept token", () => /wallet_auth_token/.test(document.querySelector("#wallet-output").textContent));
  expect(!page.sent.slice(sentBefore).some((s) => s.url.includes("/wallet-auth/")), "a fresh token asked for while one is valid");

  // Events: after the service restarted, the stream connects again; a wallet made elsewhere then
  // reaches the page over it (the 10 s reload is held), and its label, markup, shows as text.
  await page.evaluate(() => {
    window.__streamStates = [];
    new MutationObserver(() => window.__streamStates.push(document.querySelector("#st-stream").textContent))
      .observe(document.querySelector("#st-stream"), { childList: true, characterData: true, subtree: true });
  });
  const errorsBeforeRestart = page.consoleErrors.length;
  expect(await act("/service/restart") === "restarted", "the service did not restart");
  await page.waitFor("the stream connected again", () =>
    window.__streamStates.includes("reconnecting") && document.querySelector("#st-stream").textContent === "connected");
  // Whatever the page had in flight to the service while it was down was refused: that is what a
  // restart does (a slow machine catches a feed or reload request in the gap), not a fault.
  const refusedByRestart = (e) => e.startsWith(base) && /ERR_CONNECTION_REFUSED/.test(e);
  page.consoleErrors.splice(errorsBeforeRestart, Infinity,
    ...page.consoleErrors.slice(errorsBeforeRestart).filter((e) => !refusedByRestart(e)));
  // A label of 100 KB (stored whole) shows its first characters, and the rest on request.
  const label = MARKUP(1) + " long label".repeat(10000);
  const made = await page.evaluate(async (label, address) => (await fetch("/api/v1/wallets", {
    method: "POST", headers: { "Content-Type": "application/json", Accept: "application/json" },
    body: JSON.stringify({ label, mode: "client_address", address }) })).status, label, third.address);
  expect(made === 201, "second wallet: " + made);
  await page.waitFor("the streamed wallet", () => document.querySelectorAll(".wallet-card").length === 2);
  const heading = () => page.evaluate(() => [...document.querySelectorAll(".wallet-card h3")]
    .map((h) => h.firstChild.textContent).find((t) => t.startsWith("<img")) || "");
  expect(await heading() === label.slice(0, 48) + "…" &&
    await page.evaluate(() => !document.querySelector("#wallet-list img") &&
      [...document.querySelectorAll("#send-wallet option")].every((o) => o.textContent.length < 100)),
    "streamed label: " + (await heading()).slice(0, 200));
  await page.evaluate(() => document.querySelector(".wallet-card h3 button.more").click());
  await page.waitFor("the whole label", (whole) => [...document.querySelectorAll(".wallet-card h3")]
    .some((h) => h.firstChild.textContent === whole), label);
  expect(await page.evaluate(() => !document.querySelector("#wallet-list img")), "the whole label ran as markup");

  // No request to the service carried the words.
  const leaked = page.sent.filter((s) => !s.url.startsWith(COMPANION) &&
    [first, second, third].some((w) => (s.url + s.body).includes(w.mnemonic.split(" ").slice(0, 3).join(" "))));
  expect(leaked.length === 0, "words sent to the service: " + leaked.map((s) => s.url).join(" "));
  await expectClean(page, "wallets");

  // Security Center.
  await tab(page, "advanced");
  expect(shape.register === false || !(await page.evaluate(() => visible(document.querySelector("#register-panel")))),
    "register panel shown with the Security Center");
  await scriptPrompts(page, ["staff@shop.example", "Staff", "temporary pass 1", "viewer", PASSWORD]);
  const user = await clickFor(page, "#sc-create-user", "#sc-output");
  expect(/"email": "staff@shop.example"/.test(user), "create user: " + user);
  await scriptPrompts(page, [MARKUP(2), "wallet.read", ""]);
  const key2 = await clickFor(page, "#sc-create-api-key", "#sc-output");
  expect(/tvl_key_/.test(key2), "create key: " + key2);
  await clickFor(page, "#sc-api-keys", "#sc-output");
  const cells = await page.evaluate(() => [...document.querySelectorAll("#sc-list td")].map((c) => c.textContent));
  expect(cells.includes(MARKUP(2)) && await page.evaluate(() => !document.querySelector("#sc-list img")), "key label not shown as text");

  const stored = await page.evaluate(async () => (await fetch("/api/v1/security/policy", {
    method: "POST", headers: { "Content-Type": "application/json", Accept: "application/json" },
    body: JSON.stringify({ high_risk_reauth_sec: 900, beneficiary_activation_delay_sec: 86400, brand_name: "Shop",
      support_email: "help@shop.example", logo_url: "https://shop.example/logo.png" }) })).status);
  expect(stored === 200, "policy set up: " + stored);
  await scriptPrompts(page, ["no", "3600", "600", "Shop Two", "Tagline", "", ""]);
  const policy = JSON.parse(await clickFor(page, "#sc-update-policy", "#sc-output"));
  expect(policy.brand_name === "Shop Two" && policy.support_email === "help@shop.example" &&
    policy.logo_url === "https://shop.example/logo.png" && policy.high_risk_reauth_sec === 600,
    "policy after the update: " + JSON.stringify(policy));

  sentBefore = page.sent.length;
  await scriptPrompts(page, [PASSWORD]);
  await press(page, "#sc-2fa-setup");
  await page.waitForVisible("#sc-2fa-qr");
  const secret = await text(page, "#sc-2fa-secret");
  const modules = await page.evaluate(() => document.querySelector("#sc-2fa-qr path").getAttribute("d").split("M").length - 1);
  expect(/^[A-Z2-7]{32}$/.test(secret) && modules > 300, "2FA setup: secret " + secret + ", modules " + modules);
  const outside = page.sent.slice(sentBefore).filter((s) => !s.url.startsWith(base + "/") && !s.url.startsWith(COMPANION + "/"));
  expect(outside.length === 0, "2FA setup reached elsewhere: " + outside.map((s) => s.url).join(" "));
  await page.fill("#sc-2fa-code", "12345");
  const short6 = await clickFor(page, "#sc-2fa-confirm", "#sc-output");
  expect(/six digits/.test(short6), "five digits: " + short6);
  await page.fill("#sc-2fa-code", code(secret));
  const confirmed = await clickFor(page, "#sc-2fa-confirm", "#sc-output");
  expect(/"enabled": true/.test(confirmed) && /recovery_codes/.test(confirmed), "2FA confirm: " + confirmed);
  await expectClean(page, "Security Center");

  // The download buttons follow the manifest's link for their kind (the link the page clicks is
  // seen by a listener of the check's: a headless browser drops the download itself).
  await tab(page, "backup");
  await page.evaluate(() => {
    window.__followed = [];
    document.addEventListener("click", (event) => { if (event.target.matches("a[download]")) window.__followed.push(event.target.href); }, true);
  });
  const download = await clickFor(page, "#download-extension", "#companion-output");
  const manifest = await page.evaluate(async () => (await fetch("/api/v1/wallet-apps/manifest", { headers: { Accept: "application/json" } })).json());
  const extension = (manifest.items || manifest.apps || []).find((i) => i.kind === "browser-extension");
  expect(!!extension && download.startsWith("Downloading " + extension.filename + "."), "download answer: " + download);
  const followed = await page.evaluate(() => window.__followed);
  expect(followed.length === 1 && followed[0] === new URL(extension.mirrors?.[0] || extension.download_url, base).href,
    "download links followed: " + followed.join(" "));

  // "Start installed app": a top-level navigation to the launch link; the console stays.
  sentBefore = page.sent.length;
  await page.evaluate(() => { document.querySelector("#companion-output").textContent = ""; });
  await press(page, "#start-app");
  await page.waitFor("the companion check", () => document.querySelector("#companion-output").textContent !== "");
  const launched = page.sent.slice(sentBefore).filter((s) => s.url === LAUNCH);
  expect(launched.length === 1, "launch requests: " + page.sent.slice(sentBefore).map((s) => s.url).join(" "));
  expect(/running/.test(await text(page, "#companion-output")), "after launch: " + await text(page, "#companion-output"));
  expect(await page.evaluate(() => location.pathname === "/tarveladmin" && !!document.querySelector("#security-center")),
    "console gone after the launch link");
  await expectClean(page, "launch link");

  // Layout: no sideways scrolling in any tab at either width.
  for (const width of [390, 1280]) {
    await page.setWidth(width);
    for (const name of ["wallet", "receive", "send", "activity", "backup", "advanced"]) {
      await tab(page, name);
      const layout = await page.evaluate(() => ({ scroll: document.documentElement.scrollWidth, width: document.documentElement.clientWidth }));
      expect(layout.scroll <= layout.width, `${name} tab at ${width} px scrolls sideways: ${JSON.stringify(layout)}`);
    }
  }

  // Idle lock: five minutes chosen; the clock moved past them locks the words.
  await tab(page, "backup");
  await page.evaluate(() => { const s = document.querySelector("#idle-choice"); s.value = "300000"; s.dispatchEvent(new Event("change")); });
  expect(await page.evaluate(() => state.unlocked.size) > 0, "no unlocked words before the idle period");
  await page.evaluate(() => { window.__clockOffset += 301000; });
  await page.waitFor("the idle lock", () => document.querySelector("#lock-state").textContent === "locked");
  expect(await page.evaluate(() => state.unlocked.size === 0), "words kept after the idle period");

  // The idle period: an old page's 300,000 ms becomes 30 minutes once; a later 5 minutes stays.
  await page.evaluate(() => {
    localStorage.setItem("tarvel_local_vault_idle_timeout_ms", "300000");
    localStorage.removeItem("tarvel_local_vault_idle_timeout_cr5j_migrated");
  });
  await openConsole(page);
  expect(await page.evaluate(() => localStorage.getItem("tarvel_local_vault_idle_timeout_ms")) === "1800000", "old period not raised");
  await page.evaluate(() => { const s = document.querySelector("#idle-choice"); s.value = "300000"; s.dispatchEvent(new Event("change")); });
  await openConsole(page);
  expect(await page.evaluate(() => document.querySelector("#idle-choice").value) === "300000", "a chosen 5 minutes did not stay");

  // Lock: the session ends and the workspace key goes; the vault record stays in this browser.
  await page.afterLoad("lock", () => press(page, "#lock"));
  await page.waitFor("the login page", () => !!document.querySelector("#login-email"));
  const after = await page.evaluate(async (id) => ({
    me: (await fetch("/api/v1/auth/me", { headers: { Accept: "application/json" } })).status,
    vault: localStorage.getItem("tarvel_wallet_vault_v1_" + id) !== null,
  }), walletId);
  expect(after.me === 401 && after.vault, "after lock: " + JSON.stringify(after));

  // A viewer's Security Center call: the refusal reads as a sentence.
  await page.goto(base + "/tarveladmin/login");
  const viewer = await page.evaluate(async () => (await fetch("/tarveladmin/login", {
    method: "POST", headers: { "Content-Type": "application/json", Accept: "application/json" },
    body: JSON.stringify({ email: "staff@shop.example", password: "temporary pass 1" }) })).status);
  expect(viewer === 200, "viewer sign-in: " + viewer);
  await page.goto(base + "/tarveladmin");
  await tab(page, "advanced");
  const refused = await clickFor(page, "#sc-users", "#sc-output");
  expect(/^Refused \(HTTP 403\): insufficient permission/.test(refused), "viewer's user list: " + refused);
  await expectClean(page, "viewer");

  // Under a name that is not loopback, over plain HTTP: the console loads and reaches the service;
  // the companion is out of reach, and the console says that the page is not a secure context.
  const named = await browser.newPage();
  const namedBase = base.replace("127.0.0.1", "shop.test");
  await named.goto(namedBase + "/tarveladmin/login");
  const namedIn = await named.evaluate(async (email, password, otp) => (await fetch("/tarveladmin/login", {
    method: "POST", headers: { "Content-Type": "application/json", Accept: "application/json" },
    body: JSON.stringify({ email, password, otp }) })).status, EMAIL, PASSWORD, code(secret));
  expect(namedIn === 200, "owner's sign-in under shop.test: " + namedIn);
  await openConsole(named, namedBase);
  await named.waitFor("the wallets under shop.test", () => document.querySelectorAll(".wallet-card").length === 2);
  await named.waitFor("the runtime under shop.test", () => /^ok/.test(document.querySelector("#st-runtime").textContent));
  await named.waitFor("the companion probe", () => document.querySelector("#companion-state").textContent === "not reachable");
  const reason = await named.evaluate(async () => {
    try { await companion("/health"); return "reached"; } catch (error) { return error.message; }
  });
  expect(/not a secure context/.test(reason), "companion failure under shop.test: " + reason);
  await companion.close();
}, ["--host-resolver-rules=MAP shop.test 127.0.0.1"]);
