// Drives the system's Chromium over what the merchant console says of a payout, against the whole
// service over a scripted node, with a wallet whose files the service holds: a failed payout found
// mined afterwards says on its card that it is paid; a payout failed for insufficient funds says
// so; a payout made in the Send tab whose broadcast the node refuses is watched from its answer
// until its refresh finds it failed, the watch showing the node's refusal after the state and then
// reloading the list, whose card says the same; and a second one, from a new Preview, whose block
// the node then holds (so that its refresh is refused), is watched until its row says that it is
// paid. The refusal, markup, shows as text.
// Usage: node console_transfer_card.js BASE_URL CONTROL_URL REFUSAL (CONTROL_URL: the test's
// actions, POST /shop/wallet, which gives the signed-up shop a wallet the service holds and a failed
// payout of it found mined afterwards, and answers {"wallet_id", "address", "paid_id",
// "paid_error"}, and POST /payout/mined?id=ID, after which the node holds that payout in a block
// and its row says it is paid, which the action answers; REFUSAL: the node's reason for refusing
// the first broadcast, for good).
// Prints "page check ok" and exits 0, or prints what failed and exits 1.
"use strict";
const { expect, runPageCheck } = require("./page_check");
const { press, tab, text, openShopConsole, chooseSendWallet, expectClean } = require("./console_steps");

const [base, control, refusal] = process.argv.slice(2);

// Errors the check expects the browser to log: the 400s of the payouts that fail and of the refresh
// of one found paid, the local companion that no one runs here, and the browser's own icon request
// on the login page.
const EXPECTED_ERRORS = [/\/api\/v1\/transfers: .*status of 400/, /\/refresh: .*status of 400/,
  /:28777\/health: .*ERR_CONNECTION_REFUSED/, /localhost:28777\/health: /, /\/favicon\.ico: /];

async function act(path) {
  const answer = await fetch(control + path, { method: "POST" });
  expect(answer.ok, `test action ${path} answered ${answer.status}`);
  return answer.text();
}

// The lines of the card of transfer `id` in the Activity tab, once it shows one, and with `after`
// once one of them is `after`.
async function cardLines(page, id, after = null) {
  await tab(page, "activity");
  return page.waitFor(`the card of ${id}` + (after ? ` saying ${after}` : ""), (id, after) => {
    const card = [...document.querySelectorAll("#transfer-list .card")].find((c) => c.querySelector("h3").textContent === id);
    const lines = card ? [...card.children].map((line) => line.textContent) : null;
    return lines && (after === null || lines.includes(after)) && lines;
  }, id, after);
}

