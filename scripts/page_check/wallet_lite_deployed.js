// Drives the system's Chromium over the wallet-lite page as it is deployed: served by the merchant
// service on a public address (203.0.113.10 inside the check's network namespace), over TLS and over
// plain HTTP, with the scripted fake companion on 127.0.0.1:28777 admitting the TLS origin. Over
// TLS the page reaches the companion once the browser has granted the site local-network access;
// over plain HTTP the browser blocks the companion and the page names that cause.
// With the service's outside QR image origin set, a receive card the companion draws no QR for shows
// the payment URI as a picture from there.
// Usage: node wallet_lite_deployed.js TLS_ORIGIN PLAIN_ORIGIN QR_ORIGIN. Prints "page check ok" and
// exits 0, or prints what failed and exits 1.
"use strict";
const { expect, runPageCheck } = require("./page_check");
const { startFakeCompanion } = require("./fake_companion");

const [secureOrigin, plainOrigin, qrOrigin] = process.argv.slice(2);
const ADDRESS = "tvl1q" + "c".repeat(70) + "vault";
const REQUIRED = "TARVEL_CR5T18_CONSUMER_WALLET_LITE=1";

const stateOf = (page) => page.evaluate(() => document.querySelector("#companion-status").dataset.state);
const companionSettled = (page) => page.waitFor("the companion check", () =>
  /"companion_done":(1|-1)/.test(document.querySelector("#diagnostics").textContent));

// Sets the TLS origin's access to the local network: Chromium 156 asks for "loopback-network" to
// reach 127.0.0.1 and keeps "local-network-access" as the older name of the whole; both are set.
async function setLocalNetworkAccess(page, setting) {
  for (const name of ["loopback-network", "local-network-access"]) {
    await page.connection.send("Browser.setPermission", { origin: secureOrigin, permission: { name }, setting });
  }
}

async function open(browser, url) {
  const page = await browser.newPage();
  await page.goto(url);
  await companionSettled(page);
  return page;
}

runPageCheck(async (browser) => {
  const companion = await startFakeCompanion({ status: { wallet_lite_marker: REQUIRED }, dashboardOrigin: secureOrigin,
                                               vault: { email: "vault@wallet.example", addresses: [ADDRESS] },
                                               receiveQr: null });

  const plain = await open(browser, plainOrigin + "/wallet");
  expect(await stateOf(plain) === "blocked_insecure_context", "plain HTTP state: " + await stateOf(plain));
  expect((await plain.textContent("#companion-status")).includes("HTTPS"), "the cause is not named");
  expect(await plain.isHidden("#download-actions"), "plain HTTP offers the companion downloads");

  // Granted, the TLS page reaches the companion and reads its chain status from its own origin.
  await setLocalNetworkAccess(plain, "granted");
  const granted = await open(browser, secureOrigin + "/wallet");
  expect(await granted.evaluate(() => window.isSecureContext), "the TLS page is no secure context");
  expect(await stateOf(granted) === "connected_latest", "TLS state once granted: " + await stateOf(granted) + " " +
    await granted.textContent("#diagnostics"));
  await granted.waitFor("the chain status", () => document.querySelector("#chain-status").dataset.path ===
    "/api/v1/wallet-lite/status");
  const answered = companion.calls("/v1/status").filter((e) => e.method === "GET" && e.origin === secureOrigin);
  expect(answered.length >= 1, "the companion saw no status request from the TLS page");

  // No QR from the companion: the outside image service draws the payment URI. (The buttons are
  // pressed through the page: this node has no output feed, and the line saying so moves them.)
  await granted.waitForVisible("#account-summary");
  await granted.evaluate(() => document.querySelector("#go-receive").click());
  await granted.fill("#receive-amount", "2");
  await granted.evaluate(() => document.querySelector("#receive-show").click());
  await granted.waitFor("the outside QR", () => document.querySelector("#receive-qr img") !== null);
  const src = await granted.evaluate(() => document.querySelector("#receive-qr img").src);
  const expected = qrOrigin + "/?size=260x260&data=" + encodeURIComponent("tarvel:" + ADDRESS + "?amount=2");
  expect(src === expected, "outside QR: " + src);

  // Refused, the same page tells the block apart from a companion that is not running.
  await setLocalNetworkAccess(plain, "denied");
  const denied = await open(browser, secureOrigin + "/wallet");
  expect(await stateOf(denied) === "blocked_local_network_permission", "TLS state once denied: " +
    await stateOf(denied) + " " + await denied.textContent("#diagnostics"));
  for (const page of [plain, granted, denied]) {
    expect(page.errors.length === 0, "uncaught in the page: " + page.errors.join("; "));
    const violations = await page.policyViolations();
    expect(violations.length === 0, "policy violations: " + violations.join("; "));
  }
  await companion.close();
}, ["--ignore-certificate-errors"]);
