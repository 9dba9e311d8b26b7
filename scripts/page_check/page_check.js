// What every page check shares: the system's Chromium, launched headless (browser.js); a failed
// expectation as an error; and the one line the test reads: "page check ok" with exit status 0, or
// "page check failed: <why>" with exit status 1.
"use strict";
const { launch } = require("./browser");

function expect(condition, what) {
  if (!condition) throw new Error(what);
}

// Runs `check(browser)` on a browser started with the switches `args`, and reports its outcome.
function runPageCheck(check, args = []) {
  (async () => {
    const browser = await launch(args);
    try {
      await check(browser);
      console.log("page check ok");
    } finally {
      await browser.close();
    }
  })().catch((error) => {
    console.log("page check failed: " + error.message);
    process.exit(1);
  });
}

module.exports = { expect, runPageCheck };
