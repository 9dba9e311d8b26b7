// Drives the system's Chromium over two node dashboards: one over an empty store, one over a chain.
// Usage: node dashboard_page.js EMPTY_URL CHAIN_URL CHAIN_HEIGHT. Prints "page check ok" and exits
// 0, or prints what failed and exits 1.
"use strict";
const { expect, runPageCheck } = require("./page_check");

const [emptyUrl, chainUrl, chainHeight] = process.argv.slice(2);

async function nodeRows(page) {
  await page.waitFor("the node's rows", () => document.querySelectorAll("#node tr").length > 0);
  return page.evaluate(() =>
    Object.fromEntries([...document.querySelectorAll("#node tr")].map((r) => [r.cells[0].textContent, r.cells[1].textContent])));
}

runPageCheck(async (browser) => {
  const page = await browser.newPage();

  await page.goto(emptyUrl);
  const empty = await nodeRows(page);
  expect(empty.net === "mainnet", "net field: " + empty.net);
  expect(empty.height === "-1", "empty store height: " + empty.height);
  expect(/^0{64}$/.test(empty.head_le), "empty store head: " + empty.head_le);
  expect(empty.tunnel === "disabled", "tunnel field: " + empty.tunnel);
  await page.waitForVisible("#genesis");
  // The pool card fills last; until it has, the cards above the setup still grow.
  await page.waitFor("the page's first refresh", () => document.querySelector("#pool").textContent !== "");
  await page.fill("#genesis-url", "");
  await page.click("#genesis-import");
  await page.waitFor("the log to say the url is missing", () =>
    document.querySelector("#log").textContent.includes("missing genesis url"));

  await page.goto(chainUrl);
  const chain = await nodeRows(page);
  expect(chain.height === chainHeight, "chain height: " + chain.height + " want " + chainHeight);
  expect(/^[0-9a-f]{64}$/.test(chain.head_le) && !/^0{64}$/.test(chain.head_le), "chain head: " + chain.head_le);
  expect(await page.isHidden("#genesis"), "genesis setup shown over a chain");
  expect(page.errors.length === 0, "uncaught in the page: " + page.errors.join("; "));
});
