// Drives the system's Chromium over the public Vorn chain page of a merchant service whose node holds
// a short chain and whose registry names one node with markup: statistics, cores, blocks and nodes
// fill in; a summary poll follows every 8 s of the page's clock; the search finds a block by height
// and by hash prefix; the download menu lists the platforms; with the node list failing the built-in
// three nodes show; and the page raises no error, breaks no policy, reaches nothing elsewhere and
// does not scroll sideways at 390 px.
// Usage: node vorn_page.js ORIGIN TIP_HEIGHT SEARCH_HEIGHT HASH_PREFIX HASH_PREFIX_HEIGHT MARKUP_NAME.
// Prints "page check ok" and exits 0, or prints what failed and exits 1.
"use strict";
const { expect, runPageCheck } = require("./page_check");

const [origin, tipHeight, searchHeight, hashPrefix, hashPrefixHeight, markupName] = process.argv.slice(2);

// Installed before the page's own script: timers of a second or more run on a clock the check
// advances by hand (shorter ones, such as the check's own polling, stay real), and every policy
// violation is kept.
const kPageClock = `(() => {
  const realSetTimeout = window.setTimeout, realSetInterval = window.setInterval;
  const realClearTimeout = window.clearTimeout, realClearInterval = window.clearInterval;
  let now = 0, next = 1;
  const timers = new Map();
  const add = (fn, delay, repeat) => {
    const id = -(next++);
    timers.set(id, { fn, delay, due: now + delay, repeat });
    return id;
  };
  window.setTimeout = (fn, delay, ...rest) => delay >= 1000 ? add(fn, delay, false) : realSetTimeout(fn, delay, ...rest);
  window.setInterval = (fn, delay, ...rest) => delay >= 1000 ? add(fn, delay, true) : realSetInterval(fn, delay, ...rest);
  window.clearTimeout = (id) => (id < 0 ? timers.delete(id) : realClearTimeout(id));
  window.clearInterval = (id) => (id < 0 ? timers.delete(id) : realClearInterval(id));
  window.__pageClock = {
    advance(ms) {
      const end = now + ms;
      for (;;) {
        let first = null;
        for (const [id, t] of timers) if (t.due <= end && (!first || t.due < first[1].due)) first = [id, t];
        if (!first) break;
        const [id, t] = first;
        now = t.due;
        if (t.repeat) t.due += t.delay; else timers.delete(id);
        t.fn();
      }
      now = end;
    },
  };
  const realFetch = window.fetch;
  window.__fetched = [];
  window.fetch = (url, ...rest) => { window.__fetched.push(String(url)); return realFetch(url, ...rest); };
  window.__violations = [];
  document.addEventListener("securitypolicyviolation",
    (e) => window.__violations.push(e.violatedDirective + " " + e.blockedURI));
})();`;

// A page at 390 px whose requests to anywhere but `origin` are refused and kept, and whose requests
// to the paths in `failing` are refused too.
async function openPage(browser, failing = []) {
  const page = await browser.newPage();
  page.outside = [];
  await page.send("Emulation.setDeviceMetricsOverride", { width: 390, height: 844, deviceScaleFactor: 1, mobile: true });
  await page.send("Page.addScriptToEvaluateOnNewDocument", { source: kPageClock });
  page.connection.on("Fetch.requestPaused", page.sessionId, ({ requestId, request }) => {
    const url = new URL(request.url);
    const own = url.origin === origin;
    if (!own) page.outside.push(request.url);
    if (!own || failing.includes(url.pathname)) {
      page.send("Fetch.failRequest", { requestId, errorReason: "BlockedByClient" }).catch(() => {});
    } else {
      page.send("Fetch.continueRequest", { requestId }).catch(() => {});
    }
  });
  await page.send("Fetch.enable", { patterns: [{ urlPattern: "*" }] });
  await page.goto(origin + "/vorn");
  return page;
}

// The summaries the page has asked for so far.
const summaryCalls = (page) =>
  page.evaluate(() => window.__fetched.filter((url) => url.startsWith("/api/v1/vorn-chain/summary")).length);

