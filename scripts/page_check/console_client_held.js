// Drives the system's Chromium over the console's Send tab for a wallet whose 24 words stay in the
// browser, against the whole service over a fake node (a pool that takes transactions by their key
// images) and the scripted fake companion (fake_companion.js) on 127.0.0.1:28777. One case per run:
//   real-size        the page's base64 of none to 8 MiB of bytes is Node's. A companion of
//                    another version, and a companion build that fails, stop a Confirm before
//                    any submit: its text ends "Nothing was broadcast." and the preview stays. A Confirm whose step-up goes stale while the companion builds,
//                    whose first build the node refuses as a key-image conflict, submits the next,
//                    of a real transfer's 2,929,616 bytes, whole as base64; the watch follows it
//                    until the node mines it. A submit the node took whose answer never reached the
//                    page reads "Failed to fetch"; Confirm again builds nothing, submits that same
//                    transaction again under the preview's key (the node holds it already), and
//                    shows the one payout. A submit that never reached the service (stopped before
//                    it relayed): Confirm again submits that transaction, and the node takes it now.
//   unknown-outcome  the node takes the relay, its answer is lost and the status question after it
//                    refused: the service answers that the outcome is unknown ("no_broadcast"
//                    false); Confirm again builds nothing and submits that same transaction, which
//                    the node holds already, and one payout row under the preview's key names it.
// Usage: node console_client_held.js CASE BASE_URL CONTROL_URL (CONTROL_URL: the test's actions,
// POST /fixture ({"wallets": [{mnemonic, address}], three; "builds": [{raw_tx_hex, txid}], the
// signed transactions of the test's signed_builds(), by index}), /node/mine (the pool goes into a
// block), /node/relays and /node/taken (how many transactions were relayed to the node, and how
// many it took), /node/lose-next-answer and /clock/advance?seconds=N (the service's clock)).
// Prints "page check ok" and exits 0, or prints what failed and exits 1.
"use strict";
const crypto = require("crypto");
const { expect, runPageCheck } = require("./page_check");
const { startFakeCompanion, kCompanionVersion } = require("./fake_companion");
const { press, tab, text, clickFor, scriptPrompts, signUp, openConsoleAt, connectWallet, chooseSendWallet, expectClean, PAGE_CLOCK } = require("./console_steps");

const [check, base, control] = process.argv.slice(2);
const COMPANION = "http://127.0.0.1:28777";
const PASSWORD = "owner password 1";
const VAULT_PASSWORD = "vault password 9";
const TRANSFER_BYTES = 2929616;
// Outputs of the feed the fake companion's wallets own, in base units.
const OWNED = { 0: 500000000, 2049: 100000000 };
const MADE_KEY = /^[0-9a-f]{32}$/;
// Errors the check expects the browser to log: the submits the service refuses (the key-image
// conflict, the unknown outcome), the stale step-up, the companion build that fails, and the
// browser's own icon request on the login page.
const EXPECTED_ERRORS = [/client-transfer\/submit: .*status of 400/, /client-transfer\/submit: .*status of 401/,
  /:28777\/build-transfer: .*status of 500/, /\/favicon\.ico: /];

// For page.addInitScript: every body the page posts to the submit endpoint, kept whole (the
// browser's own request log leaves out bodies of megabytes).
const KEEP_SUBMITS = `
  window.__submits = [];
  const reachService = window.fetch.bind(window);
  window.fetch = (resource, init) => {
    if (String(resource) === "/api/v1/client-transfer/submit") window.__submits.push(init.body);
    return reachService(resource, init);
  };
`;

async function act(path) {
  const answer = await fetch(control + path, { method: "POST" });
  expect(answer.ok, `test action ${path} answered ${answer.status}`);
  return answer.text();
}

// The build the fake companion answers with: the signed transaction and what the companion adds.
const answered = (build, gidx) => ({ ...build, fee: 1000000, vweight: 40000, selected_gidx: gidx });

// What one Confirm press sent and showed: the text it showed, and the builds, submit bodies and
// records it made (the console records by txid nowhere; a record would be a fault).
async function confirm(page, companion, what) {
  const before = { sent: page.sent.length, builds: builds(companion).length, submits: await submitCount(page) };
  const shown = await clickFor(page, "#send-confirm", "#send-output");
  await page.waitFor(`Confirm back after ${what}`, () => !document.querySelector("#send-preview").disabled);
  return {
    shown,
    builds: builds(companion).slice(before.builds),
    submits: (await submitted(page)).slice(before.submits),
    records: page.sent.slice(before.sent).filter((s) => s.url === base + "/api/v1/client-transfer/record").map((s) => JSON.parse(s.body)),
  };
}
const builds = (companion) => companion.calls("/build-transfer").filter((c) => c.method === "POST").map((c) => c.body);
const submitCount = (page) => page.evaluate(() => window.__submits.length);
const submitted = async (page) => (await page.evaluate(() => window.__submits)).map((body) => JSON.parse(body));

