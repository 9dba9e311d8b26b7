// Drives the system's Chromium over two node dashboards: one over an empty store, one over a chain.
// Usage: node dashboard_page.js EMPTY_URL CHAIN_URL CHAIN_HEIGHT. Prints "page check ok" and exits
// 0, or prints what failed and exits 1.
"use strict";
const { expect, runPageCheck } = require("./page_check");

const [emptyUrl, chainUrl, chainHeight] = process.argv.slice(2);

async function nodeRows(page) {
  await page.waitForFunction(() => document.querySelectorAll("#node tr").length > 0, null, { timeout: 15000 });
  return page.$$eval("#node tr", (rows) => Object.fromEntries(rows.map((r) => [r.cells[0].textContent, r.cells[1].textContent])));
}

runPageCheck(async (browser) => {
  const page = await browser.newPage();

  await page.goto(emptyUrl);
  const empty = await nodeRows(page);
  expect(empty.net === "mainnet", "net field: " + empty.net);
  expect(empty.height === "-1", "empty store height: " + empty.height);
  expect(/^0{64}$/.test(empty.head_le), "empty store head: " + empty.head_le);
  expect(empty.tunnel === "disabled", "tunnel field: " + empty.tunnel);
  await page.waitForSelector("#genesis", { state: "visible", timeout: 5000 });
  await page.fill("#genesis-url", "");
  await page.click("#genesis-import");
  await page.waitForFunction(() => document.querySelector("#log").textContent.includes("missing genesis url"), null,
    { timeout: 5000 });

  await page.goto(chainUrl);
  const chain = await nodeRows(page);
  expect(chain.height === chainHeight, "chain height: " + chain.height + " want " + chainHeight);
  expect(/^[0-9a-f]{64}$/.test(chain.head_le) && !/^0{64}$/.test(chain.head_le), "chain head: " + chain.head_le);
  expect(await page.isHidden("#genesis"), "genesis setup shown over a chain");
});
