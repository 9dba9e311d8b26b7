// Steps of the merchant console that its checks share: the page's long timers held for the check,
// clicking, switching tabs, reading outputs, answering prompts, signing an owner up, opening the
// console, connecting a wallet by its 24 words and the codes of an authenticator.
"use strict";
const crypto = require("crypto");
const { expect } = require("./page_check");

// For page.addInitScript: long timers of the page wait for the check. An interval of 10 s or more
// runs only when the check calls __runHeldIntervals(), a time-out of 2 s or more when it calls
// __runHeldTimeouts() (which answers their delays); and Date.now() runs __clockOffset ms ahead when
// the check moves it.
const PAGE_CLOCK = `
  window.__clockOffset = 0;
  const realNow = Date.now.bind(Date);
  Date.now = () => realNow() + window.__clockOffset;
  const realSetInterval = window.setInterval.bind(window);
  window.__heldIntervals = [];
  window.setInterval = (fn, delay, ...rest) => {
    if (delay >= 10000) { window.__heldIntervals.push(fn); return 0; }
    return realSetInterval(fn, delay, ...rest);
  };
  window.__runHeldIntervals = () => window.__heldIntervals.forEach((fn) => fn());
  const realSetTimeout = window.setTimeout.bind(window);
  window.__heldTimeouts = [];
  window.setTimeout = (fn, delay, ...rest) => {
    if (delay >= 2000) { window.__heldTimeouts.push({ fn: () => fn(...rest), delay }); return 0; }
    return realSetTimeout(fn, delay, ...rest);
  };
  window.__runHeldTimeouts = () => window.__heldTimeouts.splice(0).map(({ fn, delay }) => { fn(); return delay; });
`;

// Clicks `selector` with the mouse. Headless Chromium now and then drops an input event sent over
// the protocol (the element takes no click although nothing covers it), so when no click reached
// the element within a second, the element is clicked from inside the page instead.
async function press(page, selector) {
  await page.evaluate((selector) => {
    window.__clicked = null;
    document.querySelector(selector)?.addEventListener("click", () => { window.__clicked = selector; }, { once: true });
  }, selector);
  await page.click(selector);
  const reached = await page.evaluate((selector) => new Promise((resolve) => {
    const started = performance.now();
    const check = () => (window.__clicked === selector ? resolve(true) : performance.now() - started > 1000 ? resolve(false) : setTimeout(check, 20));
    check();
  }), selector).catch(() => true);  // the click navigated away: it reached the element
  if (!reached) await page.evaluate((selector) => document.querySelector(selector).click(), selector);
}

async function tab(page, name) {
  await press(page, `#tab-button-${name}`);
  await page.waitForVisible(`#tab-${name}`);
}

async function text(page, selector) {
  return (await page.textContent(selector)) || "";
}

// Clicks `selector` and waits until the text of `output` is set anew, then returns it.
async function clickFor(page, selector, output) {
  await page.evaluate((output) => { document.querySelector(output).textContent = ""; }, output);
  await press(page, selector);
  await page.waitFor(`${output} after ${selector}`, (output) => document.querySelector(output).textContent !== "", output);
  return text(page, output);
}

// Answers the page's window.prompt calls from `answers`, in order (a spent list answers null), and
// accepts every window.confirm.
async function scriptPrompts(page, answers) {
  await page.evaluate((answers) => {
    window.__prompts = [...answers];
    window.__asked = [];
    window.prompt = (question) => { window.__asked.push(question); return window.__prompts.length ? window.__prompts.shift() : null; };
    window.confirm = () => true;
  }, answers);
}