// A Confirm that built nothing and submitted `first`'s transaction once more under its key, with a
// new intent, and recorded nothing by txid.
function expectSentAgain(pressed, first, what) {
  const again = pressed.submits[0] || {};
  expect(pressed.builds.length === 0 && pressed.submits.length === 1 && pressed.records.length === 0 &&
    again.built_txid === first.built_txid && again.raw_tx_b64 === first.raw_tx_b64 && again.idempotency_key === first.idempotency_key &&
    again.transfer_intent_id !== first.transfer_intent_id,
  `${what}: ${pressed.builds.length} builds, ${pressed.submits.length} submits (${again.built_txid}), records ${JSON.stringify(pressed.records)}`);
}

// Makes the page's next submit fail as a lost connection does ("Failed to fetch"): its "answer"
// lost once merchantd answered, or its "request" never sent.
function loseNextSubmit(page, what) {
  return page.evaluate((what) => {
    const reach = window.fetch;
    let lost = false;
    window.fetch = async (resource, init) => {
      if (lost || String(resource) !== "/api/v1/client-transfer/submit") return reach(resource, init);
      lost = true;
      if (what === "request") {
        window.__submits.push(init.body);
        throw new TypeError("Failed to fetch");
      }
      await (await reach(resource, init)).text();
      throw new TypeError("Failed to fetch");
    };
  }, what);
}

// The Send form as the page shows it.
const form = (page) => page.evaluate(() => ({
  confirm_disabled: document.querySelector("#send-confirm").disabled,
  amount: document.querySelector("#send-amount").value,
  key: document.querySelector("#send-idempotency").placeholder,
}));

// Previews a payout of `amount` TVL with the key field empty; the preview's key.
async function previewPayout(page, amount) {
  await page.fill("#send-amount", amount);
  await page.evaluate(() => { document.querySelector("#send-output").textContent = ""; });
  await press(page, "#send-preview");
  await page.waitFor("the preview", () => !document.querySelector("#send-confirm").disabled);
  const key = (await form(page)).key;
  expect(MADE_KEY.test(key), "the preview's key: " + key);
  return key;
}

// The merchant's payouts under `key`.
const payoutsUnder = async (page, key) => (await page.evaluate(async () =>
  (await fetch("/api/v1/transfers", { headers: { Accept: "application/json" } })).json())).filter((t) => t.idempotency_key === key);

