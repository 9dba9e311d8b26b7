// Drives the system's Chromium over the console's Send tab for a wallet whose files the service
// holds (kind "custodial"), against the whole service over a node that takes the broadcasts: one
// Confirm makes one payout.
//   (a) key field empty: the Preview makes the preview's key (32 hex digits), shows it as the
//       field's placeholder and never writes it into the field; Confirm posts it, once; the payout
//       made ends the preview (amount, memo and key empty, Confirm off), and confirmSend() called
//       again throws "Preview first." and posts nothing;
//   (b) the first POST /api/v1/transfers reaches the service, but its answer never reaches the page
//       (the page's fetch rejects): the preview stays, Confirm again posts the same key, and the
//       service answers with the one payout it made ("idempotent_reuse");
//   (c) a typed key is posted trimmed; after that payout a new Preview makes another key, and its
//       Confirm a second payout;
//   (d) a payout the node refused at its broadcast, whose error answer carries the transfer, ends
//       the preview as in (a).
// Each case is checked apart, and every one that fails is reported.
// Usage: node console_one_confirm.js BASE_URL CONTROL_URL (CONTROL_URL: the test's actions, POST
// /shop/wallet, which gives the signed-up shop a wallet of kind "custodial" whose files the service
// holds and answers {"wallet_id", "address"}, and POST /node/refuse, after which the node refuses
// every broadcast for good).
// Prints "page check ok" and exits 0, or prints what failed and exits 1.
"use strict";
const { expect, runPageCheck } = require("./page_check");
const { press, tab, text, openShopConsole, chooseSendWallet, expectClean } = require("./console_steps");

const [base, control] = process.argv.slice(2);

// Errors the check expects the browser to log: the 400 of the payout the node refused, the local
// companion that no one runs here, and the browser's own icon request on the login page.
const EXPECTED_ERRORS = [/\/api\/v1\/transfers: .*status of 400/, /:28777\/health: .*ERR_CONNECTION_REFUSED/,
  /localhost:28777\/health: /, /\/favicon\.ico: /];
const MADE_KEY = /^[0-9a-f]{32}$/;

async function act(path) {
  const answer = await fetch(control + path, { method: "POST" });
  expect(answer.ok, `test action ${path} answered ${answer.status}`);
  return answer.text();
}

// The bodies of the payouts among `sent`.
const payouts = (sent) => sent.filter((s) => s.url === base + "/api/v1/transfers" && s.method === "POST")
  .map((s) => JSON.parse(s.body));

// The Send form as the page shows it.
const form = (page) => page.evaluate(() => ({
  confirm_disabled: document.querySelector("#send-confirm").disabled,
  amount: document.querySelector("#send-amount").value,
  memo: document.querySelector("#send-memo").value,
  key: document.querySelector("#send-idempotency").value,
  placeholder: document.querySelector("#send-idempotency").placeholder,
}));

// The form after a made payout: nothing left to confirm.
function expectEnded(shown, what) {
  expect(shown.confirm_disabled && shown.amount === "" && shown.memo === "" && shown.key === "" && shown.placeholder === "",
    `${what}: the form after the payout: ${JSON.stringify(shown)}`);
}

// Fills the form to pay `amount` TVL to the shop's own address, with `memo` and the typed `key`, and
// previews it; the form once the preview shows.
async function previewPayout(page, shop, amount, memo, key) {
  await page.fill("#send-to", shop.address);
  await page.fill("#send-amount", amount);
  await page.fill("#send-memo", memo);
  await page.fill("#send-idempotency", key);
  await page.evaluate(() => { document.querySelector("#send-output").textContent = ""; });
  await press(page, "#send-preview");
  await page.waitFor("the preview", () => !document.querySelector("#send-confirm").disabled &&
    document.querySelector("#send-output").textContent !== "");
  return form(page);
}

// Presses Confirm and waits for what it shows; that, parsed when it is JSON, and the payouts posted.
async function confirm(page, what) {
  const before = page.sent.length;
  await page.evaluate(() => { document.querySelector("#send-output").textContent = ""; });
  await press(page, "#send-confirm");
  await page.waitFor(what, () => document.querySelector("#send-output").textContent !== "");
  const shown = await text(page, "#send-output");
  let answer = null;
  try { answer = JSON.parse(shown); } catch (error) { answer = null; }
  return { shown, answer, posted: payouts(page.sent.slice(before)) };
}

// The merchant's transfers.
const transfers = (page) => page.evaluate(async () =>
  (await fetch("/api/v1/transfers", { headers: { Accept: "application/json" } })).json());

