// Drives the system's Chromium over the merchant console as a merchant pays from a wallet whose
// 24 words stay in the browser, against `tarvel merchantd` on a real node and the real local
// companion (`tarvel client-scannerd` on 127.0.0.1:28777): the owner signs up, restores the shop
// wallet from its words in the Backup tab (kind "non_custodial"), and pays the customer from the
// Send tab with the key field empty: Preview, Confirm (the summary accepted, a step-up answered if
// one is asked for). The companion builds the transfer, the page submits it whole and merchantd
// relays and records it: one payout row, its transaction of a real transfer's size in the node's
// pool. Then, by CASE:
//   mined         once a block holds it the page's watch reads "confirmed";
//   lost-answer   the page's first submit loses merchantd's answer (merchantd relayed and recorded
//                 it), the node restarts and its pool is empty; Confirm again sends the same
//                 transaction, the node pools it again, and the one payout row is shown.
// Usage: node console_real_payout.js BASE_URL CONTROL_URL CASE (CONTROL_URL: the test's actions,
// POST /fixture ({"words", "customer", "amount_tvl"}: the shop wallet's words, the customer's
// address, the amount), /payout/pooled?txid=HEX (where the node holds the txid; in case "mined" a
// miner then joins) and /node/restart?txid=HEX (the node stopped and started again; where it holds
// the txid then)).
// Prints the payout's txid and row, then "page check ok" and exits 0, or prints what failed and
// exits 1.
"use strict";
const { expect, runPageCheck } = require("./page_check");
const { press, tab, text, scriptPrompts, signUp, openConsoleAt, connectWallet, chooseSendWallet, expectClean } = require("./console_steps");

const [base, control, check] = process.argv.slice(2);
const PASSWORD = "owner password 1";
const VAULT_PASSWORD = "vault password 9";
// The browser's own icon request on the login page.
const EXPECTED_ERRORS = [/\/favicon\.ico: /];
// For page.addInitScript: the page's submits, each body kept; the first one's answer is lost once
// merchantd gave it, as when a connection drops after the service relayed, when `lose` is set.
const WATCH_SUBMITS = (lose) => `
  window.__submits = [];
  const reachService = window.fetch.bind(window);
  window.fetch = async (resource, init) => {
    if (String(resource) !== "/api/v1/client-transfer/submit") return reachService(resource, init);
    window.__submits.push(JSON.parse(init.body));
    const answer = await reachService(resource, init);
    if (!${lose} || window.__submits.length > 1) return answer;
    await answer.text();
    throw new TypeError("Failed to fetch");
  };
`;

async function act(path) {
  const answer = await fetch(control + path, { method: "POST" });
  expect(answer.ok, `test action ${path} answered ${answer.status}`);
  return answer.text();
}

// Waits for `predicate` in the page over several of the page's patiences: a block may take minutes.
async function waitLong(page, what, predicate, rounds) {
  for (let round = 1; ; round++) {
    try {
      return await page.waitFor(what, predicate);
    } catch (error) {
      if (round >= rounds || !/^waited /.test(error.message)) throw error;
    }
  }
}

// Presses Confirm and waits for what it shows, answering a step-up if one is asked for (the
// companion builds the transfer's proofs meanwhile).
async function confirmPayout(page) {
  await page.evaluate(() => { document.querySelector("#send-output").textContent = ""; });
  await press(page, "#send-confirm");
  const outcome = await waitLong(page, "the Confirm's outcome", () =>
    document.querySelector("#stepup-dialog").open ? "step-up" : document.querySelector("#send-output").textContent, 3);
  if (outcome === "step-up") {
    await page.fill("#stepup-password", PASSWORD);
    await press(page, "#stepup-ok");
    await waitLong(page, "the Confirm's outcome", () => document.querySelector("#send-output").textContent, 3);
  }
  await page.waitFor("the Confirm's end", () => !document.querySelector("#send-preview").disabled);
  return text(page, "#send-output");
}
const payoutRows = (page) => page.evaluate(async () => (await fetch("/api/v1/transfers", { headers: { Accept: "application/json" } })).json());

