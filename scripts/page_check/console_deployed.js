// Drives the system's Chromium over the merchant console as deployed: served over HTTPS (a
// certificate no authority signed, which the browser is told to ignore) and over plain HTTP on a
// public address, with the scripted fake companion (fake_companion.js) on 127.0.0.1:28777. Over
// HTTPS with the site's local-network permission granted, a wallet connects through the companion;
// without the permission, or over plain HTTP, the console says which of the two is missing.
// Usage: node console_deployed.js HTTPS_URL HTTP_URL WALLETS_JSON (both URLs on the same public
// address; WALLETS_JSON: [{mnemonic, address}], at least one).
// Prints "page check ok" and exits 0, or prints what failed and exits 1.
"use strict";
const { expect, runPageCheck } = require("./page_check");
const { startFakeCompanion } = require("./fake_companion");
const { text, signUp, openConsoleAt, connectWallet } = require("./console_steps");

const [httpsBase, httpBase, walletsJson] = process.argv.slice(2);
const wallets = JSON.parse(walletsJson);
const PASSWORD = "owner password 1";
const VAULT_PASSWORD = "vault password 9";

// A fresh owner's console at `at`, in a browser context of its own (so the sites' cookies and
// permissions stay apart), given the permissions `granted`; once its companion probe has ended.
async function consoleAt(browser, at, email, granted) {
  const context = await browser.newContext();
  if (granted.length) await context.grant(at, granted);
  const page = await context.newPage();
  await signUp(page, at, email, PASSWORD);
  await openConsoleAt(page, at);
  await page.waitFor("the companion probe", () => /^(ready|not reachable)$/.test(document.querySelector("#companion-state").textContent));
  return page;
}

async function expectNoFault(page, where) {
  const violations = await page.policyViolations();
  expect(violations.length === 0 && page.errors.length === 0,
    `${where}: policy violations ${violations.join("; ")}; uncaught ${page.errors.join("; ")}`);
}

runPageCheck(async (browser) => {
  const companion = await startFakeCompanion({ wallets, dashboardOrigin: httpsBase });
  const [wallet] = wallets;

  // HTTPS, local-network access granted: the companion answers and the wallet connects through it.
  // This browser splits the site permission once named local-network access in two; reaching the
  // loopback companion takes the loopback half (granting "localNetworkAccess" alone leaves the
  // companion out of reach).
  const granted = await consoleAt(browser, httpsBase, "granted@shop.example", ["loopbackNetwork"]);
  expect(await text(granted, "#companion-state") === "ready", "companion over HTTPS with the permission: " + await text(granted, "#companion-state"));
  const connected = await connectWallet(granted, wallet.mnemonic, "", VAULT_PASSWORD);
  expect(/"ok": true/.test(connected) && connected.includes(wallet.address), "connect over HTTPS with the permission: " + connected);
  expect(companion.calls("/derive-address").some((c) => c.method === "POST" && c.origin === httpsBase),
    "the companion derived nothing for " + httpsBase);
  await expectNoFault(granted, "HTTPS with the permission");

  // The same without the permission, and over plain HTTP: the connect fails and says why.
  const cases = [
    { at: httpsBase, email: "refused@shop.example", cause: /withholding local-network access/, not: /not a secure context/ },
    { at: httpBase, email: "plain@shop.example", cause: /not a secure context/, not: /local-network access/ },
  ];
  for (const { at, email, cause, not } of cases) {
    const page = await consoleAt(browser, at, email, []);
    expect(await text(page, "#companion-state") === "not reachable", `companion at ${at}: ${await text(page, "#companion-state")}`);
    const answer = await connectWallet(page, wallet.mnemonic, "", VAULT_PASSWORD);
    expect(cause.test(answer) && !not.test(answer), `connect at ${at} without the companion: ${answer}`);
    await expectNoFault(page, at);
  }
  await companion.close();
}, ["--ignore-certificate-errors"]);