// The 6-digit TOTP code (RFC 6238: HMAC-SHA-1, 30 s steps) of a base32 secret at `at` (ms).
function totp(secretBase32, at) {
  const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  let bits = "";
  for (const c of secretBase32.replace(/=+$/, "").toUpperCase()) bits += alphabet.indexOf(c).toString(2).padStart(5, "0");
  const key = Buffer.from(bits.match(/.{8}/g).map((b) => parseInt(b, 2)));
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(at / 1000 / 30)));
  const mac = crypto.createHmac("sha1", key).update(counter).digest();
  const offset = mac[mac.length - 1] & 15;
  return String((mac.readUInt32BE(offset) & 0x7fffffff) % 1000000).padStart(6, "0");
}

// An output's text read as JSON; an error naming `what` when it is none.
function parsed(answer, what) {
  try {
    return JSON.parse(answer);
  } catch (error) {
    throw new Error(`${what} answered no JSON: ${answer}`);
  }
}

// Signs an owner up through the JSON sign-up at `at`: the page holds the session and its
// workspace key afterwards.
async function signUp(page, at, email, password) {
  await page.goto(at + "/tarveladmin/login");
  const signup = await page.evaluate(async (email, password) => (await fetch("/tarveladmin/signup", {
    method: "POST", headers: { "Content-Type": "application/json", Accept: "application/json" },
    body: JSON.stringify({ email, password, merchant_name: "Shop" }) })).status, email, password);
  expect(signup === 201, `sign-up at ${at} answered ${signup}`);
}

async function openConsoleAt(page, at) {
  await page.goto(at + "/tarveladmin");
  await page.waitFor("the console's start", () => document.querySelector("#st-workspace")?.textContent.includes("ready"));
}

// A new tab, its long timers held (PAGE_CLOCK), whose owner signs up at `at`, asks the test's action
// `act("/shop/wallet")` for the shop's wallet and opens the console; the tab and the action's answer
// read as JSON.
async function openShopConsole(browser, at, act) {
  const page = await browser.newPage();
  await page.addInitScript(PAGE_CLOCK);
  await signUp(page, at, "owner@shop.example", "owner password 1");
  const shop = JSON.parse(await act("/shop/wallet"));
  await openConsoleAt(page, at);
  return { page, shop };
}

// Connects the wallet of `words` (and the typed `address`, "" for none) in the Backup tab, its
// vault under `vaultPassword`; the console's answer.
async function connectWallet(page, words, address, vaultPassword) {
  await tab(page, "backup");
  await page.evaluate(() => { document.querySelector("#connect-mode").value = "restore"; document.querySelector("#connect-mode").dispatchEvent(new Event("change")); });
  await page.fill("#connect-words", words);
  await page.fill("#connect-address", address);
  await page.fill("#vault-password", vaultPassword);
  await page.fill("#vault-password-again", vaultPassword);
  return clickFor(page, "#connect-submit", "#connect-output");
}

// Chooses the wallet `id` in the Send tab's "From wallet" list once the console lists it: the
// workspace says "ready" before its wallets are read, and a choice made before that is lost.
async function chooseSendWallet(page, id) {
  await page.waitFor("the wallet in the Send list",
    (id) => [...document.querySelectorAll("#send-wallet option")].some((o) => o.value === id), id);
  await page.evaluate((id) => { const s = document.querySelector("#send-wallet"); s.value = id; s.dispatchEvent(new Event("change")); }, id);
}

// No policy violation, nothing uncaught, and no console error but those `expected` matches.
async function expectClean(page, where, expected) {
  const violations = await page.policyViolations();
  expect(violations.length === 0, `${where}: policy violations: ${violations.join("; ")}`);
  expect(page.errors.length === 0, `${where}: uncaught in the page: ${page.errors.join("; ")}`);
  const unexpected = page.consoleErrors.filter((e) => !expected.some((pattern) => pattern.test(e)));
  expect(unexpected.length === 0, `${where}: console errors: ${unexpected.join("; ")}`);
}

module.exports = {
  PAGE_CLOCK, press, tab, text, clickFor, parsed, scriptPrompts, totp, signUp, openConsoleAt, openShopConsole, connectWallet,
  chooseSendWallet, expectClean,
};
