// Drives the system's Chromium over the merchant console's encrypted 24-word backup, against the
// real merchant service (`tarvel merchantd`) and the real local companion (`tarvel client-scannerd`
// on 127.0.0.1:28777), both started by the test: an owner connects a wallet by its 24 words; the
// export with a backup is refused while the owner has no second factor, and with a stale code once
// it is on, the words unsealed both times; a fresh code exports the file, the words sealed only once
// the step-up has passed. A second browser profile signs in, imports the file, gives the backup's
// passphrase (a wrong one first) and gets the wallet back: its words, checked by the companion
// against the wallet's address, in this profile's own vault, shown on its card only after the vault
// password is typed (a dismissed dialog cancels). No request the pages sent to the service carried
// the words, and none at all the recovery passphrase.
// Usage: node console_recovery_backup.js BASE_URL WALLET_JSON, WALLET_JSON being {"mnemonic",
// "address", "passphrase"}: the wallet's 24 words and address, and the recovery passphrase to use.
// Prints "page check ok" and exits 0, or prints what failed and exits 1.
"use strict";
const { expect, runPageCheck } = require("./page_check");
const {
  press, tab, text, clickFor, parsed, scriptPrompts, totp, signUp, openConsoleAt, connectWallet, expectClean,
} = require("./console_steps");

const [base, walletJson] = process.argv.slice(2);
const { mnemonic, address, passphrase } = JSON.parse(walletJson);
const COMPANION = "http://127.0.0.1:28777";
const EMAIL = "owner@shop.example";
const PASSWORD = "owner password 1";
const VAULT_PASSWORD = "vault password 9";
const FILE_PASSWORD = "file password 7";
const MARKER = "TARVEL_DASHBOARD_2FA_ENCRYPTED_RECOVERY_BACKUP_CR5I=1";
// The refusals the check provokes (the step-up without a second factor, a stale code) and the
// browser's own icon request on the login page.
const EXPECTED_ERRORS = [/\/api\/v1\/auth\/2fa-stepup: .*status of 40[13]/, /\/favicon\.ico: /];

// Chooses the wallet's backup in the export panel (once the console offers it) and types the
// passwords.
async function chooseBackup(page, walletId) {
  await page.waitFor("the wallet among the backups", (walletId) =>
    [...document.querySelector("#export-recovery-wallet").options].some((option) => option.value === walletId),
  walletId);
  await page.evaluate((walletId) => {
    const select = document.querySelector("#export-recovery-wallet");
    select.value = walletId;
    select.dispatchEvent(new Event("change"));
  }, walletId);
  await page.fill("#export-password", FILE_PASSWORD);
  await page.fill("#export-recovery-passphrase", passphrase);
  await page.fill("#export-recovery-passphrase-again", passphrase);
}

// Presses Export, answers the code dialog with `code`, and returns the export panel's answer.
async function exportWithCode(page, code) {
  await page.evaluate(() => { document.querySelector("#workspace-output").textContent = ""; });
  await press(page, "#export-submit");
  await page.waitFor("the code dialog", () => document.querySelector("#stepup-dialog").open);
  const rows = await page.evaluate(() => ({ password: visible(document.querySelector("#stepup-password")),
                                            code: visible(document.querySelector("#stepup-otp")) }));
  expect(!rows.password && rows.code, "the backup's step-up asks for: " + JSON.stringify(rows));
  await page.fill("#stepup-otp", code);
  await press(page, "#stepup-ok");
  await page.waitFor("the export's answer", () => document.querySelector("#workspace-output").textContent !== "");
  return text(page, "#workspace-output");
}