async function expectClean(page) {
  expect(page.errors.length === 0, "uncaught in the page: " + page.errors.join("; "));
  const violations = await page.evaluate(() => window.__violations);
  expect(violations.length === 0, "policy violations: " + violations.join("; "));
  expect(page.outside.length === 0, "requests elsewhere: " + page.outside.join(" "));
  const widths = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
  expect(widths[0] <= widths[1], "the page scrolls sideways: " + widths.join(" > "));
}

runPageCheck(async (browser) => {
  const page = await openPage(browser);
  await page.waitFor("the statistics", (tip) => document.querySelector("#stat-height").textContent === tip, tipHeight);
  await page.waitFor("three cores and every block", (blocks) =>
    document.querySelectorAll("#vorns .vorn").length === 3 &&
    document.querySelectorAll("#chain .block").length === blocks, Number(tipHeight) + 1);
  expect(await page.textContent("#stat-health") !== "–", "no health word");

  // The registry's nodes, one of them named with markup, which shows as text.
  await page.waitFor("the registry's nodes", (name) =>
    [...document.querySelectorAll("#node-list button")].some((b) => b.textContent.includes(name)), markupName);
  const injected = await page.evaluate(() => document.querySelectorAll("#node-list img, #node-card img, img").length);
  expect(injected === 0, "markup from the registry became elements");
  expect((await page.textContent("#node-summary")).includes("registry-driven"), "node summary line");

  // A poll every 8 s of the page's clock, and none while auto refresh is off.
  const before = await summaryCalls(page);
  await page.evaluate(() => window.__pageClock.advance(7999));
  expect(await summaryCalls(page) === before, "a poll before 8 s");
  await page.evaluate(() => window.__pageClock.advance(1));
  expect(await summaryCalls(page) === before + 1, "no poll at 8 s");
  await page.click("#auto");
  expect(await page.textContent("#auto") === "Auto refresh: off", "auto refresh caption");
  await page.evaluate(() => window.__pageClock.advance(16000));
  expect(await summaryCalls(page) === before + 1, "polled while auto refresh was off");

  // Search by height (asks the block route) and by hash prefix (in the window).
  await page.fill("#search", searchHeight);
  await page.click("#search-go");
  await page.waitFor("the block by height", (h) => document.querySelector("#detail h2")?.textContent === "Block " + h,
    searchHeight);
  await page.fill("#search", hashPrefix.toUpperCase());
  await page.click("#search-go");
  await page.waitFor("the block by hash prefix",
    (h) => document.querySelector("#detail h2")?.textContent === "Block " + h, hashPrefixHeight);
  await page.fill("#search", "zz-no-such");
  await page.click("#search-go");
  await page.waitFor("no match", () =>
    document.querySelector("#search-result").textContent === "No match in the current public window.");

  // The download menu: every platform, one of them ready to download.
  await page.click("#downloads-toggle");
  await page.waitFor("the platforms", () => document.querySelectorAll("#download-list li").length === 4);
  const menu = await page.textContent("#download-list");
  for (const platform of ["windows-amd64", "linux-amd64", "macos-arm64", "macos-amd64"]) {
    expect(menu.includes(platform), "download menu lacks " + platform);
  }
  expect(await page.evaluate(() => document.querySelectorAll("#download-list a").length) === 1, "one Download link");
  expect(menu.includes("Pending"), "unavailable platforms show Pending");
  expect((await page.textContent("#download-marker")) === "TARVEL_CR5T13_VORN_MINER_DOWNLOAD_HUB=1", "hub marker");

  // The world map opens from the globe.
  await page.click("#globe");
  await page.waitFor("the world map", () => document.querySelectorAll("#world-map circle").length >= 3);
  await page.click("#world-close");
  await expectClean(page);

  // Without a node list the built-in three nodes show.
  const fallback = await openPage(browser, ["/api/v1/vorn-chain/nodes"]);
  await fallback.waitFor("the statistics", (tip) => document.querySelector("#stat-height").textContent === tip,
    tipHeight);
  const labels = await fallback.evaluate(() =>
    [...document.querySelectorAll("#node-list button")].map((b) => b.dataset.node));
  expect(labels.join(",") === "na-1,ap-1,eu-1", "fallback nodes: " + labels.join(","));
  await expectClean(fallback);
});
