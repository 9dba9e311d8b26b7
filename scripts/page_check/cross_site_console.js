// Drives the system's Chromium as a signed-in merchant owner who also opens a page of another
// origin: a page served on another port of 127.0.0.1, which is the same site for cookies, so the
// session cookie's SameSite=Strict does not hold it back. That page forges the owner's writes the
// two ways a page can without the service's consent (no-cors fetches with the cookie and a
// text/plain JSON body, and a form POST) and must get nothing done, while the console's own
// requests still create a webhook and an API key.
// Usage: node cross_site_console.js BASE_URL. Prints "page check ok" and exits 0, or prints what
// failed and exits 1.
"use strict";
const http = require("http");
const { expect, runPageCheck } = require("./page_check");
const { tab, clickFor, openConsoleAt, signUp, expectClean } = require("./console_steps");

const [base] = process.argv.slice(2);
const EMAIL = "owner@shop.example";
const PASSWORD = "owner password 1";
const RECIPIENT = "tvl1forgedrecipient";

// The other origin's page: a form that posts an owner account as text/plain JSON (the name holds
// the JSON up to a padding member, the value closes it).
function otherOriginPage() {
  const owner = '{"email":"mallory@evil.example","password":"mallory password 1","role":"owner","pad":"';
  return `<!doctype html><html><head><title>Elsewhere</title></head><body>
<form id="forged-user" method="POST" action="${base}/api/v1/security/users" enctype="text/plain">
<input type="hidden" name='${owner}' value='"}'></form></body></html>`;
}

function serveOtherOrigin() {
  return new Promise((resolve) => {
    const server = http.createServer((request, response) => {
      response.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
      response.end(otherOriginPage());
    });
    server.listen(0, "127.0.0.1", () => resolve(server));
  });
}

// The console's view of what the merchant holds.
function holdings(page) {
  return page.evaluate(async () => ({
    webhooks: (await api("GET", "/api/v1/webhooks")).map((w) => w.url),
    users: (await api("GET", "/api/v1/security/users")).map((u) => u.email),
    keys: (await api("GET", "/api/v1/security/api-keys")).length,
    transfers: (await api("GET", "/api/v1/transfers")).length,
  }));
}

runPageCheck(async (browser) => {
  const owner = await browser.newPage();
  await signUp(owner, base, EMAIL, PASSWORD);
  await openConsoleAt(owner, base);

  // The console's own writes: a webhook and a wallet through its request helper, an API key through
  // the Security Center.
  const made = await owner.evaluate(async () => {
    const webhook = await api("POST", "/api/v1/webhooks", { url: "https://hooks.shop.example/console" });
    const wallet = await api("POST", "/api/v1/wallets", { label: "till", mode: "create" });
    return { webhook: webhook.url, wallet: wallet.wallet.id };
  });
  expect(made.webhook === "https://hooks.shop.example/console" && made.wallet, "console's writes: " + JSON.stringify(made));
  await tab(owner, "advanced");
  await owner.evaluate(() => {
    const answers = ["console key", "*", ""];
    window.prompt = () => answers.shift() ?? null;
  });
  const key = await clickFor(owner, "#sc-create-api-key", "#sc-output");
  expect(/tvl_key_/.test(key), "the Security Center's key: " + key);
  const before = await holdings(owner);
  expect(before.webhooks.length === 1 && before.users.length === 1 && before.keys === 2 && before.transfers === 0,
    "after the console's writes: " + JSON.stringify(before));

  // The other origin, in the same browser: no-cors fetches carry the cookie and a text/plain body.
  const server = await serveOtherOrigin();
  try {
    const elsewhere = await browser.newPage();
    await elsewhere.goto(`http://127.0.0.1:${server.address().port}/`);
    const sent = await elsewhere.evaluate(async (base, wallet, recipient) => {
      const forge = (path, body) => fetch(base + path, {
        method: "POST", mode: "no-cors", credentials: "include",
        headers: { "Content-Type": "text/plain" }, body: JSON.stringify(body),
      }).then((answer) => answer.type, (error) => "failed: " + error.message);
      return Promise.all([
        forge("/api/v1/webhooks", { url: "https://hooks.evil.example/everything" }),
        forge("/api/v1/security/users", { email: "eve@evil.example", password: "eve password 12", role: "owner" }),
        forge("/api/v1/security/api-keys", { label: "forged", scopes_csv: "*" }),
        forge("/api/v1/transfers", { wallet_id: wallet, to_address: recipient, amount: 100000 }),
      ]);
    }, base, made.wallet, RECIPIENT);
    expect(sent.every((type) => type === "opaque"), "the forged fetches did not leave: " + sent.join(", "));
    await elsewhere.afterLoad("the forged form", () => elsewhere.evaluate(() => document.querySelector("#forged-user").submit()));
    const answer = await elsewhere.evaluate(() => ({ at: location.href, text: document.body.innerText }));
    expect(answer.at === base + "/api/v1/security/users" && answer.text.includes("origin or host not allowed"),
      "the forged form's answer: " + JSON.stringify(answer));
  } finally {
    server.close();
  }

  const after = await holdings(owner);
  expect(JSON.stringify(after) === JSON.stringify(before), "the other origin got something done: " + JSON.stringify(after));
  await expectClean(owner, "console", [/tarvel-companion:/, /28777/, /ERR_CONNECTION_REFUSED/, /\/favicon\.ico: /]);
});
