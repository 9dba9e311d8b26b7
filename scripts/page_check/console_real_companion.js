// Drives the system's Chromium over the merchant console against the real local companion (`tarvel
// client-scannerd`, started by the test on 127.0.0.1:28777): the version the console expects is the
// one the companion reports on /health (and the one the scripted fake reports), and a wallet the
// companion creates through the console comes back, restored from its 24 words, as the same address
// and the same wallet of the workspace; words the companion does not take are refused.
// Usage: node console_real_companion.js BASE_URL (the merchant service).
// Prints "page check ok" and exits 0, or prints what failed and exits 1.
"use strict";
const { expect, runPageCheck } = require("./page_check");
const { kCompanionVersion } = require("./fake_companion");
const { tab, text, clickFor, parsed, signUp, openConsoleAt, connectWallet, expectClean } = require("./console_steps");

const [base] = process.argv.slice(2);
const VAULT_PASSWORD = "vault password 9";

// The refusal the check provokes (the companion's answer to words it does not take) and the
// browser's own icon request on the login page.
const EXPECTED_ERRORS = [/:28777\/derive-address: .*status of 400/, /\/favicon\.ico: /];

runPageCheck(async (browser) => {
  const page = await browser.newPage();
  await signUp(page, base, "owner@shop.example", "owner password 1");
  await openConsoleAt(page, base);

  // The version the console checks against the companion's own report, read through the page.
  await page.waitFor("the companion probe", () => document.querySelector("#companion-state").textContent !== "checking…");
  const expected = await page.evaluate(() => COMPANION_VERSION);
  const reported = await page.evaluate(async () => (await (await fetch("http://127.0.0.1:28777/health")).json()).version);
  expect(typeof expected === "string" && expected !== "", `the console's expected version: ${expected}`);
  expect(reported === expected, `the companion reports version ${reported}, the console expects ${expected}`);
  expect(kCompanionVersion === reported, `the fake companion reports ${kCompanionVersion}, the real one ${reported}`);
  expect(await text(page, "#companion-state") === "ready", "the console's companion state: " + await text(page, "#companion-state"));

  // Create: the companion makes the words, the console shows them once and keeps them in its vault.
  await tab(page, "backup");
  await page.evaluate(() => {
    const mode = document.querySelector("#connect-mode");
    mode.value = "create";
    mode.dispatchEvent(new Event("change"));
  });
  await page.fill("#vault-password", VAULT_PASSWORD);
  await page.fill("#vault-password-again", VAULT_PASSWORD);
  const created = parsed(await clickFor(page, "#connect-submit", "#connect-output"), "create");
  expect(created.ok === true && typeof created.address === "string" && created.address !== "",
    "create: " + JSON.stringify(created));
  const shown = await text(page, "#new-words");
  const lines = shown.split("\n");
  const words = (lines[1] || "").trim().split(/\s+/);
  expect(words.length === 24 && words.every((w) => /^[a-z]+$/.test(w)), "the new words as shown: " + shown);
  expect(lines[2] === "Address: " + created.address, "the new address as shown: " + shown);

  // Restore from those words, the created address typed in as the check against them.
  const restored = parsed(await connectWallet(page, words.join(" "), created.address, VAULT_PASSWORD), "restore");
  expect(restored.ok === true && restored.address === created.address && restored.wallet_id === created.wallet_id,
    `restore gave ${JSON.stringify(restored)}, create ${JSON.stringify(created)}`);

  // The last word swapped for another of the list: the companion refuses the words, or they give
  // another address, which the typed one refuses.
  const other = [...words.slice(0, 23), words.find((w) => w !== words[23])].join(" ");
  const refused = await connectWallet(page, other, created.address, VAULT_PASSWORD);
  expect(/Local companion \/derive-address failed: |not the one these 24 words give/.test(refused), "a restore of other words: " + refused);
  await expectClean(page, "the console", EXPECTED_ERRORS);
});
