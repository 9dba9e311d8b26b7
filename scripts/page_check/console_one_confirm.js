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
//       the preview as in (a);
//   (e) while a Confirm's POST is held, Preview takes no click, as Confirm takes none; once the
//       Confirm's payout is made both come back, and a new Preview works;
//   (f) of two Previews, the first one's quote held until the second one has answered, the second
//       one stays armed: Confirm posts its amount and key;
//   (g) the wallet list: "Loading wallets…" with Preview off until its first answer (held here),
//       then the wallets; a first load that fails says why in the list's place, and a later reload
//       fills it; a reload that fails keeps the list and the chosen wallet; without a workspace (the
//       service out of reach as the console starts) the list says so.
// Each case is checked apart, and every one that fails is reported.
// Usage: node console_one_confirm.js BASE_URL CONTROL_URL (CONTROL_URL: the test's actions, POST
// /shop/wallet, which gives the signed-up shop a wallet of kind "custodial" whose files the service
// holds and answers {"wallet_id", "address"}, and POST /node/refuse, after which the node refuses
// every broadcast for good).
// Prints "page check ok" and exits 0, or prints what failed and exits 1.
"use strict";
const { expect, runPageCheck } = require("./page_check");
const { press, tab, text, openShopConsole, openConsoleAt, chooseSendWallet, expectClean, PAGE_CLOCK } = require("./console_steps");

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
  await page.waitFor("the preview", () => document.querySelector("#send-output").textContent !== "");
  const previewed = await form(page);
  expect(!previewed.confirm_disabled, "the preview: " + await text(page, "#send-output"));
  return previewed;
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

// In the page: has its first request `method` `path` wait until window.__release() is called;
// window.__held is true once it waits. Its answer's text, once read, sets window.__settled in a
// task after it, by when what the page does with the answer has run.
function holdFirstInPage(method, path) {
  const reach = window.fetch;
  let holding = true;
  window.__held = false;
  window.__settled = false;
  const released = new Promise((resolve) => { window.__release = resolve; });
  window.fetch = async (resource, init) => {
    if (!holding || String(resource) !== path || ((init && init.method) || "GET") !== method) return reach(resource, init);
    holding = false;
    window.__held = true;
    await released;
    const answer = await reach(resource, init);
    return { ok: answer.ok, status: answer.status,
             text: async () => { const body = await answer.text(); setTimeout(() => { window.__settled = true; }, 0); return body; } };
  };
}
const holdFirst = (page, method, path) => page.evaluate(holdFirstInPage, method, path);