runPageCheck(async (browser) => {
  expect(check === "mined" || check === "lost-answer", "no such case: " + check);
  const fixture = JSON.parse(await act("/fixture"));
  const page = await browser.newPage();
  await page.addInitScript(WATCH_SUBMITS(check === "lost-answer"));
  await signUp(page, base, "owner@shop.example", PASSWORD);
  await openConsoleAt(page, base);
  await page.waitFor("the companion", () => document.querySelector("#companion-state").textContent === "ready");

  // The shop wallet, restored from its words.
  const connected = JSON.parse(await connectWallet(page, fixture.words, "", VAULT_PASSWORD));
  expect(connected.ok === true, "restore: " + JSON.stringify(connected));
  const wallets = await page.evaluate(async () => (await fetch("/api/v1/wallets", { headers: { Accept: "application/json" } })).json());
  const wallet = wallets.find((w) => w.id === connected.wallet_id);
  expect(wallet && wallet.kind === "non_custodial", "the restored wallet's record: " + JSON.stringify(wallet));

  // The payout: Preview, then Confirm, the key field empty.
  await tab(page, "send");
  await chooseSendWallet(page, connected.wallet_id);
  await page.fill("#send-to", fixture.customer);
  await page.fill("#send-amount", fixture.amount_tvl);
  expect(await text(page, "#send-confirm") === "Confirm + Send client-signed", "the confirm button: " + await text(page, "#send-confirm"));
  await press(page, "#send-preview");
  await page.waitFor("the preview", () => document.querySelector("#send-output").textContent !== "");
  const quote = JSON.parse(await text(page, "#send-output"));
  const key = await page.evaluate(() => document.querySelector("#send-idempotency").placeholder);
  expect(quote.can_send === true && /^[0-9a-f]{32}$/.test(key) &&
    await page.evaluate(() => !document.querySelector("#send-confirm").disabled), "the preview: " + JSON.stringify(quote));
  console.log("preview: can_send " + quote.can_send + ", estimated fee " + quote.estimated_fee + ", key " + key);

  await scriptPrompts(page, []);
  if (check === "lost-answer") {
    const lost = await confirmPayout(page);
    const submits = await page.evaluate(() => window.__submits);
    const made = await payoutRows(page);
    expect(lost === "Failed to fetch" && submits.length === 1 && made.length === 1 && made[0].txid === submits[0].built_txid,
      `the submit whose answer was lost: ${lost}; payout rows ${JSON.stringify(made.map((r) => [r.id, r.txid, r.state]))}`);
    const first = submits[0].built_txid;
    const before = await act("/payout/pooled?txid=" + first);
    const restarted = await act("/node/restart?txid=" + first);
    expect(before === "mempool_v21" && restarted === "not_found", `where the node holds it: ${before}, after its restart: ${restarted}`);
    console.log("lost answer: txid " + first + ", row " + made[0].id + "; the node restarted, its pool lost it");
  }
  const shown = await confirmPayout(page);
  let answer = null;
  try { answer = JSON.parse(shown); } catch (error) { answer = null; }
  expect(answer && answer.ledger_recorded === true && answer.transfer && answer.raw_tx_hex_bytes > 2000000,
    "the Confirm: " + (answer ? JSON.stringify({ ...answer, transfer: answer.transfer && answer.transfer.id }) : shown));
  const txid = answer.transfer.txid;
  console.log("submit answer: raw_tx_hex_bytes " + answer.raw_tx_hex_bytes + ", location " + answer.location + ", txid " + txid);
  const form = await page.evaluate(() => ({
    confirm_disabled: document.querySelector("#send-confirm").disabled, amount: document.querySelector("#send-amount").value,
    key: document.querySelector("#send-idempotency").placeholder,
  }));
  expect(form.confirm_disabled && form.amount === "" && form.key === "", "the form after the payout: " + JSON.stringify(form));
  const rows = await payoutRows(page);
  expect(rows.length === 1 && rows[0].txid === txid && rows[0].idempotency_key === key && rows[0].amount === answer.client_asserted_amount,
    "the payout rows: " + JSON.stringify(rows.map((r) => [r.id, r.txid, r.state, r.idempotency_key])));
  const pooled = await act("/payout/pooled?txid=" + txid);
  expect(pooled === "mempool_v21", "where the node holds the payout: " + pooled);
  console.log("payout row: " + JSON.stringify({ id: rows[0].id, state: rows[0].state, amount: rows[0].amount, txid: rows[0].txid }));
  if (check === "lost-answer") {
    // Confirm again built nothing: it sent the first transaction once more.
    const submits = await page.evaluate(() => window.__submits);
    expect(submits.length === 2 && submits[1].built_txid === txid && submits[1].raw_tx_b64 === submits[0].raw_tx_b64,
      "the submits: " + JSON.stringify(submits.map((b) => [b.built_txid, b.raw_tx_b64.length])));
    await expectClean(page, "the payout sent again", EXPECTED_ERRORS);
    return;
  }

  // A block holds it: the watch reads "confirmed".
  await waitLong(page, "the confirmed payout", () => / · confirmed$/.test(document.querySelector("#st-transfer").textContent), 4);
  console.log("after the block: " + await text(page, "#st-transfer"));
  await expectClean(page, "the payout", EXPECTED_ERRORS);
});
