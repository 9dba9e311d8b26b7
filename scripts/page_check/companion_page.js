// Drives the system's Chromium over the browser wallet companion: a page of an admitted origin that
// loads the companion's script and calls it, a page of another origin that must be refused, and the
// companion's own vault import page.
// Usage: node companion_page.js PAGE_URL FOREIGN_PAGE_URL IMPORT_PAGE_URL SCRIPT_VERSION. Prints
// "page check ok" and exits 0, or prints what failed and exits 1.
"use strict";
const { expect, runPageCheck } = require("./page_check");

const [pageUrl, foreignUrl, importUrl, scriptVersion] = process.argv.slice(2);

const TWENTY_THREE_WORDS = Array(23).fill("ban").join(" ");

// The page's call, settled in the page: {ok, value} or {ok: false, message}.
async function settle(page, call, argument) {
  return page.evaluate(async (name, request) => {
    try {
      const value = await window.tarvelClientScanner[name](request);
      return { ok: true, value };
    } catch (error) {
      return { ok: false, message: String(error && error.message) };
    }
  }, call, argument);
}

async function loadScriptPage(browser, url) {
  const page = await browser.newPage();
  await page.goto(url);
  await page.waitFor("the companion's script", () => window.tarvelClientScanner !== undefined);
  return page;
}

runPageCheck(async (browser) => {
  const page = await loadScriptPage(browser, pageUrl);
  const scanner = await page.evaluate(() => ({
    companion: window.tarvelClientScanner.companion,
    version: window.tarvelClientScanner.version,
    announced: window.announcedVersion,
  }));
  expect(scanner.companion === true, "companion flag: " + scanner.companion);
  expect(scanner.version === scriptVersion, "script version: " + scanner.version);
  expect(scanner.announced === scriptVersion, "loaded event version: " + scanner.announced);

  const health = await settle(page, "health");
  expect(health.ok && health.value.ok === true && health.value.service === "tarvel-client-scannerd",
    "health: " + JSON.stringify(health));
  const derived = await settle(page, "deriveAddress", { mnemonic: TWENTY_THREE_WORDS });
  expect(!derived.ok &&
    derived.message === "Local companion /derive-address failed: wallet mnemonic requires 24 words",
    "deriveAddress with 23 words: " + JSON.stringify(derived));

  const foreign = await loadScriptPage(browser, foreignUrl);
  const refused = await settle(foreign, "deriveAddress", { mnemonic: TWENTY_THREE_WORDS });
  expect(!refused.ok && !refused.message.startsWith("Local companion /derive-address failed"),
    "deriveAddress from a foreign origin: " + JSON.stringify(refused));

  const vault = await browser.newPage();
  const origin = new URL(importUrl).origin;
  await vault.goto(importUrl);
  expect(await vault.title() === "Tarvel Local Vault Import", "import page title: " + await vault.title());
  await vault.fill("#email", "page@check.example");
  await vault.fill("#password", "page check password");
  await vault.fill("#mnemonic", TWENTY_THREE_WORDS);
  await vault.click("#import");
  await vault.waitFor("the import's answer", () => document.querySelector("#answer").textContent !== "");
  const answer = await vault.textContent("#answer");
  expect(!/content type must be|origin not allowed|host not allowed/.test(answer),
    "the import page's own request was refused: " + answer);
  const elsewhere = vault.requests.filter((url) => !url.startsWith(origin + "/") && !url.startsWith("data:"));
  expect(elsewhere.length === 0, "the import page reached elsewhere: " + elsewhere.join(" "));
  expect(page.errors.length === 0 && vault.errors.length === 0,
    "uncaught in the pages: " + [...page.errors, ...vault.errors].join("; "));
});