const cases = {
  "real-size": async ({ page, companion, fixture, walletId }) => {
    const { builds: signed } = fixture;
    // The page's base64 of none to 8 MiB of bytes, against Node's own.
    for (const length of [0, 1, 8192, 8193, 8 << 20]) {
      const bytes = Buffer.alloc(length);
      for (let i = 0; i < length; i++) bytes[i] = (i * 131 + 7) & 255;
      const expected = crypto.createHash("sha256").update(bytes.toString("base64")).digest("hex");
      const made = await page.evaluate(async (length) => {
        const bytes = new Uint8Array(length);
        for (let i = 0; i < length; i++) bytes[i] = (i * 131 + 7) & 255;
        return hexOf(await crypto.subtle.digest("SHA-256", new TextEncoder().encode(b64(bytes))));
      }, length);
      expect(made === expected, `the base64 of ${length} bytes differs from Node's`);
    }
    companion.script.builds = [answered(signed[0], 0), answered(signed[1], 2049)];
    const key = await previewPayout(page, "1");

    // A companion of another version: the intent is approved, nothing built or sent.
    companion.script.version = "buildfix-some-other-version";
    const stopped = await confirm(page, companion, "the other version");
    expect(/expects buildfix14cr5t2-download-link-static-route-v1: update it before sending\. Nothing was broadcast\.$/.test(stopped.shown) &&
      stopped.builds.length === 0 && stopped.submits.length === 0, "a companion of another version: " + stopped.shown);
    companion.script.version = kCompanionVersion;
    expect((await form(page)).key === key && !(await form(page)).confirm_disabled, "the preview after the other version");

    // The step-up goes stale while the companion builds (a 5-minute step-up, 10 minutes pass; the
    // intent lives 15): the submit asks for the dialog, the password reverifies, and the same build
    // goes once more, to meet the node's key-image conflict; the next build, of a real transfer's
    // size, is accepted.
    const shortStepUp = await page.evaluate(async () => (await fetch("/api/v1/security/policy", {
      method: "POST", headers: { "Content-Type": "application/json", Accept: "application/json" },
      body: JSON.stringify({ high_risk_reauth_sec: 300, beneficiary_activation_delay_sec: 86400 }) })).status);
    expect(shortStepUp === 200, "5-minute step-up: " + shortStepUp);
    companion.script.beforeBuild = async () => {
      companion.script.beforeBuild = null;
      await act("/clock/advance?seconds=600");
    };
    const sentBefore = page.sent.length;
    const submitsBefore = await submitCount(page);
    await page.evaluate(() => { document.querySelector("#send-output").textContent = ""; });
    await press(page, "#send-confirm");
    await page.waitFor("the step-up dialog", () => document.querySelector("#stepup-dialog").open);
    await page.fill("#stepup-password", PASSWORD);
    await press(page, "#stepup-ok");
    await page.waitFor("the Confirm's outcome", () => document.querySelector("#send-output").textContent !== "");
    expect(/ledger_recorded/.test(await text(page, "#send-output")), "the Confirm: " + await text(page, "#send-output"));
    const intents = page.sent.slice(sentBefore).filter((s) => s.url === base + "/api/v1/client-transfer/intent");
    const submits = (await submitted(page)).slice(submitsBefore);
    const built = builds(companion);
    const reverified = page.sent.slice(sentBefore).filter((s) => s.url === base + "/api/v1/auth/reverify");
    expect(reverified.length === 1, "step-ups: " + reverified.length);
    expect(intents.length === 1 && submits.length === 3 && built.length === 2,
      `send calls: ${intents.length} intents, ${submits.length} submits, ${built.length} builds ${await text(page, "#send-output")}`);
    const sent = [signed[0], signed[0], signed[1]];  // stale, key-image conflict, accepted
    submits.forEach((body, i) => {
      const bytes = Buffer.from(sent[i].raw_tx_hex, "hex");
      expect(body.raw_tx_b64 === bytes.toString("base64") && body.raw_tx_bytes === bytes.length &&
        body.raw_tx_hex_chars === sent[i].raw_tx_hex.length && body.raw_tx_hex === undefined && body.raw_tx_hex_redacted === true &&
        body.client_signed === true && body.client_signer === "browser" && body.built_txid === sent[i].txid && body.idempotency_key === key &&
        body.transfer_intent_id === submits[0].transfer_intent_id && body.transfer_intent_hash === submits[0].transfer_intent_hash,
      `submit ${i}: ${JSON.stringify({ ...body, raw_tx_b64: body.raw_tx_b64 && body.raw_tx_b64.length })}`);
    });
    expect(Buffer.from(submits[2].raw_tx_b64, "base64").length === TRANSFER_BYTES, "the accepted build's size");
    expect(!built[0].excluded_gidxs.includes(0) && built[1].excluded_gidxs.includes(0), "excluded outputs: " +
      JSON.stringify(built.map((b) => b.excluded_gidxs)));
    const accepted = JSON.parse(await text(page, "#send-output"));
    expect(accepted.raw_tx_hex_bytes === TRANSFER_BYTES && accepted.transfer && accepted.transfer.txid === signed[1].txid,
      "the accepted answer: " + JSON.stringify({ ...accepted, transfer: accepted.transfer && accepted.transfer.txid }));
    const after = await page.evaluate((id) => ({
      freeze: JSON.parse(sessionStorage.getItem("tarvel_client_pending_fee_freeze_" + id)).map((f) => f.gidx),
      amount: document.querySelector("#send-amount").value, memo: document.querySelector("#send-memo").value,
      key: document.querySelector("#send-idempotency").placeholder, confirm: document.querySelector("#send-confirm").disabled,
    }), walletId);
    expect(after.freeze.join() === "2049" && after.amount === "" && after.memo === "" && after.key === "" && after.confirm,
      "after the send: " + JSON.stringify(after));

    // The watch: a refresh every 2 s for 60 polls, then every 10 s, until the node has the send in a
    // block; then its frozen output becomes confirmed-spent and the watch ends.
    const delays = [];
    for (let poll = 1; poll <= 60; poll++) {
      await page.waitFor("the watch's timer", () => window.__heldTimeouts.length > 0);
      delays.push(...await page.evaluate(() => window.__runHeldTimeouts()));
    }
    await page.waitFor("the watch's timer after 60 polls", () => window.__heldTimeouts.length > 0);
    delays.push(...await page.evaluate(() => window.__heldTimeouts.map((t) => t.delay)));
    expect(delays.length === 61 && delays.slice(0, 60).every((d) => d === 2000) && delays[60] === 10000, "watch delays: " + delays.join());
    const watched = await text(page, "#st-transfer");
    expect(/ · pending$/.test(watched), "the watch before the block: " + watched);
    await act("/node/mine");
    await page.evaluate(() => window.__runHeldTimeouts());
    await page.waitFor("the confirmed send", () => / · confirmed$/.test(document.querySelector("#st-transfer").textContent));
    const settled = await page.evaluate((id) => ({
      spent: JSON.parse(localStorage.getItem("tarvel_client_confirmed_spent_gidxs_" + id) || "[]"),
      freeze: JSON.parse(sessionStorage.getItem("tarvel_client_pending_fee_freeze_" + id)).map((f) => f.gidx),
      timers: window.__heldTimeouts.length,
    }), walletId);
    expect(settled.spent.join() === "2049" && settled.freeze.length === 0 && settled.timers === 0,
      "after the confirmation: " + JSON.stringify(settled));

    // A companion build that fails stops the Confirm before any submit; the preview stays.
    companion.script.builds = [{ status: 500, error: "proof generation failed" }];
    const failedKey = await previewPayout(page, "1");
    const relaysBefore = Number(await act("/node/relays"));
    const failed = await confirm(page, companion, "the failed build");
    expect(failed.shown === "Local companion /build-transfer failed: proof generation failed Nothing was broadcast." &&
      failed.submits.length === 0, "a companion build that fails: " + failed.shown);
    const kept = await form(page);
    expect(!kept.confirm_disabled && kept.amount === "1" && kept.key === failedKey, "the form after the failed build: " + JSON.stringify(kept));

    // The same preview: a submit the node took, whose answer never reached the page (merchantd
    // recorded it). Confirm again builds nothing and submits that same transaction again: the node
    // holds it already, and the one payout is shown.
    companion.script.builds = [answered(signed[2], 0), answered(signed[5], 0)];
    const takenBefore = Number(await act("/node/taken"));
    await loseNextSubmit(page, "answer");
    const unanswered = await confirm(page, companion, "the submit whose answer never came");
    expect(unanswered.shown === "Failed to fetch" && unanswered.submits.length === 1 && unanswered.submits[0].built_txid === signed[2].txid &&
      unanswered.submits[0].idempotency_key === failedKey, "the submit whose answer never came: " + unanswered.shown);
    const repeated = await confirm(page, companion, "Confirm again");
    expectSentAgain(repeated, unanswered.submits[0], "Confirm again");
    const underKey = await payoutsUnder(page, failedKey);
    const shown = JSON.parse(repeated.shown);
    expect(underKey.length === 1 && underKey[0].txid === signed[2].txid && shown.transfer && shown.transfer.id === underKey[0].id,
      `payouts under the key: ${JSON.stringify(underKey.map((t) => t.txid))}; shown: ${repeated.shown.slice(0, 300)}`);
    expect(Number(await act("/node/relays")) - relaysBefore === 2 && Number(await act("/node/taken")) - takenBefore === 1,
      "the preview's relays: the node took one transaction of the two relays");
    const ended = await form(page);
    expect(ended.confirm_disabled && ended.amount === "" && ended.key === "", "the form after Confirm again: " + JSON.stringify(ended));
    expect(failedKey !== key, "one key for two previews: " + key);

    // A submit that never reached the service (merchantd stopped before it relayed): Confirm again
    // submits that transaction, and the node takes it now. A record by its txid would make a payout
    // row of a transaction that nobody ever hands the node.
    // Both outputs are held now (by the payout and the lost submit): the wallet gains a third.
    companion.script.owned[1] = 500000000;
    companion.script.builds = [answered(signed[6], 1)];
    const neverKey = await previewPayout(page, "1");
    const takenBeforeNever = Number(await act("/node/taken"));
    await loseNextSubmit(page, "request");
    const neverSent = await confirm(page, companion, "the submit that never reached the service");
    expect(neverSent.shown === "Failed to fetch" && neverSent.submits.length === 1 && neverSent.submits[0].built_txid === signed[6].txid &&
      (await payoutsUnder(page, neverKey)).length === 0 && Number(await act("/node/taken")) === takenBeforeNever,
    "the submit that never reached the service: " + neverSent.shown);
    const sentNow = await confirm(page, companion, "Confirm again after the submit that never arrived");
    expectSentAgain(sentNow, neverSent.submits[0], "Confirm again after the submit that never arrived");
    const madeNow = await payoutsUnder(page, neverKey);
    expect(Number(await act("/node/taken")) - takenBeforeNever === 1 && madeNow.length === 1 && madeNow[0].txid === signed[6].txid &&
      madeNow[0].state === "pending", `after Confirm again the node took ${Number(await act("/node/taken")) - takenBeforeNever}; ` +
      `payouts under the key: ${JSON.stringify(madeNow.map((t) => [t.txid, t.state, t.last_status]))}`);
  },

  "unknown-outcome": async ({ page, companion, fixture }) => {
    const { builds: signed } = fixture;
    // A second build of the same preview spends the same input; a third takes another.
    companion.script.builds = [answered(signed[3], 0), answered(signed[4], 0), answered(signed[5], 2049)];
    const key = await previewPayout(page, "1");
    await scriptPrompts(page, []);
    expect(await act("/node/lose-next-answer") === "losing", "the node does not lose its answer");
    const takenBefore = Number(await act("/node/taken"));
    const unknown = await confirm(page, companion, "the relay of unknown outcome");
    const answer = JSON.parse(unknown.shown);
    const rowsAfterUnknown = (await payoutsUnder(page, key)).length;
    const kept = await form(page);
    expect(!kept.confirm_disabled && kept.amount === "1" && kept.key === key, "the form after the unknown outcome: " + JSON.stringify(kept));

    const repeated = await confirm(page, companion, "Confirm again");
    const underKey = await payoutsUnder(page, key);
    const taken = Number(await act("/node/taken")) - takenBefore;
    const seen = `the first answer: status ${answer.status}, no_broadcast ${answer.no_broadcast}, broadcast_outcome ${answer.broadcast_outcome}; ` +
      `Confirm again: ${repeated.builds.length} builds, ${repeated.submits.length} submits, records ${JSON.stringify(repeated.records)}; ` +
      `submitted: ${[...unknown.submits, ...repeated.submits].map((b) => "build " + signed.findIndex((t) => t.txid === b.built_txid)).join(", ")}; ` +
      `the node took ${taken}; ` +
      `payouts under the key: ${JSON.stringify(underKey.map((t) => ["build " + signed.findIndex((b) => b.txid === t.txid), t.state]))}`;
    expect(taken === 1 && underKey.length === 1 && underKey[0].txid === signed[3].txid && underKey[0].state === "pending", seen);
    expect(answer.status === 400 && answer.no_broadcast === false && answer.broadcast_outcome === "unknown" &&
      unknown.submits.length === 1 && unknown.submits[0].built_txid === signed[3].txid && rowsAfterUnknown === 0, seen);
    expectSentAgain(repeated, unknown.submits[0], seen);
    const shown = JSON.parse(repeated.shown);
    expect(shown.transfer && shown.transfer.id === underKey[0].id && shown.location === "mempool_v21", "the answer of Confirm again: " + repeated.shown);
    expect((await text(page, "#st-transfer")).startsWith(underKey[0].id), "the payout followed: " + await text(page, "#st-transfer"));
    const ended = await form(page);
    expect(ended.confirm_disabled && ended.amount === "" && ended.key === "", "the form after Confirm again: " + JSON.stringify(ended));
  },
};