// Has the page note, in order, each answer of the service to a step-up and each sealing of words
// into a backup, so that the check sees whether the words were sealed before a step-up passed.
async function noteStepUpsAndSealing(page) {
  await page.evaluate(() => {
    window.__noted = [];
    const fetched = window.fetch;
    window.fetch = async (resource, options) => {
      const answer = await fetched(resource, options);
      if (new URL(String(resource), location.href).pathname === "/api/v1/auth/2fa-stepup") {
        window.__noted.push("step-up " + answer.status);
      }
      return answer;
    };
    const seal = window.sealRecoveryVault;
    window.sealRecoveryVault = (...args) => {
      window.__noted.push("sealed");
      return seal(...args);
    };
  });
}
// What the page noted since the last call.
const noted = (page) => page.evaluate(() => window.__noted.splice(0).join(", "));

// The requests `page` sent to `path` of the service since its `from`th.
const sentTo = (page, from, path) => page.sent.slice(from).filter((s) => s.url === base + path);
const exportRequests = (page, from) => sentTo(page, from, "/tarveladmin/workspace/export");
const stepUps = (page, from) => sentTo(page, from, "/api/v1/auth/2fa-stepup");

runPageCheck(async (browser) => {
  const page = await browser.newPage();
  await signUp(page, base, EMAIL, PASSWORD);
  await openConsoleAt(page, base);
  await page.waitFor("the companion probe", () => document.querySelector("#companion-state").textContent === "ready");
  const connected = parsed(await connectWallet(page, mnemonic, address, VAULT_PASSWORD), "connect");
  expect(connected.ok === true && connected.address === address, "connect: " + JSON.stringify(connected));
  const walletId = connected.wallet_id;

  // Without a second factor the service refuses the step-up, and the console says how to go on:
  // the words are not sealed.
  await noteStepUpsAndSealing(page);
  await chooseBackup(page, walletId);
  let sentBefore = page.sent.length;
  const withoutTwoFactor = await clickFor(page, "#export-submit", "#workspace-output");
  expect(/"error": "2FA must be enabled before exporting an encrypted 24-word backup"/.test(withoutTwoFactor) &&
    /Security Center/.test(withoutTwoFactor), "export without 2FA: " + withoutTwoFactor);
  expect(stepUps(page, sentBefore).length === 1 && exportRequests(page, sentBefore).length === 0,
    "requests of the export without 2FA: " + page.sent.slice(sentBefore).map((s) => s.url).join(" "));
  const withoutTwoFactorNoted = await noted(page);
  expect(/^step-up 4\d\d$/.test(withoutTwoFactorNoted), "the export without 2FA: " + withoutTwoFactorNoted);

  // The owner turns two-factor on in the Security Center.
  await tab(page, "advanced");
  await scriptPrompts(page, [PASSWORD]);
  await press(page, "#sc-2fa-setup");
  await page.waitForVisible("#sc-2fa-qr");
  const secret = await text(page, "#sc-2fa-secret");
  await page.fill("#sc-2fa-code", totp(secret, Date.now()));
  const enabled = await clickFor(page, "#sc-2fa-confirm", "#sc-output");
  expect(/"enabled": true/.test(enabled), "2FA confirm: " + enabled);

  // A code of five minutes ago is refused: nothing is exported.
  await tab(page, "backup");
  await chooseBackup(page, walletId);
  sentBefore = page.sent.length;
  const stale = await exportWithCode(page, totp(secret, Date.now() - 5 * 60000));
  expect(/"error": "invalid 2FA code"/.test(stale), "export with a stale code: " + stale);
  expect(stepUps(page, sentBefore).length === 1 && exportRequests(page, sentBefore).length === 0,
    "requests of the export with a stale code: " + page.sent.slice(sentBefore).map((s) => s.url).join(" "));
  const staleNoted = await noted(page);
  expect(/^step-up 4\d\d$/.test(staleNoted), "the export with a stale code: " + staleNoted);

  // A fresh code: the file, with the backup. The check reads the file the page hands to the browser
  // as it is made (a headless browser drops the download itself).
  await page.evaluate(() => {
    const made = URL.createObjectURL;
    URL.createObjectURL = (blob) => { window.__saved = blob.text(); return made(blob); };
  });
  sentBefore = page.sent.length;
  const exported = parsed(await exportWithCode(page, totp(secret, Date.now())), "export");
  expect(exported.ok === true && exported.encrypted_recovery_vault.wallet_id === walletId,
    "export: " + JSON.stringify(exported));
  const asked = page.sent.slice(sentBefore).map((s) => s.url);
  expect(asked.indexOf(base + "/api/v1/auth/2fa-stepup") >= 0 &&
    asked.indexOf(base + "/api/v1/auth/2fa-stepup") < asked.indexOf(base + "/tarveladmin/workspace/export"),
    "the step-up before the export: " + asked.join(" "));
  const exportNoted = await noted(page);
  expect(exportNoted === "step-up 200, sealed", "the step-up before the words are sealed: " + exportNoted);
  const fileText = await page.evaluate(() => window.__saved);
  const file = JSON.parse(fileText);
  const vault = file.encrypted_recovery_vault;
  expect(file.type === "workspace_export" && file.contains_encrypted_recovery_vault === true &&
    file.recovery_backup_marker === MARKER && typeof file.recovery_backup_notice === "string" &&
    vault.wallet_id === walletId && vault.address === address && vault.export_authorization === "2fa_stepup_required",
  "the file: " + JSON.stringify({ ...file, ciphertext_b64: "…" }).slice(0, 600));
  expect(await page.evaluate(() => document.querySelector("#export-recovery-passphrase").value === ""),
    "the passphrase stays typed in");
  await expectClean(page, "the exporting console", EXPECTED_ERRORS);

  // A second profile: the owner signs in with a code and imports the file.
  const fresh = await (await browser.newContext()).newPage();
  await fresh.goto(base + "/tarveladmin/login");
  const signedIn = await fresh.evaluate(async (email, password, otp) => (await fetch("/tarveladmin/login", {
    method: "POST", headers: { "Content-Type": "application/json", Accept: "application/json" },
    body: JSON.stringify({ email, password, otp }) })).status, EMAIL, PASSWORD, totp(secret, Date.now()));
  expect(signedIn === 200, "sign-in of the second profile: " + signedIn);
  await openConsoleAt(fresh, base);
  expect(await fresh.evaluate(() => !Object.keys(localStorage).some((k) => k.startsWith("tarvel_wallet_vault_v1_"))),
    "the second profile has a vault already");
  await tab(fresh, "backup");
  await scriptPrompts(fresh, []);
  await fresh.evaluate((content) => {
    const files = new DataTransfer();
    files.items.add(new File([content], "shop.tarvelws.json", { type: "application/json" }));
    document.querySelector("#import-file").files = files.files;
    document.querySelector("#workspace-output").textContent = "";
  }, fileText);
  await fresh.fill("#import-password", FILE_PASSWORD);
  const importsFrom = fresh.sent.length;
  await press(fresh, "#import-submit");
  await fresh.waitFor("the passphrase dialog", () => document.querySelector("#recovery-dialog").open);
  await fresh.fill("#recovery-passphrase", FILE_PASSWORD);
  await press(fresh, "#recovery-ok");
  await fresh.waitFor("the passphrase dialog again", () => document.querySelector("#recovery-dialog").open &&
    /does not open/.test(document.querySelector("#recovery-dialog .reason").textContent));
  await fresh.fill("#recovery-passphrase", passphrase);
  await press(fresh, "#recovery-ok");
  await fresh.waitFor("the import's answer", () => document.querySelector("#workspace-output").textContent !== "");
  const imported = parsed(await text(fresh, "#workspace-output"), "import");
  expect(imported.ok === true && imported.wallet_count === 1 && imported.recovery_backup.wallet_id === walletId &&
    imported.recovery_backup.address === address, "import: " + JSON.stringify(imported));
  const importSent = sentTo(fresh, importsFrom, "/tarveladmin/workspace/import");
  expect(importSent.length === 1, "imports sent: " + importSent.length);
  const workspace = JSON.parse(importSent[0].body).workspace_export;
  const added = ["contains_encrypted_recovery_vault", "encrypted_recovery_vault", "recovery_backup_notice",
    "recovery_backup_marker"];
  expect(added.every((key) => !(key in workspace)) && workspace.ciphertext_b64 === file.ciphertext_b64,
    "the workspace sent to the import: " + Object.keys(workspace).join(" "));
  const derived = fresh.sent.slice(importsFrom).filter((s) => s.url === COMPANION + "/derive-address" &&
    s.method === "POST");
  expect(derived.length === 1, "the restored words checked by the companion: " + derived.length);

  // The restored wallet: the same address on its card, its words behind this profile's vault.
  await tab(fresh, "wallet");
  // The address, thousands of characters long, shows its start, and the whole on request. (The card
  // is drawn anew once the restored words are in this profile's vault.)
  await fresh.waitFor("the wallet's card with its vault", (id) =>
    document.querySelector(`.wallet-card[data-wallet="${id}"]`)?.innerText.includes("vault saved here"), walletId);
  const card = await fresh.evaluate((id) => document.querySelector(`.wallet-card[data-wallet="${id}"]`).innerText,
    walletId);
  expect(card.includes(address.slice(0, 48) + "…"), "the restored wallet's card: " + card);
  await fresh.evaluate((id) => document.querySelector(`.wallet-card[data-wallet="${id}"] .mono button.more`).click(),
    walletId);
  await fresh.waitFor("the whole address", (id, whole) =>
    document.querySelector(`.wallet-card[data-wallet="${id}"] .mono`).innerText.includes(whole), walletId, address);
  await press(fresh, `#words-button-${walletId}`);
  await fresh.waitFor("the vault password dialog", () => document.querySelector("#unlock-dialog").open);
  await fresh.fill("#unlock-password", passphrase);
  await press(fresh, "#unlock-ok");
  await fresh.waitFor("the words", (id) => document.getElementById("words-" + id).textContent !== "", walletId);
  expect(await text(fresh, `#words-${walletId}`) === "24 words: " + mnemonic, "the restored words differ");
  // Hidden again, then asked for once more and dismissed as Escape dismisses it (no button's value):
  // that is a cancel, not the last answer of the dialog again.
  await press(fresh, `#words-button-${walletId}`);
  await fresh.waitFor("the words hidden", (id) => document.getElementById("words-" + id).textContent === "", walletId);
  await fresh.evaluate(() => { document.querySelector("#wallet-output").textContent = ""; });
  await press(fresh, `#words-button-${walletId}`);
  await fresh.waitFor("the vault password dialog again", () => document.querySelector("#unlock-dialog").open);
  await fresh.evaluate(() => document.querySelector("#unlock-dialog").close());
  await fresh.waitFor("the dismissal", () => document.querySelector("#wallet-output").textContent !== "");
  expect(await text(fresh, "#wallet-output") === "Cancelled.", "a dismissed dialog: " + await text(fresh, "#wallet-output"));
  await expectClean(fresh, "the importing console", [/\/favicon\.ico: /]);

  // What the pages sent: the words only to the companion, the recovery passphrase nowhere.
  const words = mnemonic.split(" ");
  const runs = words.slice(0, -2).map((_, i) => words.slice(i, i + 3).join(" "));
  for (const [where, sent] of [["the exporting page", page.sent], ["the importing page", fresh.sent]]) {
    const carries = (s, text) => (s.url + s.body).includes(text);
    const words = sent.filter((s) => !s.url.startsWith(COMPANION + "/") && runs.some((run) => carries(s, run)));
    expect(words.length === 0, `${where} sent the words to ${words.map((s) => s.url).join(" ")}`);
    const passphrases = sent.filter((s) => carries(s, passphrase));
    expect(passphrases.length === 0,
      `${where} sent the recovery passphrase to ${passphrases.map((s) => s.url).join(" ")}`);
  }
});
