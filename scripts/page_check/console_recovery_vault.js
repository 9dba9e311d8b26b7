// Drives the system's Chromium over the merchant console's encrypted 24-word backup, with the
// console's own sealing and opening code: prints the backup it seals, for the test to open with
// another implementation; checks that the console opens it again (the passphrase trimmed), and
// refuses a wrong passphrase and a backup whose clear wallet ID, address or network was changed
// (also when its "aad" text was changed along, so that only the cipher can refuse it); and opens a
// backup the test sealed as the workspace file's format writes it, under the file's password.
// Usage: node console_recovery_vault.js BASE_URL BACKUP_JSON, where BACKUP_JSON is {"wallet": {id,
// label, address}, "mnemonic", "passphrase", "written": a backup sealed by the test, "password": its
// password}. Prints "recovery backup sealed in the browser: <JSON>", then "page check ok" and exits
// 0, or prints what failed and exits 1.
"use strict";
const { expect, runPageCheck } = require("./page_check");
const { signUp, openConsoleAt, expectClean } = require("./console_steps");

const [base, backupJson] = process.argv.slice(2);
const backup = JSON.parse(backupJson);

runPageCheck(async (browser) => {
  const page = await browser.newPage();
  await signUp(page, base, "owner@shop.example", "owner password 1");
  await openConsoleAt(page, base);

  const sealed = await page.evaluate((b) => sealRecoveryVault(b.wallet, b.mnemonic, b.passphrase), backup);
  console.log("recovery backup sealed in the browser: " + JSON.stringify(sealed));

  const outcomes = await page.evaluate(async (b, sealed) => {
    const attempt = async (vault, passphrase) => {
      try {
        const opened = await openRecoveryVault(vault, passphrase);
        return opened ? opened.mnemonic : "not opened";
      } catch (error) {
        return "refused: " + error.message;
      }
    };
    // A copy of the backup with `field` changed; `along`: its "aad" text rebuilt from the change.
    const changed = (field, along) => {
      const copy = JSON.parse(JSON.stringify(sealed));
      copy[field] += "x";
      if (along) {
        const parts = copy.cipher.aad.split("|");
        copy.cipher.aad = parts.map((part) => (part === sealed[field] ? copy[field] : part)).join("|");
      }
      return copy;
    };
    const rows = {
      own: await attempt(sealed, " " + b.passphrase + " "),
      wrong: await attempt(sealed, b.passphrase + "x"),
      written: await attempt(b.written, b.password),
    };
    for (const field of ["wallet_id", "address", "network"]) {
      rows[field] = await attempt(changed(field, false), b.passphrase);
      rows[field + " and aad"] = await attempt(changed(field, true), b.passphrase);
    }
    return rows;
  }, backup, sealed);

  expect(outcomes.own === backup.mnemonic, "the console's own backup: " + outcomes.own);
  expect(outcomes.written === backup.mnemonic, "the backup sealed as the file format writes it: " + outcomes.written);
  expect(outcomes.wrong === "not opened", "a wrong passphrase: " + outcomes.wrong);
  for (const field of ["wallet_id", "address"]) {
    expect(/^refused: .*was changed/.test(outcomes[field]), `${field} changed: ${outcomes[field]}`);
    const along = outcomes[field + " and aad"];
    expect(along === "not opened", `${field} changed with its aad: ${along}`);
  }
  // The network is no field of its own to the cipher: this console reads mainnet backups only.
  for (const row of ["network", "network and aad"]) {
    expect(/^refused: .*not of a form/.test(outcomes[row]), `${row} changed: ${outcomes[row]}`);
  }
  // No companion runs here: the console's probe of it fails.
  await expectClean(page, "the console", [/\/favicon\.ico: /, /:28777\/health: .*ERR_CONNECTION_REFUSED/]);
});