runPageCheck(async (browser) => {
  const run = cases[check];
  expect(run !== undefined, "no such case: " + check);
  const fixture = JSON.parse(await act("/fixture"));
  const companion = await startFakeCompanion({ wallets: fixture.wallets, owned: OWNED });
  try {
    const page = await browser.newPage();
    await page.addInitScript(PAGE_CLOCK);
    await page.addInitScript(KEEP_SUBMITS);
    await signUp(page, base, "owner@shop.example", PASSWORD);
    await openConsoleAt(page, base);
    const [first, second] = fixture.wallets;
    const connected = JSON.parse(await connectWallet(page, first.mnemonic, "", VAULT_PASSWORD));
    expect(connected.ok === true, "connect: " + JSON.stringify(connected));
    await tab(page, "send");
    await chooseSendWallet(page, connected.wallet_id);
    await page.fill("#send-to", second.address);
    await page.fill("#send-memo", "thanks");
    expect(await text(page, "#send-confirm") === "Confirm + Send client-signed", "the confirm button of a client-held wallet");
    await scriptPrompts(page, []);
    await run({ page, companion, fixture, walletId: connected.wallet_id });

    // No request to the service carried the words.
    const leaked = page.sent.filter((s) => !s.url.startsWith(COMPANION) &&
      fixture.wallets.some((w) => (s.url + s.body).includes(w.mnemonic.split(" ").slice(0, 3).join(" "))));
    expect(leaked.length === 0, "words sent to the service: " + leaked.map((s) => s.url).join(" "));
    await expectClean(page, check, EXPECTED_ERRORS);
  } finally {
    await companion.close();
  }
});