runPageCheck(async (browser) => {
  const { page, shop } = await openShopConsole(browser, base, act);

  // Paid after all: the row's last status and error, whole.
  const paid = await cardLines(page, shop.paid_id);
  expect(paid.includes("Last status: chain_muroknative") && paid.includes("Last error: " + shop.paid_error) &&
    paid.some((line) => line.startsWith("State: failed")), "the card of the payout mined after it failed: " + JSON.stringify(paid));

  // A shop server's payout the balance does not cover: failed with its reason.
  const short = await page.evaluate(async (wallet, to) => {
    const answer = await fetch("/api/v1/transfers", { method: "POST", headers: { "Content-Type": "application/json", Accept: "application/json" },
      body: JSON.stringify({ wallet_id: wallet, to_address: to, amount: 100000000000, idempotency_key: "too-much-1" }) });
    return { status: answer.status, body: await answer.json() };
  }, shop.wallet_id, shop.address);
  expect(short.status === 400 && short.body.transfer && short.body.transfer.state === "failed" &&
    short.body.error === "insufficient funds: need=100000000000 have=0", "the payout over the balance: " + JSON.stringify(short));
  const reason = await cardLines(page, short.body.transfer.id);
  expect(reason.includes("Last error: " + short.body.error), "the card of the payout over the balance: " + JSON.stringify(reason));

  // A payout of the Send tab, refused by the node at its broadcast: watched from the refusal's answer.
  await tab(page, "send");
  await chooseSendWallet(page, shop.wallet_id);
  await page.fill("#send-to", shop.address);
  await page.fill("#send-amount", "1");
  await press(page, "#send-preview");
  await page.waitFor("the preview", () => !document.querySelector("#send-confirm").disabled);
  const sentBefore = page.sent.length;
  await press(page, "#send-confirm");
  await page.waitFor("the refused payout's answer", () => /"transfer"/.test(document.querySelector("#send-output").textContent));
  const posted = page.sent.slice(sentBefore).filter((s) => s.url === base + "/api/v1/transfers" && s.method === "POST");
  expect(posted.length === 1, "payouts posted: " + posted.length);
  const refused = JSON.parse(await text(page, "#send-output"));
  const id = refused.transfer.id;
  expect(refused.transfer.state === "failed" && refused.transfer.last_status === "broadcast-failed", "the refused payout: " + JSON.stringify(refused));
  // Its card as the announcement of its failure reloaded the list, before the watch's first poll.
  const failed = await cardLines(page, id, "Last status: broadcast-failed");
  expect(failed.includes("Last error: " + refused.transfer.last_error), "the card of the refused payout: " + JSON.stringify(failed));
  await page.waitFor("the watch's timer", () => window.__heldTimeouts.length > 0);
  await page.evaluate(() => window.__runHeldTimeouts());
  const watched = `${id} · failed · ${refusal}`;
  await page.waitFor("the watch's end", (watched) => document.querySelector("#st-transfer").textContent === watched, watched);
  expect(await page.evaluate(() => window.__heldTimeouts.length) === 0, "the watch polls on after the payout failed");
  const card = await cardLines(page, id, "Last status: rejected");
  expect(card.includes("Last error: " + refusal), "the card of the refused payout: " + JSON.stringify(card));
  // The refresh wrote the node's word and announced nothing: the lists read after it are the watch's.
  const refreshed = page.sent.findIndex((s) => s.url === `${base}/api/v1/transfers/${id}/refresh` && s.method === "POST");
  expect(refreshed >= 0 && page.sent.slice(refreshed).some((s) => s.url === base + "/api/v1/me" && s.method === "GET"),
    "no reload after the watch's end: " + page.sent.slice(Math.max(refreshed, 0)).map((s) => s.method + " " + s.url).join(" "));

  // A second payout, from a new Preview (the refused one, made, ended the first), refused too, then
  // found in a block. Its refresh is refused (a failed payout does not move); the watch reads its
  // row, which says it is paid.
  await tab(page, "send");
  await page.fill("#send-amount", "1");
  await press(page, "#send-preview");
  await page.waitFor("the second preview", () => !document.querySelector("#send-confirm").disabled);
  await page.evaluate(() => { document.querySelector("#send-output").textContent = ""; });
  await press(page, "#send-confirm");
  await page.waitFor("the second payout's answer", () => /"transfer"/.test(document.querySelector("#send-output").textContent));
  const second = JSON.parse(await text(page, "#send-output")).transfer;
  expect(second.id !== id && second.state === "failed", "the second payout: " + JSON.stringify(second));
  await cardLines(page, second.id, "Last status: broadcast-failed");
  const paidSaid = await act("/payout/mined?id=" + encodeURIComponent(second.id));
  await page.waitFor("the second watch's timer", () => window.__heldTimeouts.length > 0);
  await page.evaluate(() => window.__runHeldTimeouts());
  const watchedPaid = `${second.id} · failed · ${paidSaid}`;
  await page.waitFor("the second watch's end", (watched) => document.querySelector("#st-transfer").textContent === watched, watchedPaid);
  expect(await page.evaluate(() => window.__heldTimeouts.length) === 0, "the watch polls on after the payout was found paid");
  const refusedRefresh = page.sent.filter((s) => s.url === `${base}/api/v1/transfers/${second.id}/refresh`);
  expect(refusedRefresh.length === 1, "refreshes of the second payout: " + refusedRefresh.length);
  const paidCard = await cardLines(page, second.id, "Last error: " + paidSaid);
  expect(paidCard.includes("Last status: chain_muroknative"), "the card of the payout paid after all: " + JSON.stringify(paidCard));
  expect(await page.evaluate(() => !document.querySelector("#transfer-list img, #st-transfer img") && window.__ran === undefined),
    "the node's refusal ran as markup");
  await expectClean(page, "the transfer cards", EXPECTED_ERRORS);
});
