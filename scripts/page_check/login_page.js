// Drives the system's Chromium over the merchant dashboard's login page: one service with public
// registration and a dashboard password (and no user yet), reached as 127.0.0.1 and as the
// non-loopback name shop.test over plain HTTP, and one service with neither. Signs up and in through
// the page's forms, and checks the workspace file against the browser's own WebCrypto.
// Usage: node login_page.js OPEN_URL CLOSED_URL NAMED_URL BRAND. Prints "page check ok" and exits 0,
// or prints what failed and exits 1.
"use strict";
const { expect, runPageCheck } = require("./page_check");

const [openUrl, closedUrl, namedUrl, brand] = process.argv.slice(2);
const EMAIL = "ann@shop.example";
const SECOND_EMAIL = "bob@shop.example";
const PASSWORD = "owner password 1";

async function expectClean(page, where) {
  const violations = await page.policyViolations();
  expect(violations.length === 0, `${where}: policy violations: ${violations.join("; ")}`);
  expect(page.errors.length === 0, `${where}: uncaught in the page: ${page.errors.join("; ")}`);
}

// The signed-in user as the page's own request sees it.
async function me(page) {
  return page.evaluate(async () => {
    const response = await fetch("/api/v1/auth/me", { headers: { Accept: "application/json" } });
    return { status: response.status, body: await response.json() };
  });
}

async function expectSignedIn(page, email, where) {
  await page.waitFor("the document", () => document.readyState === "complete");
  const at = await page.evaluate(() => ({ path: location.pathname, text: document.body.innerText.slice(0, 300) }));
  expect(at.path === "/tarveladmin", `${where}: landed on ${at.path}: ${at.text}`);
  const answer = await me(page);
  expect(answer.status === 200 && answer.body.user.email === email, `${where}: /api/v1/auth/me: ${JSON.stringify(answer)}`);
  await expectClean(page, where);
}

// Signs out with the page's own request, then in again through the login form.
async function signOutAndIn(page, url, email, where) {
  const out = await page.evaluate(async () => (await fetch("/tarveladmin/logout", {
    method: "POST", headers: { Accept: "application/json" } })).status);
  expect(out === 200, `${where}: logout answered ${out}`);
  expect((await me(page)).status === 401, `${where}: still signed in after logout`);
  await page.goto(url + "/tarveladmin");
  await page.fill("#login-email", email);
  await page.fill("#login-password", PASSWORD);
  await page.afterLoad("sign-in", () => page.click("#login-submit"));
  await expectSignedIn(page, email, `after sign-in under ${where}`);
}

async function checkLayout(page, where) {
  for (const width of [390, 1280]) {
    await page.setWidth(width);
    const layout = await page.evaluate(() => ({
      scroll: document.documentElement.scrollWidth,
      width: document.documentElement.clientWidth,
      unlabelled: [...document.querySelectorAll("input")].filter((input) => input.labels.length === 0).map((i) => i.id),
    }));
    expect(layout.scroll <= layout.width, `${where} at ${width} px scrolls sideways: ${JSON.stringify(layout)}`);
    expect(layout.unlabelled.length === 0, `${where}: inputs without a label: ${layout.unlabelled.join(" ")}`);
  }
}