// The Send tab's wallet list and Preview button as the page shows them.
const shownWalletList = () => ({
  options: [...document.querySelectorAll("#send-wallet option")].map((o) => [o.value, o.textContent]),
  chosen: document.querySelector("#send-wallet").value,
  preview_disabled: document.querySelector("#send-preview").disabled,
});
const walletList = (page) => page.evaluate(shownWalletList);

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

  await check("e", async () => {
    const previewed = await previewPayout(page, shop, "0.41", "", "");
    await holdFirst(page, "POST", "/api/v1/transfers");
    const before = page.sent.length;
    await page.evaluate(() => { document.querySelector("#send-output").textContent = ""; });
    await press(page, "#send-confirm");
    await page.waitFor("the held Confirm", () => window.__held);
    await page.fill("#send-amount", "0.42");
    const during = await page.evaluate(() => {
      document.querySelector("#send-preview").click();
      return { preview: document.querySelector("#send-preview").disabled, confirm: document.querySelector("#send-confirm").disabled };
    });
    expect(during.preview && during.confirm, "the buttons while a Confirm is in flight: " + JSON.stringify(during));
    await page.evaluate(() => window.__release());
    await page.waitFor("the held payout", () => /idempotency_key/.test(document.querySelector("#send-output").textContent));
    const quotes = page.sent.slice(before).filter((s) => s.url === base + "/api/v1/transfers/quote");
    const made = payouts(page.sent.slice(before));
    expect(quotes.length === 0 && made.length === 1 && made[0].idempotency_key === previewed.placeholder && made[0].amount === 41000000,
      `while the Confirm was in flight: ${quotes.length} quotes, payouts ${JSON.stringify(made)}`);
    expectEnded(await form(page), "the held Confirm");
    const next = await previewPayout(page, shop, "0.42", "", "");
    expect(!next.confirm_disabled && MADE_KEY.test(next.placeholder) && next.placeholder !== previewed.placeholder,
      "the Preview after the held Confirm: " + JSON.stringify(next));
    keys.push(previewed.placeholder, next.placeholder);
    const second = await confirm(page, "the next payout");
    expect(second.posted.length === 1 && second.posted[0].amount === 42000000 && second.posted[0].idempotency_key === next.placeholder,
      "the next payout: " + JSON.stringify(second.posted));
  });

  await check("f", async () => {
    await holdFirst(page, "POST", "/api/v1/transfers/quote");
    await page.fill("#send-to", shop.address);
    await page.fill("#send-amount", "0.31");
    await press(page, "#send-preview");
    await page.waitFor("the held quote", () => window.__held);
    const latest = await previewPayout(page, shop, "0.32", "", "");
    await page.evaluate(() => window.__release());
    await page.waitFor("the held quote's answer", () => window.__settled);
    const armed = await form(page);
    expect(armed.placeholder === latest.placeholder && armed.amount === "0.32" && !armed.confirm_disabled,
      `the armed preview after the first quote answered: ${JSON.stringify(armed)}, the latest ${JSON.stringify(latest)}`);
    const made = await confirm(page, "the latest preview's payout");
    expect(made.posted.length === 1 && made.posted[0].amount === 32000000 && made.posted[0].idempotency_key === latest.placeholder,
      "the payout of two previews: " + JSON.stringify(made.posted));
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

  await check("g", async () => {
    // The first answer held: the list says it loads, and Preview waits for it.
    const loading = await browser.newPage();
    await loading.addInitScript(PAGE_CLOCK);
    await loading.addInitScript(`(${holdFirstInPage})("GET", "/api/v1/wallets")`);
    await openConsoleAt(loading, base);
    await tab(loading, "send");
    await loading.waitFor("the held list", () => window.__held);
    const held = await walletList(loading);
    expect(held.preview_disabled && JSON.stringify(held.options) === JSON.stringify([["", "Loading wallets…"]]),
      "the list before its first answer: " + JSON.stringify(held));
    await loading.evaluate(() => window.__release());
    await loading.waitFor("the list", () => !document.querySelector("#send-preview").disabled);
    const filled = await walletList(loading);
    expect(filled.options.some(([value]) => value === shop.wallet_id), "the list once answered: " + JSON.stringify(filled));
    await expectClean(loading, "the held list", EXPECTED_ERRORS);
    await loading.send("Page.close");

    // The first load fails; the 10 s reload fills the list; a reload that fails keeps it. The wallet
    // list's requests fail while window.__failWallets holds, whatever reload makes them (the page
    // also reloads on the events its stream delivers), and each refused one is counted.
    const failing = await browser.newPage();
    await failing.addInitScript(PAGE_CLOCK);
    await failing.addInitScript(`
      window.__failWallets = true;
      window.__walletsRefused = 0;
      const reachService = window.fetch.bind(window);
      window.fetch = (resource, init) => {
        if (String(resource) === "/api/v1/wallets" && window.__failWallets) {
          window.__walletsRefused++;
          return Promise.reject(new TypeError("Failed to fetch"));
        }
        return reachService(resource, init);
      };`);
    await openConsoleAt(failing, base);
    await tab(failing, "send");
    await failing.waitFor("the failed list", () => document.querySelector("#send-wallet").textContent.startsWith("Wallets not loaded"));
    const unloaded = await walletList(failing);
    expect(unloaded.preview_disabled && JSON.stringify(unloaded.options) === JSON.stringify([["", "Wallets not loaded: Failed to fetch"]]),
      "the list after a failed first load: " + JSON.stringify(unloaded));
    await failing.evaluate(() => { window.__failWallets = false; window.__runHeldIntervals(); });
    await chooseSendWallet(failing, shop.wallet_id);
    const reloaded = await walletList(failing);
    // The page's own reload, as its 10 s timer makes it, with the list's requests failing; what it
    // drew is read as soon as it ends, before any other task can draw.
    const failed = await failing.evaluate(`async () => {
      const refusedBefore = window.__walletsRefused;
      window.__failWallets = true;
      try {
        await loadAll();
        return { refused: window.__walletsRefused - refusedBefore, shown: (${shownWalletList})() };
      } finally {
        window.__failWallets = false;
      }
    }`);
    expect(failed.refused > 0, "the reload asked for no wallet list");
    expect(reloaded.chosen === shop.wallet_id && JSON.stringify(failed.shown) === JSON.stringify(reloaded),
      `the list after a reload that failed: ${JSON.stringify(failed.shown)}, before it ${JSON.stringify(reloaded)}`);
    await expectClean(failing, "the failed list", EXPECTED_ERRORS);
    await failing.send("Page.close");

    // The workspace not had at start (the service out of reach for a moment): the list says so.
    const bare = await browser.newPage();
    await bare.addInitScript(PAGE_CLOCK);
    await bare.addInitScript(`
      const reachService = window.fetch.bind(window);
      window.fetch = (resource, init) => String(resource) === "/tarveladmin/workspace"
        ? Promise.reject(new TypeError("Failed to fetch")) : reachService(resource, init);`);
    await bare.goto(base + "/tarveladmin");
    await bare.waitFor("the workspace state", () => document.querySelector("#st-workspace").textContent !== "checking…");
    const bareList = await walletList(bare);
    expect(bareList.preview_disabled && JSON.stringify(bareList.options) === JSON.stringify([["", "No workspace loaded"]]),
      `the list without a workspace (${await text(bare, "#st-workspace")}): ${JSON.stringify(bareList)}`);
    await bare.send("Page.close");
  });

  expect(failures.length === 0, failures.join("\n"));
  await expectClean(page, "the Send tab", EXPECTED_ERRORS);
});