runPageCheck(async (browser) => {
  const { page, shop } = await openShopConsole(browser, base, act);
  await tab(page, "send");
  await chooseSendWallet(page, shop.wallet_id);
  const label = await text(page, "#send-confirm");
  expect(label === "Confirm + Send", "the confirm button of a wallet the service holds: " + label);

  const failures = [];
  const check = async (name, steps) => {
    try {
      await steps();
    } catch (error) {
      failures.push(`(${name}) ${error.message}`);
    }
  };
  const keys = [];

  await check("a", async () => {
    const previewed = await previewPayout(page, shop, "0.53", "rent", "");
    expect(MADE_KEY.test(previewed.placeholder) && previewed.key === "", "the preview's key: " + JSON.stringify(previewed));
    keys.push(previewed.placeholder);
    const made = await confirm(page, "the payout's answer");
    expect(made.posted.length === 1 && made.posted[0].idempotency_key === previewed.placeholder &&
      made.posted[0].amount === 53000000 && made.posted[0].memo === "rent", "payouts posted: " + JSON.stringify(made.posted));
    expect(made.answer && made.answer.transfer && made.answer.transfer.idempotency_key === previewed.placeholder,
      "the payout's answer: " + made.shown);
    const ended = await form(page);
    const before = page.sent.length;
    const again = await page.evaluate(async () => {
      try { await confirmSend(); return "no error"; } catch (error) { return error.message; }
    });
    const posted = payouts(page.sent.slice(before));
    expect(again === "Preview first." && posted.length === 0,
      `a second Confirm of the preview: ${again}, ${posted.length} payouts posted (keys ${JSON.stringify(posted.map((p) => p.idempotency_key))})`);
    expectEnded(ended, "a made payout");
  });

  await check("b", async () => {
    const previewed = await previewPayout(page, shop, "0.53", "", "");
    keys.push(previewed.placeholder);
    const listed = (await transfers(page)).length;
    await page.evaluate(() => {
      const reach = window.fetch;
      let lost = false;
      window.fetch = async (resource, init) => {
        const answer = await reach(resource, init);
        if (lost || String(resource) !== "/api/v1/transfers" || !init || init.method !== "POST") return answer;
        lost = true;
        await answer.text();
        throw new TypeError("Failed to fetch");
      };
    });
    const unanswered = await confirm(page, "the payout whose answer never came");
    expect(unanswered.shown === "Failed to fetch" && unanswered.posted.length === 1, "the lost answer: " + unanswered.shown);
    const kept = await form(page);
    expect(!kept.confirm_disabled && kept.amount === "0.53" && kept.placeholder === previewed.placeholder,
      "the form after the lost answer: " + JSON.stringify(kept));
    const repeated = await confirm(page, "the repeat's answer");
    const now = await transfers(page);
    expect(now.length === listed + 1, `payouts made by the two Confirms of one preview: ${now.length - listed}`);
    expect(repeated.answer && repeated.answer.tx_status && repeated.answer.tx_status.idempotent_reuse === true,
      "the repeat's answer: " + repeated.shown);
    const sentKeys = [...unanswered.posted, ...repeated.posted].map((p) => p.idempotency_key);
    const underKey = now.filter((t) => t.idempotency_key === previewed.placeholder);
    expect(sentKeys.length === 2 && sentKeys.every((key) => MADE_KEY.test(key) && key === previewed.placeholder) &&
      underKey.length === 1 && repeated.answer.transfer.id === underKey[0].id,
    `the keys of the two Confirms of one preview: ${JSON.stringify(sentKeys)}, the preview's ${previewed.placeholder}`);
    expectEnded(await form(page), "the repeat");
  });

  await check("c", async () => {
    const typed = await previewPayout(page, shop, "0.25", "", "  order-4711 ");
    expect(typed.placeholder === "" && typed.key === "  order-4711 ", "a typed key's preview: " + JSON.stringify(typed));
    const first = await confirm(page, "the typed key's payout");
    expect(first.posted.length === 1 && first.posted[0].idempotency_key === "order-4711", "payouts posted: " + JSON.stringify(first.posted));
    expect(first.answer && first.answer.transfer && first.answer.transfer.idempotency_key === "order-4711", "its answer: " + first.shown);
    expectEnded(await form(page), "the typed key's payout");
    const next = await previewPayout(page, shop, "0.25", "", "");
    expect(MADE_KEY.test(next.placeholder) && !keys.includes(next.placeholder), "the next preview's key: " + JSON.stringify(next));
    keys.push(next.placeholder);
    const second = await confirm(page, "the next preview's payout");
    expect(second.posted.length === 1 && second.posted[0].idempotency_key === next.placeholder, "payouts posted: " + JSON.stringify(second.posted));
    expect(second.answer && second.answer.transfer && second.answer.transfer.id !== first.answer.transfer.id &&
      !(second.answer.tx_status && second.answer.tx_status.idempotent_reuse), "the second payout: " + second.shown);
  });

  await check("d", async () => {
    expect(await act("/node/refuse") === "refusing", "the node does not refuse");
    const previewed = await previewPayout(page, shop, "0.53", "refused", "");
    const refused = await confirm(page, "the refused payout's answer");
    expect(refused.posted.length === 1 && refused.posted[0].idempotency_key === previewed.placeholder,
      "payouts posted: " + JSON.stringify(refused.posted));
    expect(refused.answer && refused.answer.status === 400 && refused.answer.transfer && refused.answer.transfer.state === "failed",
      "the refused payout's answer: " + refused.shown);
    expectEnded(await form(page), "a refused payout");
  });

  expect(failures.length === 0, failures.join("\n"));
  await expectClean(page, "the Send tab", EXPECTED_ERRORS);
});