// Exports the workspace, opens the file with WebCrypto, seals a file of its own around the same key
// and imports that; returns what the page found.
async function roundTripWithWebCrypto(page) {
  return page.evaluate(async () => {
    const encoder = new TextEncoder();
    const toBase64 = (bytes) => btoa(String.fromCharCode(...new Uint8Array(bytes)));
    const fromBase64 = (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
    const post = async (path, body) => {
      const response = await fetch(path, {
        method: "POST",
        headers: { "Content-Type": "application/json", Accept: "application/json" },
        body: JSON.stringify(body),
      });
      return { status: response.status, body: await response.json() };
    };
    const key = async (password, salt, iterations) => {
      const base = await crypto.subtle.importKey("raw", encoder.encode(password), "PBKDF2", false, ["deriveKey"]);
      return crypto.subtle.deriveKey({ name: "PBKDF2", hash: "SHA-256", salt, iterations }, base,
        { name: "AES-GCM", length: 256 }, false, ["encrypt", "decrypt"]);
    };
    const aad = (merchantId) => encoder.encode(merchantId + "|tarvel-workspace-export-v1");

    const exported = await post("/tarveladmin/workspace/export", { password: "file password", label: "browser" });
    if (exported.status !== 200) return { failed: "export: " + JSON.stringify(exported) };
    const file = exported.body.workspace_export;
    const opened = await crypto.subtle.decrypt(
      { name: "AES-GCM", iv: fromBase64(file.encryption.nonce_b64), additionalData: aad(file.merchant.id) },
      await key("file password", fromBase64(file.encryption.salt_b64), file.encryption.iterations),
      fromBase64(file.ciphertext_b64));
    const plaintext = JSON.parse(new TextDecoder().decode(opened));

    const salt = crypto.getRandomValues(new Uint8Array(16));
    const nonce = crypto.getRandomValues(new Uint8Array(12));
    const sealed = await crypto.subtle.encrypt({ name: "AES-GCM", iv: nonce, additionalData: aad(file.merchant.id) },
      await key("browser password", salt, 20000),
      encoder.encode(JSON.stringify({ version: "tarvel-workspace-export-v1", merchant: file.merchant,
                                      api_key: plaintext.api_key, wallets: [{ id: "wal_browser" }] })));
    const own = {
      version: "tarvel-workspace-export-v1", type: "workspace_export", label: "from the browser",
      merchant: file.merchant,
      encryption: { kdf_algorithm: "pbkdf2-hmac-sha256", iterations: 20000, salt_b64: toBase64(salt),
                    cipher_algorithm: "AES-256-GCM", nonce_b64: toBase64(nonce) },
      ciphertext_b64: toBase64(sealed),
    };
    const imported = await post("/tarveladmin/workspace/import", { password: " browser password ", workspace_export: own });
    return { merchant: exported.body.merchant_id, filename: exported.body.filename, plaintext, imported };
  });
}

runPageCheck(async (browser) => {
  const page = await browser.newPage();
  await page.goto(openUrl + "/tarveladmin/login");
  expect(await page.title() === brand + " Login", "title: " + await page.title());
  expect(await page.textContent("h1") === brand && await page.evaluate(() => !document.querySelector("h1 b")),
    "brand not shown as text: " + await page.textContent("h1"));
  expect(await page.textContent("#signup-card h2") === "Create first owner", "sign-up card on an empty table");
  expect(await page.evaluate(() => !document.querySelector("#bootstrap-card details").open),
    "bootstrap card open at first");
  await page.click("#bootstrap-card summary");
  await page.waitFor("the bootstrap card to open", () => document.querySelector("#bootstrap-card details").open);
  await page.waitForVisible("#bootstrap-submit");
  await checkLayout(page, "login page");

  await page.evaluate(() => { window.prompt = () => " ann@shop.example "; });
  await page.click("#reset-request");
  await page.waitFor("the reset answer", () => document.querySelector("#reset-answer").textContent !== "");
  const reset = JSON.parse(await page.textContent("#reset-answer"));
  expect(reset.ok === true && reset.requested === EMAIL, "reset answer: " + JSON.stringify(reset));
  await expectClean(page, "login page");

  await page.fill("#signup-email", EMAIL);
  await page.fill("#signup-display-name", "Ann");
  await page.fill("#signup-password", PASSWORD);
  await page.afterLoad("sign-up", () => page.click("#signup-submit"));
  await expectSignedIn(page, EMAIL, "after sign-up");

  const trip = await roundTripWithWebCrypto(page);
  expect(!trip.failed, trip.failed);
  expect(trip.plaintext.api_key.startsWith("tvl_key_") && trip.plaintext.merchant.id === trip.merchant,
    "file opened by WebCrypto: " + JSON.stringify(trip.plaintext.merchant));
  expect(/^tarvel-main-merchant-browser-\d{8}-\d{6}\.tarvelws\.json$/.test(trip.filename), "file name: " + trip.filename);
  expect(trip.imported.status === 200 && trip.imported.body.merchant_id === trip.merchant &&
    trip.imported.body.wallet_count === 1, "import of the browser's file: " + JSON.stringify(trip.imported));
  await expectClean(page, "console");

  await signOutAndIn(page, openUrl, EMAIL, "127.0.0.1");

  // Under a name that is not loopback, over plain HTTP: both forms sign in and the page's own
  // requests still reach the service.
  const named = await browser.newPage();
  await named.goto(namedUrl + "/tarveladmin");
  expect(await named.textContent("#signup-card h2") === "Create account", "sign-up card once an owner exists");
  await checkLayout(named, "login page under shop.test");
  await named.fill("#signup-email", SECOND_EMAIL);
  await named.fill("#signup-password", PASSWORD);
  await named.afterLoad("sign-up under shop.test", () => named.click("#signup-submit"));
  await expectSignedIn(named, SECOND_EMAIL, "after sign-up under shop.test");
  await signOutAndIn(named, namedUrl, SECOND_EMAIL, "shop.test");

  const closed = await browser.newPage();
  await closed.goto(closedUrl + "/tarveladmin");
  expect(await closed.evaluate(() => !document.querySelector("#signup-card") && !document.querySelector("#bootstrap-card")),
    "sign-up or bootstrap card without registration and dashboard password");
  await checkLayout(closed, "login page without registration");
  await expectClean(closed, "login page without registration");
}, ["--host-resolver-rules=MAP shop.test 127.0.0.1"]);
